// Which shards a range names: spans, parts of a fleet, and the ranges that
// name none.
#include "discord/gateway/shard_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace discord::gateway {
namespace {

using Kind = ShardRange::Kind;

TEST(ShardPlanTest, RangesResolveToTheirShards) {
  struct Case {
    ShardRange range;
    int count;
    ShardSpan want;
  } cases[] = {
      {{Kind::kAll, 0, 0}, 1, {0, 0}},
      {{Kind::kAll, 0, 0}, 16, {0, 15}},
      {{Kind::kSpan, 4, 7}, 8, {4, 7}},
      {{Kind::kSpan, 3, 3}, 4, {3, 3}},
      {{Kind::kPart, 0, 2}, 4, {0, 1}},
      {{Kind::kPart, 1, 2}, 4, {2, 3}},
      {{Kind::kPart, 2, 3}, 10, {6, 9}},  // parts of 3, 3 and 4 shards
      {{Kind::kPart, 0, 1}, 5, {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.range) + " of " + std::to_string(c.count));
    base::Result<ShardSpan> span = Resolve(c.range, c.count);
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(*span, c.want);
  }
}

TEST(ShardPlanTest, ThePartsOfAFleetCoverEveryShardOnce) {
  for (int count : {1, 2, 7, 16, 100}) {
    for (int parts = 1; parts <= count && parts <= 9; ++parts) {
      std::vector<int> seen(count, 0);
      for (int i = 0; i < parts; ++i) {
        base::Result<ShardSpan> span = Resolve({Kind::kPart, i, parts}, count);
        ASSERT_TRUE(span.ok()) << span.error().text();
        ASSERT_GE(span->size(), 1);
        for (int s = span->first; s <= span->last; ++s) ++seen[s];
      }
      EXPECT_EQ(seen, std::vector<int>(count, 1)) << parts << " parts of " << count;
    }
  }
}

TEST(ShardPlanTest, RangesThatNameNoShardsAreErrors) {
  struct Case {
    ShardRange range;
    int count;
    const char* want;
  } cases[] = {
      {{Kind::kSpan, 4, 7}, 4, "shards 4-7 are not all among the 4 shards of the bot (numbered from 0)"},
      {{Kind::kSpan, 5, 2}, 8, "shards 5-2 are no range: the first comes after the last"},
      {{Kind::kPart, 2, 2}, 4, "part 2/2 does not exist: parts are numbered from 0"},
      {{Kind::kPart, 0, 5}, 4, "part 0/5 would hold no shard: 5 parts of the 4 shards of the bot"},
      {{Kind::kAll, 0, 0}, 0, "a bot has at least one shard, not 0"},
  };
  for (const Case& c : cases) {
    base::Result<ShardSpan> span = Resolve(c.range, c.count);
    ASSERT_FALSE(span.ok()) << Describe(c.range);
    EXPECT_EQ(span.error().text(), c.want);
  }
}

}  // namespace
}  // namespace discord::gateway
