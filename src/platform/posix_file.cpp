/*
 * Keeps a file descriptor that one object owns at a time: Open creates it, a move leaves -1
 * behind, and the destructor closes it unless it is -1. Calls broken off by a signal are repeated.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"
#include "platform/os_error.h"

namespace platform {

base::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error("open " + name + ": " + OsErrorText(errno));
  return ReadOnlyFile(fd, name);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test, moving an object onto itself would close its own file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> ReadOnlyFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // A short read is passed on as it is; the caller loops if it needs more.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Error("read " + name_ + ": " + OsErrorText(errno));
  }
}

}  // namespace platform
