/*
 * Builds a self-signed CA in memory with OpenSSL and uses its key to sign server certificates,
 * which go to disk as PEM files. The constructor makes the folder, the CA and ca.pem; the issuing
 * methods all go through IssueWith, which differs only in the CA and the validity it is given. A
 * Leaf holds paths, not keys, so its files last only as long as the TestCa, whose destructor
 * deletes the folder.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_os.h"

namespace testsupport {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "TestCa: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Adds one extension written in OpenSSL's configuration syntax. The context gives access to both
// certificates: "hash" is computed from the public key of cert, and "keyid" is copied from the
// subject key identifier of issuer, so those must be set beforehand. X509_add_ext stores a copy,
// which is why ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Valid from an hour ago for 30 days; an expired one ended a day ago.
X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial, bool expired = false) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3600L * 24 * 30 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600L * 24 : 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed one must.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "fopen");
  if (cert) Check(PEM_write_X509(f, cert) == 1, "PEM_write_X509");
  if (key) Check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
  std::fclose(f);
}

struct Ca {
  EVP_PKEY* key;
  X509* cert;
};

Ca MakeCa(const std::string& cn) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, cn, nullptr, 1);
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  // Signed last, because the signature covers the extensions; one added later would invalidate it.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
  return {key, cert};
}

TestCa::Leaf IssueWith(const Ca& ca, const std::string& dir, const std::string& name,
                       const std::vector<std::string>& hosts, bool expired = false) {
  // Shared by all CAs in the process: the first leaf gets 101, the next 102, while each CA
  // certificate has 1.
  static long serial = 100;
  EVP_PKEY* key = NewKey();
  std::string cn = hosts.empty() ? name : hosts[0];
  X509* cert = NewCert(key, cn, ca.cert, ++serial, expired);
  std::string san;
  for (const std::string& h : hosts) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(h.c_str());  // IPv4 or IPv6 literal, else null
    const bool ip = address != nullptr;
    ASN1_OCTET_STRING_free(address);
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + h;
  }
  if (!san.empty()) AddExt(cert, ca.cert, NID_subject_alt_name, san.c_str());
  AddExt(cert, ca.cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca.cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca.cert, NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert, ca.key, EVP_sha256()) > 0, "X509_sign leaf");
  TestCa::Leaf leaf{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  WritePem(leaf.cert_file, cert, nullptr);
  WritePem(leaf.key_file, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

}  // namespace

TestCa::TestCa() {
  dir_ = MakeTempDir("replybot-ca-");
  Ca ca = MakeCa("replybot test CA");
  // The object owns both from here on; the destructor frees them.
  ca_key_ = ca.key;
  ca_cert_ = ca.cert;
  ca_file_ = dir_ + "/ca.pem";
  WritePem(ca_file_, ca.cert, nullptr);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCa::Leaf TestCa::Issue(const std::string& name, const std::vector<std::string>& hosts) {
  return IssueWith(Ca{static_cast<EVP_PKEY*>(ca_key_), static_cast<X509*>(ca_cert_)}, dir_, name, hosts);
}

TestCa::Leaf TestCa::IssueExpired(const std::string& name, const std::vector<std::string>& hosts) {
  return IssueWith(Ca{static_cast<EVP_PKEY*>(ca_key_), static_cast<X509*>(ca_cert_)}, dir_, name, hosts,
                   /*expired=*/true);
}

// The other CA's certificate is never written to a file, so ca.pem does not vouch for this leaf.
// The CA can be freed at once because the leaf is already signed and saved.
TestCa::Leaf TestCa::IssueUntrusted(const std::string& name, const std::vector<std::string>& hosts) {
  Ca other = MakeCa("untrusted test CA");
  Leaf leaf = IssueWith(other, dir_, name, hosts);
  X509_free(other.cert);
  EVP_PKEY_free(other.key);
  return leaf;
}

}  // namespace testsupport
