// A test suite whose tests share one test CA and one server certificate for
// 127.0.0.1, made before the suite's first test and removed after its last.
#pragma once

#include <gtest/gtest.h>

#include "test_ca.h"

namespace testsupport {

class CaSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    leaf_ = new TestCa::Leaf(ca_->Issue("server", {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
    leaf_ = nullptr;
    ca_ = nullptr;
  }

  static inline TestCa* ca_ = nullptr;
  static inline TestCa::Leaf* leaf_ = nullptr;
};

}  // namespace testsupport
