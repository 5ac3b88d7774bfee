#include <openssl/x509_vfy.h>

#include "platform/tls_system_roots.h"

namespace platform {

// OpenSSL's own default file and folder are the system's roots here.
base::Status AddSystemRoots(x509_store_st* store) {
  if (X509_STORE_set_default_paths(store) != 1) return base::Error(OpenSslReason());
  return base::OkStatus();
}

}  // namespace platform
