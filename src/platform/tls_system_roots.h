// Inside the trust store (tls_trust.cpp): the system's own root
// certificates, one implementation per platform.
#pragma once

#include <string>

#include "base/error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace platform {

// Adds the system's roots to store. The error text is the reason alone.
base::Status AddSystemRoots(x509_store_st* store);

// OpenSSL's reason for its latest error, which is then cleared.
std::string OpenSslReason();

}  // namespace platform
