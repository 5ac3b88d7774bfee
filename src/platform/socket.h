// A TCP connection with non-blocking reads and writes, waits with a
// deadline, and an interrupt that another thread can use to end a wait at
// once. The connection is closed when the object goes away.
//
// Error texts follow one pattern: "dial tcp <host>:<port>: <reason>" for
// connecting, "lookup <host>: <reason>" for names (lookup_error.h, e.g.
// "lookup discord.com: no such host"), "i/o timeout" when a
// deadline passes, and "use of closed network connection" after Interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/raw_socket.h"

namespace platform {

using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails with "i/o timeout";
// nullopt waits for ever.
using Deadline = std::optional<Clock::time_point>;

// Looks host up as Socket::Connect does, for a caller whose own lookup
// failed without saying why: ok when it resolves now, else the failure as
// "lookup <host>: <reason>" (lookup_error.h), or "i/o timeout" past the
// deadline.
base::Status LookUp(const std::string& host, Deadline deadline);

class Socket {
 public:
  // Resolves host (name resolution also honours the deadline) and connects
  // to one of its addresses. Attempts follow connect_attempts.h: families
  // take turns, and an attempt that has not connected within
  // kConnectionAttemptDelay gets the next address's attempt beside it, so
  // an address that never answers cannot use up the deadline alone. The
  // first attempt to connect wins and the others are closed. Fails with
  // "dial tcp <host>:<port>: " and the first attempt's failure, or
  // "i/o timeout" once the deadline has passed.
  static base::Result<std::unique_ptr<Socket>> Connect(const std::string& host, const std::string& port,
                                                       Deadline deadline);

  // A literal address and its port, e.g. {"127.0.0.1", "8080"}.
  struct Endpoint {
    std::string ip;
    std::string port;
  };
  // For callers that know the addresses already (and for tests, which can
  // give each address a port of its own): connects to one of them as
  // Connect does; error texts name `label` in place of <host>:<port>.
  static base::Result<std::unique_ptr<Socket>> ConnectAny(const std::string& label,
                                                          const std::vector<Endpoint>& endpoints,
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
  friend class Poller;
  // The system's handle, for the poller's waits; each platform's file
  // defines it.
  RawSocket Raw() const;

  // The operating system's handles and wait state; each platform's file
  // defines it.
  struct Native;
  explicit Socket(std::unique_ptr<Native> native);
  // Takes a connected socket and makes a Socket of it, or closes it and
  // fails with the reason alone; each platform's file defines it.
  static base::Result<std::unique_ptr<Socket>> Adopt(RawSocket connected);
  // Adopt, or the failure so far; either failure prefixed with `where`.
  static base::Result<std::unique_ptr<Socket>> Finish(base::Result<RawSocket> connected, const std::string& where);
  std::unique_ptr<Native> native_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace platform
