#include <windows.h>
#include <wincrypt.h>
// wincrypt.h names macros that OpenSSL's headers use as identifiers.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/os_error.h"
#include "platform/tls_system_roots.h"

namespace platform {

// The certificates of the current user's ROOT store (which includes the
// machine's), as Windows's own TLS would trust them. A certificate OpenSSL
// cannot read is skipped.
base::Status AddSystemRoots(x509_store_st* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return base::Error(OsErrorText(LastErrorCode()));
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is no error
    X509_free(x);
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();  // what a skipped certificate left behind
  return base::OkStatus();
}

}  // namespace platform
