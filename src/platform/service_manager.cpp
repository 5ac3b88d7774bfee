// The text side of the notify protocol: what the environment says, and the
// socket address it names. The sending is per system (posix_/win_).
#include "platform/service_manager.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace platform {
namespace {

// The size of sun_path in a Linux struct sockaddr_un.
constexpr size_t kSocketPathBytes = 108;

// A positive whole number in decimal digits alone (no sign, no blanks).
std::optional<uint64_t> PositiveNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [stop, err] = std::from_chars(text->data(), end, n);
  if (err != std::errc() || stop != end || n == 0) return std::nullopt;
  return n;
}

}  // namespace

ServiceManager::ServiceManager(const ServiceManagerEnvironment& env, long own_pid) {
  if (!env.notify_socket || env.notify_socket->empty()) return;
  socket_ = *env.notify_socket;
  // systemd sets $WATCHDOG_PID when the variables may reach processes the
  // watchdog is not meant for (a child of the service); those stay silent.
  if (env.watchdog_pid) {
    const std::optional<uint64_t> pid = PositiveNumber(env.watchdog_pid);
    if (!pid || own_pid <= 0 || *pid != static_cast<uint64_t>(own_pid)) return;
  }
  const std::optional<uint64_t> usec = PositiveNumber(env.watchdog_usec);
  if (!usec || *usec > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  watchdog_ = std::chrono::microseconds(static_cast<int64_t>(*usec));
}

base::Result<std::string> NotifySocketAddress(std::string_view text) {
  const std::string name = "notify socket " + std::string(text);
  std::string address;
  if (text.size() > 1 && text.front() == '@') {
    address = '\0' + std::string(text.substr(1));
    if (address.size() > kSocketPathBytes) return base::Error(name + ": longer than a socket address allows");
  } else if (!text.empty() && text.front() == '/') {
    address = std::string(text);
    if (address.size() >= kSocketPathBytes) return base::Error(name + ": longer than a socket address allows");
  } else {
    return base::Error(name + ": not an absolute path or @name");
  }
  return address;
}

}  // namespace platform
