// Telling the service manager how the program is doing: systemd's notify
// protocol (sd_notify(3)), spoken here without libsystemd.
//
// A manager that wants to hear from the program (a unit with Type=notify)
// names a datagram socket in $NOTIFY_SOCKET: a file-system path, or "@name"
// for a name in Linux's abstract socket namespace. A notification is one
// datagram of newline-separated NAME=value fields: "READY=1" once the
// program is ready, "STOPPING=1" when it begins to stop, and "WATCHDOG=1",
// the keep-alive. A manager that watches the program (WatchdogSec=) puts
// the period in $WATCHDOG_USEC (microseconds) and, at times, the process it
// means in $WATCHDOG_PID; without a keep-alive for a whole period it
// restarts the program.
//
// Without $NOTIFY_SOCKET nothing is sent and nothing fails, so that outside
// a service manager the program behaves as if none of this existed. Windows
// has no such manager: there nothing is ever sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The variables of the protocol as the environment holds them.
struct ServiceManagerEnvironment {
  std::optional<std::string> notify_socket;  // $NOTIFY_SOCKET
  std::optional<std::string> watchdog_usec;  // $WATCHDOG_USEC
  std::optional<std::string> watchdog_pid;   // $WATCHDOG_PID
};

class ServiceManager {
 public:
  // No manager: nothing is sent.
  ServiceManager() = default;
  // The manager that env describes, for the process with id own_pid. The
  // watchdog is on when $WATCHDOG_USEC is a positive whole number and
  // $WATCHDOG_PID is unset or own_pid; a watchdog without a socket to send
  // to is off.
  ServiceManager(const ServiceManagerEnvironment& env, long own_pid);
  // The manager of this process, from its environment; on Windows none.
  static ServiceManager OfThisProcess();

  // Whether a manager listens ($NOTIFY_SOCKET is set and not empty).
  bool listening() const { return !socket_.empty(); }
  // How long the manager waits for a keep-alive; none when it does not
  // watch this process.
  std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_; }

  // Sends one notification, e.g. "READY=1", without waiting: a manager
  // that does not read its socket makes the call fail, never block.
  // Succeeds at once, sending nothing, when no manager listens, and always
  // on Windows. Errors: NotifySocketAddress's, and
  // "notify socket <address>: " + the system's reason.
  base::Status Notify(std::string_view state) const;

 private:
  std::string socket_;  // as $NOTIFY_SOCKET gives it
  std::optional<std::chrono::microseconds> watchdog_;
};

// The bytes of a Unix socket address (sun_path) for a value of
// $NOTIFY_SOCKET: an absolute path as it is; for "@name" a zero byte, then
// name (an abstract address, as long as these bytes). Errors:
// "notify socket <text>: not an absolute path or @name", and
// "notify socket <text>: longer than a socket address allows" when a path
// and its terminating zero, or the abstract address, exceed 108 bytes.
base::Result<std::string> NotifySocketAddress(std::string_view text);

}  // namespace platform
