#include "platform/connect_attempts.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(InterleaveFamilies, FamiliesTakeTurns) {
  constexpr int k6 = 10, k4 = 2, kOther = 1;  // the values do not matter
  struct Case {
    const char* name;
    std::vector<int> families;
    std::vector<size_t> want;
  } cases[] = {
      {"no addresses", {}, {}},
      {"one family keeps the resolver's order", {k4, k4, k4}, {0, 1, 2}},
      {"IPv6 first, as resolvers usually answer", {k6, k6, k4, k4}, {0, 2, 1, 3}},
      {"IPv4 first starts with IPv4", {k4, k6, k6}, {0, 1, 2}},
      {"the longer family's rest comes last", {k6, k6, k6, k4}, {0, 3, 1, 2}},
      {"three families in order of first appearance", {k6, k6, k4, kOther}, {0, 2, 3, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(InterleaveFamilies(c.families), c.want) << c.name;
}

// Steps through one connection race on a made-up clock: which attempts are
// due at each moment, with failures in between.
TEST(AttemptPacer, StartsTheNextOnFailureOrAfterTheDelay) {
  const AttemptPacer::Clock::time_point t0{};
  AttemptPacer pacer(4, 250ms);
  EXPECT_EQ(pacer.Due(t0), 0u);
  EXPECT_EQ(pacer.Due(t0), std::nullopt) << "the first attempt runs alone at first";
  EXPECT_EQ(pacer.NextStart(), t0 + 250ms);
  EXPECT_EQ(pacer.Due(t0 + 249ms), std::nullopt);
  EXPECT_EQ(pacer.Due(t0 + 250ms), 1u) << "the delay has passed: the second starts beside the first";
  EXPECT_EQ(pacer.Due(t0 + 250ms), std::nullopt);
  pacer.Failed();
  EXPECT_EQ(pacer.Due(t0 + 300ms), std::nullopt) << "one of the two still runs: wait out the delay";
  pacer.Failed();
  EXPECT_EQ(pacer.Due(t0 + 310ms), 2u) << "none runs: the next starts at once";
  pacer.Failed();
  EXPECT_FALSE(pacer.AllFailed());
  EXPECT_EQ(pacer.Due(t0 + 320ms), 3u);
  EXPECT_EQ(pacer.NextStart(), std::nullopt) << "every attempt has started";
  EXPECT_EQ(pacer.Due(t0 + 10s), std::nullopt);
  EXPECT_FALSE(pacer.AllFailed());
  pacer.Failed();
  EXPECT_TRUE(pacer.AllFailed());
}

}  // namespace
}  // namespace platform
