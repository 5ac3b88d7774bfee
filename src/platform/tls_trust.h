// The certificate authorities a TLS client trusts. When SSL_CERT_FILE or
// SSL_CERT_DIR is set, the bundle file and/or hashed folder they name are
// trusted INSTEAD of the system's roots; otherwise the system's roots are.
#pragma once

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform {

// Installs the trusted roots into ctx. Fails with
// "tls: cannot load trusted roots from <name>: <OpenSSL's reason>".
base::Status LoadTrustedRoots(ssl_ctx_st* ctx);

// Installs the system's roots into ctx, whatever the environment says: for
// libcurl, which is handed SSL_CERT_FILE / SSL_CERT_DIR itself and needs only
// the system's roots otherwise. Fails with
// "tls: cannot load trusted roots from the system: <reason>".
base::Status LoadSystemRoots(ssl_ctx_st* ctx);

}  // namespace platform
