// Tunnels through proxies, run over a fresh connection to the proxy before
// anything else is sent: afterwards the connection leads to the target.
#pragma once

#include <string>

#include "base/error.h"
#include "net/url.h"
#include "platform/socket.h"

namespace net {

// HTTP/1.1 "CONNECT host:port" with "Host: host:port" and, when the proxy
// address holds a user name and password, "Proxy-Authorization: Basic ...".
// Any answer but 200 fails with the answer's reason phrase (e.g.
// "Forbidden", "Proxy Authentication Required").
base::Status HttpConnectTunnel(platform::Socket& sock, const Url& proxy, const std::string& host,
                               const std::string& port, platform::Deadline deadline);

// SOCKS5 (RFC 1928) CONNECT, with user name/password authentication
// (RFC 1929) when the proxy address holds them. Every failure text begins
// with "proxy: ".
base::Status Socks5Tunnel(platform::Socket& sock, const Url& proxy, const std::string& host, const std::string& port,
                          platform::Deadline deadline);

}  // namespace net
