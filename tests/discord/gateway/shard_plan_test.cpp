// Which shards a range names: spans, slices of a fleet, and the ranges that
// name none.
#include "discord/gateway/shard_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace discord::gateway {
namespace {

using Kind = ShardRange::Kind;

TEST(ShardPlanTest, RangesResolveToTheirShards) {
  struct Case {
    // The two numbers after the kind are first and last shard for kSpan, but index and number of
    // slices for kSlice; the kAll rows leave both 0.
    ShardRange range;
    int count;
    // Both ends are inclusive, so all of 16 shards is {0, 15}.
    ShardSpan want;
  } cases[] = {
      {{Kind::kAll, 0, 0}, 1, {0, 0}},
      {{Kind::kAll, 0, 0}, 16, {0, 15}},
      {{Kind::kSpan, 4, 7}, 8, {4, 7}},
      {{Kind::kSpan, 3, 3}, 4, {3, 3}},
      {{Kind::kSlice, 0, 2}, 4, {0, 1}},
      {{Kind::kSlice, 1, 2}, 4, {2, 3}},
      {{Kind::kSlice, 2, 3}, 10, {6, 9}},  // slices of 3, 3 and 4 shards
      {{Kind::kSlice, 0, 1}, 5, {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.range) + " of " + std::to_string(c.count));
    base::Result<ShardSpan> span = Resolve(c.range, c.count);
    // A failed assertion ends the whole test, so the span is never read from an error.
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(*span, c.want);
  }
}

TEST(ShardPlanTest, TheSlicesOfAFleetCoverEveryShardOnce) {
  for (int count : {1, 2, 7, 16, 100}) {
    // More slices than shards is an error, tested below, so a count of 2 is cut into 1 and 2
    // slices only.
    for (int slices = 1; slices <= count && slices <= 9; ++slices) {
      std::vector<int> seen(count, 0);
      for (int i = 0; i < slices; ++i) {
        base::Result<ShardSpan> span = Resolve({Kind::kSlice, i, slices}, count);
        ASSERT_TRUE(span.ok()) << span.error().text();
        // The tally below would miss an empty slice whose neighbours cover everything.
        ASSERT_GE(span->size(), 1);
        for (int s = span->first; s <= span->last; ++s) ++seen[s];
      }
      // A 0 in the tally is a shard that no slice runs, a 2 one that two slices would both run.
      EXPECT_EQ(seen, std::vector<int>(count, 1)) << slices << " slices of " << count;
    }
  }
}

TEST(ShardPlanTest, RangesThatNameNoShardsAreErrors) {
  struct Case {
    ShardRange range;
    // The count decides too: span 4-7 resolves among 8 shards above and fails among 4 here.
    int count;
    const char* want;
  } cases[] = {
      {{Kind::kSpan, 4, 7}, 4, "shards 4-7 are not all among the 4 shards of the bot (numbered from 0)"},
      {{Kind::kSpan, 5, 2}, 8, "shards 5-2 are no range: the first comes after the last"},
      {{Kind::kSlice, 2, 2}, 4, "slice 2/2 does not exist: slices are numbered from 0"},
      {{Kind::kSlice, 0, 5}, 4, "slice 0/5 would hold no shard: 5 slices of the 4 shards of the bot"},
      {{Kind::kAll, 0, 0}, 0, "a bot has at least one shard, not 0"},
  };
  for (const Case& c : cases) {
    base::Result<ShardSpan> span = Resolve(c.range, c.count);
    ASSERT_FALSE(span.ok()) << Describe(c.range);
    // The whole text is compared, so rewording a message in Resolve means changing its row.
    EXPECT_EQ(span.error().text(), c.want);
  }
}

}  // namespace
}  // namespace discord::gateway
