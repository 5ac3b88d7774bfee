#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace platform {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  // One write normally takes the whole line; loop only on a partial write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console failures are ignored
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }
void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

}  // namespace platform
