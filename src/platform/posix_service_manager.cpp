#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Closes the socket on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

ServiceManager ServiceManager::OfThisProcess() {
  return ServiceManager({Env("NOTIFY_SOCKET"), Env("WATCHDOG_USEC"), Env("WATCHDOG_PID")}, static_cast<long>(getpid()));
}

base::Status ServiceManager::Notify(std::string_view state) const {
  if (!listening()) return base::OkStatus();
  base::Result<std::string> path = NotifySocketAddress(socket_);
  if (!path.ok()) return path.error();
  sockaddr_un addr{};
  static_assert(sizeof addr.sun_path == 108, "NotifySocketAddress's limit is Linux's sun_path");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  // A path's length counts its terminating zero (already there); an
  // abstract name is exactly as long as its bytes.
  const bool abstract = path->front() == '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + (abstract ? 0 : 1));

  auto failed = [&](int code) { return base::Error("notify socket " + socket_ + ": " + OsErrorText(code)); };
  Fd s{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return failed(errno);
  // MSG_DONTWAIT: a manager that has stopped reading fills its socket's
  // queue; the sender then gets EAGAIN instead of waiting on it.
  ssize_t sent;
  do {
    sent = sendto(s.fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed(errno);
  return base::OkStatus();
}

}  // namespace platform
