// One test CA per test program, trusted through SSL_CERT_FILE, set up
// before any test (and any thread) starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "test_ca.h"
#include "test_os.h"

namespace wstest {

class CaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ca_ = std::make_unique<testsupport::TestCa>();
    testsupport::SetEnv("SSL_CERT_FILE", ca_->ca_file());
    testsupport::UnsetEnv("SSL_CERT_DIR");
    leaf_ = ca_->Issue("server", {"localhost", "127.0.0.1"});
  }
  void TearDown() override { ca_.reset(); }
  testsupport::TestCa& ca() { return *ca_; }
  const testsupport::TestCa::Leaf& leaf() const { return leaf_; }

 private:
  std::unique_ptr<testsupport::TestCa> ca_;
  testsupport::TestCa::Leaf leaf_;
};

inline CaEnvironment& Tls() {
  static CaEnvironment* env =
      static_cast<CaEnvironment*>(::testing::AddGlobalTestEnvironment(new CaEnvironment));
  return *env;
}

}  // namespace wstest
