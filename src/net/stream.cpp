/*
 * Moves bytes through a non-blocking socket in two ways. The blocking helpers try the socket first
 * and wait only when it would block; TcpStream's Read and Write run on them. Its ReadNow and
 * WriteNow make one attempt each and hand the outcome back as a Moved.
 */
#include "net/stream.h"

namespace net {

base::Result<size_t> ReadSome(platform::Socket& sock, char* buf, size_t n, platform::Deadline deadline) {
  for (;;) {
    auto r = sock.ReceiveSome(buf, n);
    if (!r.ok()) return r.error();
    // Zero, the peer's end of stream, is returned here too; only kWouldBlock leads to a wait.
    if (*r != platform::Socket::kWouldBlock) return static_cast<size_t>(*r);
    // The deadline is a point in time, so repeated waits don't extend it.
    if (auto st = sock.Wait(platform::Socket::Direction::kRead, deadline); !st.ok()) return st.error();
  }
}

base::Status WriteAll(platform::Socket& sock, std::string_view bytes, platform::Deadline deadline) {
  while (!bytes.empty()) {
    auto r = sock.SendSome(bytes.data(), bytes.size());
    if (!r.ok()) return r.error();
    if (*r == platform::Socket::kWouldBlock) {
      if (auto st = sock.Wait(platform::Socket::Direction::kWrite, deadline); !st.ok()) return st;
      continue;
    }
    // A send may take only part: with 10 bytes left and 4 taken, the next round offers the last 6.
    bytes.remove_prefix(static_cast<size_t>(*r));
  }
  return base::OkStatus();
}

namespace {

class TcpStream final : public PolledStream {
 public:
  explicit TcpStream(std::unique_ptr<platform::Socket> sock) : sock_(std::move(sock)) {}
  base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) override {
    return ReadSome(*sock_, buf, n, deadline);
  }
  base::Status Write(std::string_view bytes, platform::Deadline deadline) override {
    return WriteAll(*sock_, bytes, deadline);
  }
  void CloseNow() override { sock_->Interrupt(); }

  base::Result<Moved> ReadNow(char* buf, size_t n) override {
    auto r = sock_->ReceiveSome(buf, n);
    if (!r.ok()) return r.error();
    if (*r == platform::Socket::kWouldBlock) return Moved{};
    return Moved{static_cast<size_t>(*r), *r == 0, false};
  }
  base::Result<Moved> WriteNow(std::string_view bytes) override {
    auto r = sock_->SendSome(bytes.data(), bytes.size());
    if (!r.ok()) return r.error();
    // Without want_write the caller would watch for readability instead.
    if (*r == platform::Socket::kWouldBlock) return Moved{0, false, true};
    return Moved{static_cast<size_t>(*r), false, false};
  }
  platform::Socket& socket() override { return *sock_; }
  std::string_view protocol() const override { return {}; }

 private:
  std::unique_ptr<platform::Socket> sock_;
};

}  // namespace

std::unique_ptr<PolledStream> NewTcpStream(std::unique_ptr<platform::Socket> sock) {
  return std::make_unique<TcpStream>(std::move(sock));
}

}  // namespace net
