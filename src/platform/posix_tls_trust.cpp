/*
 * Gives an SSL_CTX its root certificates: from SSL_CERT_FILE and SSL_CERT_DIR when either is
 * non-empty, otherwise from OpenSSL's default paths. When both are set they fill one store, file
 * first, and a failure of either fails the whole load.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "platform/tls_trust.h"

namespace platform {
namespace {

std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  // ERR_get_error took only the oldest entry; the rest would otherwise show up as the reason for a
  // later failure.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

base::Status LoadTrustedRoots(ssl_ctx_st* ctx) {
  const char* file = NonEmptyEnv("SSL_CERT_FILE");
  const char* dir = NonEmptyEnv("SSL_CERT_DIR");
  if (file == nullptr && dir == nullptr) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Error("tls: cannot load trusted roots from the system: " + OpenSslReason());
    }
    return base::OkStatus();
  }
  // A fresh store, so that nothing of the system's defaults remains.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Error("tls: cannot load trusted roots: " + OpenSslReason());
  // ctx now owns store and has released its old one, so the failures below must not free it.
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
