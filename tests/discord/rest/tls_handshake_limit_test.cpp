// When a new connection's TLS handshake is over its limit: the looks of the
// HTTPS client's I/O thread, at given times, with TCP connected or not.
#include "discord/rest/tls_handshake_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "row_name.h"

namespace {

using discord::rest::TlsHandshakeLimit;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct Look {
  int at_ms;
  bool tcp_connected;  // what the look would find, if it asked
  bool passed;
  std::optional<int> deadline_ms;  // afterwards
};

struct Case {
  const char* what;
  int limit_ms;
  std::vector<Look> looks;
  int asked;  // looks that asked whether TCP is connected
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class TlsHandshakeLimitTest : public testing::TestWithParam<Case> {};

TEST_P(TlsHandshakeLimitTest, Looks) {
  const Case& c = GetParam();
  const TlsHandshakeLimit::Clock::time_point zero;
  TlsHandshakeLimit limit(milliseconds(c.limit_ms));
  int asked = 0;
  for (const Look& l : c.looks) {
    const bool passed = limit.Passed(zero + milliseconds(l.at_ms), [&] {
      ++asked;
      return l.tcp_connected;
    });
    EXPECT_EQ(passed, l.passed) << "at " << l.at_ms << " ms";
    std::optional<int> deadline;
    if (auto d = limit.deadline()) deadline = static_cast<int>(duration_cast<milliseconds>(*d - zero).count());
    EXPECT_EQ(deadline, l.deadline_ms) << "at " << l.at_ms << " ms";
  }
  EXPECT_EQ(asked, c.asked);
}

const Case kCases[] = {
    {"the count starts at the look that first sees TCP connected", 100,
     {{0, false, false, {}}, {40, true, false, 140}, {139, true, false, 140}, {140, true, true, 140}}, 2},
    {"TCP is asked only until it is connected", 100,
     {{0, true, false, 100}, {50, false, false, 100}, {100, false, true, 100}}, 1},
    {"without TCP it never passes", 0, {{0, false, false, {}}, {600'000, false, false, {}}}, 2},
    // The look that starts the count does not end the transfer.
    {"a limit of nothing passes at the next look", 0, {{10, true, false, 10}, {10, true, true, 10}}, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, TlsHandshakeLimitTest, testing::ValuesIn(kCases), testsupport::RowName());

TEST(TlsHandshakeLimitTest, ResetStartsTheCountAgain) {
  const TlsHandshakeLimit::Clock::time_point zero;
  TlsHandshakeLimit limit(milliseconds(100));
  EXPECT_FALSE(limit.Passed(zero, [] { return true; }));
  EXPECT_TRUE(limit.Passed(zero + milliseconds(100), [] { return true; }));
  limit.Reset();
  EXPECT_EQ(limit.deadline(), std::nullopt);
  EXPECT_FALSE(limit.Passed(zero + milliseconds(150), [] { return true; }));
  EXPECT_FALSE(limit.Passed(zero + milliseconds(200), [] { return true; }));
  EXPECT_EQ(limit.deadline(), zero + milliseconds(250));
}

}  // namespace
