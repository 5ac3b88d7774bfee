// Opens the byte stream for a ws/wss or http/https address: directly or
// through the proxy the environment names for it (net/proxy_env.h), then
// TLS when asked for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/proxy_env.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "net/url.h"
#include "platform/socket.h"

namespace net {

// Ends a dial in progress from another thread: at once once TCP is
// connected (its socket is interrupted, so the tunnel or the handshake
// fails promptly), else as soon as connecting ends. A cancelled dial fails
// with "dial cancelled" (ErrorCode::kStopping).
class DialCanceller {
 public:
  void Cancel();

 private:
  friend class DialGuard;
  std::mutex mu_;  // guards both below
  platform::Socket* socket_ = nullptr;  // the dial's connected socket, while it has one
  bool cancelled_ = false;
};

struct DialOptions {
  bool tls = false;
  // The TLS settings and roots; null: made from the dial's environment.
  std::shared_ptr<TlsContext> tls_context;
  // Application protocols offered in the TLS handshake, in order.
  std::vector<std::string> alpn;
  // Once TCP is connected, the proxy tunnel and the TLS handshake must be
  // done within this as well as within the deadline; past it the dial fails
  // with "net/http: TLS handshake timeout" (ErrorCode::kTimeout).
  std::optional<std::chrono::milliseconds> handshake_limit;
  // May end the dial from another thread; must outlive the call.
  DialCanceller* canceller = nullptr;
};

// Connects to target.host at port, everything finishing before the
// deadline. Proxies: "http" by a CONNECT tunnel, "socks5" by SOCKS5; any
// other proxy scheme fails with "proxy: unknown scheme: " + scheme. Other
// failures carry the texts of the proxy tunnels, the socket and TLS.
base::Result<std::unique_ptr<PolledStream>> Dial(const Url& target, const std::string& port,
                                                 platform::Deadline deadline, const DialOptions& options,
                                                 const EnvLookup& env = GetEnv);

// Dial with TLS or without, and nothing else of the options; the trusted
// roots are those of the process environment (NewTlsContext()), env names
// the proxy.
base::Result<std::unique_ptr<Stream>> DialStream(const Url& target, const std::string& port, bool tls,
                                                 platform::Deadline deadline, const EnvLookup& env = GetEnv);

}  // namespace net
