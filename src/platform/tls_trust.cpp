/*
 * Fills a TLS context's certificate store from the caller's file and folder, or from the system's
 * roots when neither is named, and turns OpenSSL's queued errors into the reason text of each
 * failure.
 */
#include "platform/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "platform/tls_system_roots.h"

namespace platform {

// ERR_get_error takes the oldest entry of the calling thread's queue; clearing the rest keeps a
// later failure from reporting a stale reason.
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Status LoadTrustedRoots(ssl_ctx_st* ctx, const char* cert_file, const char* cert_dir) {
  const char* file = cert_file != nullptr && *cert_file != '\0' ? cert_file : nullptr;
  const char* dir = cert_dir != nullptr && *cert_dir != '\0' ? cert_dir : nullptr;
  if (file == nullptr && dir == nullptr) {
    if (base::Status st = AddSystemRoots(SSL_CTX_get_cert_store(ctx)); !st.ok()) {
      return base::Error("tls: cannot load trusted roots from the system: " + st.text());
    }
    return base::OkStatus();
  }
  // A fresh store, so that nothing of the system's defaults remains.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Error("tls: cannot load trusted roots: " + OpenSslReason());
  // The context now owns the store and frees the one it replaces, so the error returns below must
  // not free it.
  SSL_CTX_set_cert_store(ctx, store);
  if (file != nullptr && X509_STORE_load_file(store, file) != 1) {
    return base::Error(std::string("tls: cannot load trusted roots from ") + file + ": " + OpenSslReason());
  }
  if (dir != nullptr && X509_STORE_load_path(store, dir) != 1) {
    return base::Error(std::string("tls: cannot load trusted roots from ") + dir + ": " + OpenSslReason());
  }
  return base::OkStatus();
}

}  // namespace platform
