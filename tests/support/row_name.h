// Names for the rows of a parameterised table, made from each row's own
// description, so that a row shows in the test list and in a failure as
// "Table/StartupFaultTest.EndsWithTheFatalLineAndStatusOne/ProxyRefusesTheTunnel"
// and not as ".../Case8".
//
//   struct Row { const char* what; ... };
//   INSTANTIATE_TEST_SUITE_P(Table, RowTest, ::testing::ValuesIn(kRows), testsupport::RowName());
//
// Each row also wants a PrintTo(const Row&, std::ostream*) beside it that
// prints `what`, or GoogleTest shows the row as "48-byte object <...>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testsupport {

// A description as a test name: its words, each started with a capital and
// joined, everything but letters and digits dropped ("drop after the 101"
// -> "DropAfterThe101", "reconnect: proxy refuses" -> "ReconnectProxyRefuses").
inline std::string TestName(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (char c : description) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      word_start = true;
      continue;
    }
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

// The name generator for a table whose rows carry a description `what`.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return TestName(info.param.what);
  }
};

}  // namespace testsupport
