// TLS client streams (OpenSSL): server name indication with the host, the
// certificate chain and host name checked against the trusted roots of
// platform/tls_trust.h, no client certificate, TLS 1.2 or newer.
//
// One OpenSSL connection object must never be used by two threads at once,
// yet the reader blocks for long times while writers come and go. So the
// socket is non-blocking, every OpenSSL call runs under one short lock, and
// waiting for the socket happens outside that lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/proxy_env.h"
#include "net/stream.h"
#include "platform/socket.h"

namespace net {

// What TLS client connections are made with: the trusted roots and the
// settings above. Made once and shared by any number of connections (and
// threads); it holds the parsed roots, so one for many connections saves
// their memory and the parsing.
class TlsContext;

// The roots named by env's SSL_CERT_FILE and/or SSL_CERT_DIR, when set,
// else the system's (platform/tls_trust.h, whose texts a failure has).
base::Result<std::shared_ptr<TlsContext>> NewTlsContext(const EnvLookup& env = GetEnv);

// Runs the TLS handshake over sock with context (a new one from the
// process environment when null), finishing before the deadline, offering
// the application protocols in `alpn` in that order (none when empty; the
// stream's protocol() tells which the server chose). The stream takes sock
// on success; on failure sock stays with the caller, still open. Fails with
// "tls: ..." texts (e.g. "tls: failed to verify certificate: ...") or the
// socket's own error texts.
base::Result<std::unique_ptr<PolledStream>> StartTls(std::unique_ptr<platform::Socket>& sock,
                                                     const std::string& server_name, platform::Deadline deadline,
                                                     std::shared_ptr<TlsContext> context = nullptr,
                                                     const std::vector<std::string>& alpn = {});

}  // namespace net
