#include <fcntl.h>
#include <stdio.h>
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

base::Status WriteFileAtomically(const std::string& name, std::string_view content) {
  const std::string temp = name + ".tmp";
  auto fail = [&](int code) { return base::Error("write " + name + ": " + OsErrorText(code)); };
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(code);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(code);
  }
  if (::rename(temp.c_str(), name.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(code);
  }
  return base::OkStatus();
}

base::Status RemoveFile(const std::string& name) {
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) return base::OkStatus();
  return base::Error("remove " + name + ": " + OsErrorText(errno));
}

}  // namespace platform
