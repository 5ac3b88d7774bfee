// An HTTP/1.1 connection: one exchange at a time, kept for the next one
// when the answer allows.
//
// A kept connection takes a new request only once a wait of the I/O thread
// has watched it idle and found nothing (Quiet): a server that closes the
// connection after its answer is then seen before a request is written
// into a connection that is going away, whenever its close follows the
// answer at once.
#pragma once

#include "http/conn.h"
#include "http/h1_wire.h"

namespace http {

class H1Conn final : public Conn {
 public:
  using Conn::Conn;

  bool h2() const override { return false; }
  size_t Room() const override { return !closed() && ex_ == nullptr && settled_ ? 1 : 0; }
  size_t Load() const override { return ex_ != nullptr ? 1 : 0; }
  void Assign(Exchange& ex) override;
  void Abandon(Exchange& ex, base::Error failure) override;
  void Quiet() override;

 private:
  base::Status OnBytes(std::string_view bytes, Clock::time_point now) override;
  base::Status OnEnd() override;
  void FailAll(const base::Error& failure) override;
  // The exchange is over; the connection stays for another or closes.
  void Done(Clock::time_point now, bool keep);
  // Lets go of the exchange on it, for its owner to end or send again.
  Exchange& Detach();

  Exchange* ex_ = nullptr;
  h1::ResponseReader reader_;
  uint64_t request_start_ = 0;  // the number of the request's first byte
  uint64_t request_end_ = 0;    // and of the byte after its last
  bool settled_ = false;        // idle, and seen quiet since
};

}  // namespace http
