// A certificate authority made at test time, and server certificates signed
// by it, written as PEM files into a fresh temporary folder. Clients trust
// the CA through SSL_CERT_FILE = ca_file().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TestCa {
 public:
  // Makes the CA key and self-signed certificate (EC P-256) in a new folder
  // in the system's temporary folder. Aborts the test program if OpenSSL fails.
  TestCa();
  ~TestCa();  // removes the folder
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }
  // An environment for a client under test that holds only SSL_CERT_FILE =
  // ca_file(): this CA trusted, no proxy, nothing from the real one.
  std::function<std::optional<std::string>(const char*)> TrustOnlyEnv() const {
    return [bundle = ca_file_](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "SSL_CERT_FILE") return bundle;
      return std::nullopt;
    };
  }

  struct Leaf {
    std::string cert_file;  // leaf certificate followed by nothing else
    std::string key_file;
  };
  // A server certificate for the given DNS names and IP addresses
  // (entries such as "discord.com", "127.0.0.1"), signed by this CA.
  Leaf Issue(const std::string& name, const std::vector<std::string>& hosts);
  // The same, but its validity ended a day ago.
  Leaf IssueExpired(const std::string& name, const std::vector<std::string>& hosts);
  // The same, but signed by a throw-away CA that nobody trusts.
  Leaf IssueUntrusted(const std::string& name, const std::vector<std::string>& hosts);

 private:
  std::string dir_;
  std::string ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
};

}  // namespace testsupport
