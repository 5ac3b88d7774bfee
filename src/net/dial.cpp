#include "net/dial.h"

#include "net/proxy_tunnel.h"

namespace net {

void DialCanceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (socket_ != nullptr) socket_->Interrupt();
}

// Makes a dial's connected socket known to its canceller for as long as
// the dial works on it.
class DialGuard {
 public:
  explicit DialGuard(DialCanceller* canceller) : canceller_(canceller) {}
  ~DialGuard() { Detach(); }
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  // False when the dial has been cancelled already.
  bool Attach(platform::Socket& sock) {
    if (canceller_ == nullptr) return true;
    std::lock_guard lock(canceller_->mu_);
    if (canceller_->cancelled_) return false;
    canceller_->socket_ = &sock;
    return true;
  }
  void Detach() {
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mu_);
    canceller_->socket_ = nullptr;
  }

 private:
  DialCanceller* const canceller_;
};

base::Result<std::unique_ptr<PolledStream>> Dial(const Url& target, const std::string& port,
                                                 platform::Deadline deadline, const DialOptions& options,
                                                 const EnvLookup& env) {
  auto proxy = ProxyFor(target, env);
  if (!proxy.ok()) return proxy.error();
  const Url* via = proxy->has_value() ? &**proxy : nullptr;
  const bool http_proxy = via != nullptr && via->scheme == "http";
  if (via != nullptr && !http_proxy && via->scheme != "socks5") {
    return base::Error("proxy: unknown scheme: " + via->scheme);
  }
  auto connected = via == nullptr ? platform::Socket::Connect(target.host, port, deadline)
                                  : platform::Socket::Connect(via->host, via->PortOr(http_proxy ? "80" : "1080"), deadline);
  if (!connected.ok()) return connected.error();
  std::unique_ptr<platform::Socket> sock = std::move(*connected);

  DialGuard guard(options.canceller);
  if (!guard.Attach(*sock)) return base::Error("dial cancelled", base::ErrorCode::kStopping);
  // The tunnel and the handshake share the handshake's limit.
  platform::Deadline handshake_deadline = deadline;
  bool limited = false;
  if (options.handshake_limit) {
    const auto limit = platform::Clock::now() + *options.handshake_limit;
    if (!deadline || limit < *deadline) {
      handshake_deadline = limit;
      limited = true;
    }
  }
  auto finish = [&](base::Status st) -> base::Status {
    if (st.ok()) return st;
    if (limited && st.Is(base::ErrorCode::kTimeout) && platform::Clock::now() >= *handshake_deadline) {
      return base::Error("net/http: TLS handshake timeout", base::ErrorCode::kTimeout);
    }
    if (st.Is(base::ErrorCode::kClosed)) {
      // Interrupted: by the canceller, as nothing else here interrupts.
      return base::Error("dial cancelled", base::ErrorCode::kStopping);
    }
    return st;
  };

  if (via != nullptr) {
    auto st = http_proxy ? HttpConnectTunnel(*sock, *via, target.host, port, handshake_deadline)
                         : Socks5Tunnel(*sock, *via, target.host, port, handshake_deadline);
    if (st = finish(st); !st.ok()) return st.error();
  }
  if (!options.tls) {
    guard.Detach();
    return NewTcpStream(std::move(sock));
  }
  std::shared_ptr<TlsContext> context = options.tls_context;
  if (context == nullptr) {
    auto made = NewTlsContext(env);
    if (!made.ok()) return made.error();
    context = std::move(*made);
  }
  auto stream = StartTls(sock, target.host, handshake_deadline, std::move(context), options.alpn);
  // The socket is the stream's now, or still sock (closed after the guard
  // has let go of it, as it is declared before).
  guard.Detach();
  if (!stream.ok()) return finish(stream.error()).error();
  return std::move(*stream);
}

base::Result<std::unique_ptr<Stream>> DialStream(const Url& target, const std::string& port, bool tls,
                                                 platform::Deadline deadline, const EnvLookup& env) {
  DialOptions options;
  options.tls = tls;
  if (tls) {
    // The trusted roots come from the process environment, whatever env
    // says of proxies.
    auto context = NewTlsContext();
    if (!context.ok()) return context.error();
    options.tls_context = std::move(*context);
  }
  auto stream = Dial(target, port, deadline, options, env);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<Stream>(std::move(*stream));
}

}  // namespace net
