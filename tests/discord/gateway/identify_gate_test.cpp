// Discord's limit on identifies, per bucket (shard % max_concurrency): the
// claims that keep it, and the turns that schedule the dials.
#include "discord/gateway/identify_gate.h"

#include <gtest/gtest.h>

#include "manual_clock.h"

namespace discord::gateway {
namespace {

using namespace std::chrono_literals;
using gatewaytest::ManualClock;

void Pass(ManualClock& clock, std::chrono::nanoseconds d) { (void)clock.Sleep(d, nullptr); }

TEST(IdentifyGateTest, ABucketTakesOneIdentifyEveryFiveSecondsWhoeverAsks) {
  ManualClock clock;
  IdentifyGate gate(clock, 1);
  EXPECT_EQ(gate.TryIdentify(0), 0ns);
  // Every shard shares the one bucket; the wait counts from that identify.
  EXPECT_EQ(gate.TryIdentify(3), 5s);
  Pass(clock, 2s);
  EXPECT_EQ(gate.TryIdentify(0), 3s);
  Pass(clock, 3s);
  EXPECT_EQ(gate.TryIdentify(3), 0ns);
  EXPECT_EQ(gate.TryIdentify(1), 5s);
}

TEST(IdentifyGateTest, BucketsAreShardModuloMaxConcurrencyAndIndependent) {
  ManualClock clock;
  IdentifyGate gate(clock, 2);
  EXPECT_EQ(gate.TryIdentify(0), 0ns);
  EXPECT_EQ(gate.TryIdentify(1), 0ns);
  EXPECT_EQ(gate.TryIdentify(2), 5s);  // bucket 0
  EXPECT_EQ(gate.TryIdentify(5), 5s);  // bucket 1
  IdentifyGate none(clock, 0);         // below 1 counts as 1
  EXPECT_EQ(none.max_concurrency(), 1);
}

TEST(IdentifyGateTest, TurnsFollowOneAnotherAndAllowForTheLastIdentify) {
  ManualClock clock;
  IdentifyGate gate(clock, 2);
  const timeutil::MonoTime t0 = clock.Now();
  // Shards that start together get turns five seconds apart per bucket.
  EXPECT_EQ(gate.Reserve(0), t0);
  EXPECT_EQ(gate.Reserve(1), t0);
  EXPECT_EQ(gate.Reserve(2), t0 + 5s);
  EXPECT_EQ(gate.Reserve(4), t0 + 10s);
  // A bucket whose last identify was made outside the turns (op 9, or the
  // refused unsharded one) gives its next turn no sooner than five seconds
  // after it.
  IdentifyGate noted(clock, 1);
  noted.Note(0);
  Pass(clock, 1s);
  EXPECT_EQ(noted.Reserve(0), t0 + 5s);
  EXPECT_EQ(noted.TryIdentify(0), 4s);
}

}  // namespace
}  // namespace discord::gateway
