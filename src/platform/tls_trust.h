// The certificate authorities a TLS client trusts: a bundle file and/or a
// hashed folder when the caller names them (from SSL_CERT_FILE and
// SSL_CERT_DIR), trusted INSTEAD of the system's roots; otherwise the
// system's roots.
#pragma once

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform {

// Installs the trusted roots into ctx: those of cert_file and/or cert_dir
// when either is given (not null, not empty), else the system's. Fails with
// "tls: cannot load trusted roots from <name>: <OpenSSL's reason>" or
// "tls: cannot load trusted roots from the system: <reason>".
base::Status LoadTrustedRoots(ssl_ctx_st* ctx, const char* cert_file, const char* cert_dir);

}  // namespace platform
