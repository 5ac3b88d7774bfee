// The limit on a new connection's TLS handshake (with any proxy tunnel
// before it), counted from when TCP is first seen connected. curl has no
// limit of its own for that part: its connect limit covers TCP and TLS
// together. The HTTPS client looks on every pass of its I/O thread over a
// transfer whose connection is being set up, and ends the transfer once the
// limit has passed.
#pragma once

#include <chrono>
#include <optional>

namespace discord::rest {

class TlsHandshakeLimit {
 public:
  using Clock = std::chrono::steady_clock;

  TlsHandshakeLimit() = default;
  explicit TlsHandshakeLimit(Clock::duration limit) : limit_(limit) {}

  // One look at now. Until TCP is seen connected, tcp_connected() is asked
  // (the transfer may have several sockets trying addresses side by side,
  // so the limit starts on whichever connects) and the look that first
  // sees it starts the count; later looks are true once the limit has
  // passed since then.
  template <class TcpConnected>
  bool Passed(Clock::time_point now, TcpConnected&& tcp_connected) {
    if (!started_) {
      started_ = tcp_connected();
      if (started_) tcp_connected_at_ = now;
      return false;
    }
    return now - tcp_connected_at_ >= limit_;
  }

  // When the limit passes, once the count has started: the I/O thread wakes
  // by then.
  std::optional<Clock::time_point> deadline() const {
    if (!started_) return std::nullopt;
    return tcp_connected_at_ + limit_;
  }

  // Forgets the count, for a request sent again on another connection.
  void Reset() { started_ = false; }

 private:
  Clock::duration limit_{};
  bool started_ = false;
  Clock::time_point tcp_connected_at_{};  // when TCP was first seen connected, once started_
};

}  // namespace discord::rest
