/*
 * Chooses the route first, then moves one owned socket through the steps: connect, tunnel when a
 * proxy applies, wrap as TLS or plain stream. Each step's error is returned at once, and the same
 * deadline goes to all of them.
 */
#include "net/dial.h"

#include "net/proxy_tunnel.h"
#include "net/tls_stream.h"

namespace net {

base::Result<std::unique_ptr<Stream>> DialStream(const Url& target, const std::string& port, bool tls,
                                                 platform::Deadline deadline, const EnvLookup& env) {
  auto proxy = ProxyFor(target, env);
  if (!proxy.ok()) return proxy.error();
  std::unique_ptr<platform::Socket> sock;
  if (!proxy->has_value()) {
    auto s = platform::Socket::Connect(target.host, port, deadline);
    if (!s.ok()) return s.error();
    sock = std::move(*s);
  } else {
    const Url& p = **proxy;
    bool http = p.scheme == "http";
    if (!http && p.scheme != "socks5") return base::Error("proxy: unknown scheme: " + p.scheme);
    // A proxy address without a port is dialled on 80 for http and 1080 for socks5.
    auto s = platform::Socket::Connect(p.host, p.PortOr(http ? "80" : "1080"), deadline);
    if (!s.ok()) return s.error();
    sock = std::move(*s);
    auto st = http ? HttpConnectTunnel(*sock, p, target.host, port, deadline)
                   : Socks5Tunnel(*sock, p, target.host, port, deadline);
    if (!st.ok()) return st.error();
  }
  // TLS starts after the tunnel and is given target.host, so the handshake is with the target, not
  // the proxy.
  if (tls) return StartTls(std::move(sock), target.host, deadline);
  return NewTcpStream(std::move(sock));
}

}  // namespace net
