// A TCP connection with non-blocking reads and writes, waits with a
// deadline, and an interrupt that another thread can use to end a wait at
// once. The connection is closed when the object goes away.
//
// Error texts follow one pattern: "dial tcp <host>:<port>: <reason>" for
// connecting, "lookup <host>: <reason>" for names, "i/o timeout" when a
// deadline passes, and "use of closed network connection" after Interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails with "i/o timeout";
// nullopt waits for ever.
using Deadline = std::optional<Clock::time_point>;

class Socket {
 public:
  // Resolves host (name resolution also honours the deadline) and connects
  // to its addresses in turn until one answers.
  static base::Result<std::unique_ptr<Socket>> Connect(const std::string& host, const std::string& port,
                                                       Deadline deadline);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The value of ReceiveSome/SendSome when nothing can be moved without waiting.
  static constexpr long kWouldBlock = -1;

  // Moves what can be moved now: the byte count (0 from ReceiveSome is the
  // end of the stream), or kWouldBlock.
  base::Result<long> ReceiveSome(char* buf, size_t n);
  base::Result<long> SendSome(const char* buf, size_t n);

  enum class Direction { kRead, kWrite };
  // Waits until the socket is ready for the direction, the deadline passes,
  // or Interrupt has been called.
  base::Status Wait(Direction direction, Deadline deadline);

  // Callable from any thread, once or many times: shuts the connection down
  // and makes every current and later wait fail. The descriptor itself is
  // released only by the destructor, so no other thread can race on it.
  void Interrupt();

 private:
  // The operating system's handles and wait state; each platform's file
  // defines it.
  struct Native;
  explicit Socket(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace platform
