// Opens the byte stream for a ws/wss or http/https address: directly or
// through the proxy the environment names for it (net/proxy_env.h), then
// TLS when asked for.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/proxy_env.h"
#include "net/stream.h"
#include "net/url.h"
#include "platform/socket.h"

namespace net {

// Connects to target.host at port, everything finishing before the
// deadline. Proxies: "http" by a CONNECT tunnel, "socks5" by SOCKS5; any
// other proxy scheme fails with "proxy: unknown scheme: " + scheme. Other
// failures carry the texts of the proxy tunnels, the socket and TLS.
base::Result<std::unique_ptr<Stream>> DialStream(const Url& target, const std::string& port, bool tls,
                                                 platform::Deadline deadline, const EnvLookup& env = GetEnv);

}  // namespace net
