#include "discord/rest/curl_tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace discord::rest {

namespace {

// The OpenSSL session of the transfer's connection, or nullptr.
SSL* SessionOf(CURL* curl) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

}  // namespace

bool NegotiatedHttp2(CURL* curl) {
  SSL* ssl = SessionOf(curl);
  if (ssl == nullptr) return false;
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &len);
  return len == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

bool PeerHasClosed(CURL* curl) {
  SSL* ssl = SessionOf(curl);
  if (ssl == nullptr) return false;
  char byte;
  const int n = SSL_peek(ssl, &byte, 1);
  if (n > 0) return false;
  const int err = SSL_get_error(ssl, n);
  ERR_clear_error();  // curl reads this thread's error queue after its own calls
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

}  // namespace discord::rest
