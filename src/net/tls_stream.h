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

#include "base/error.h"
#include "net/stream.h"
#include "platform/socket.h"

namespace net {

// Runs the TLS handshake over sock, finishing before the deadline. Fails
// with "tls: ..." texts (e.g. "tls: failed to verify certificate: ...") or
// the socket's own error texts.
base::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<platform::Socket> sock,
                                               const std::string& server_name, platform::Deadline deadline);

}  // namespace net
