// The shard settings of the environment: every form an operator may write,
// and the line each mistake gets.
#include "bot/shard_settings.h"

#include <gtest/gtest.h>

namespace bot {
namespace {

using discord::gateway::ShardCount;
using Kind = discord::gateway::ShardRange::Kind;

TEST(ShardSettingsTest, ValuesGiveTheirPlan) {
  struct Case {
    const char* shards;
    const char* range;
    ShardCount mode;
    int count;
    Kind kind;
    int a, b;
  } cases[] = {
      {nullptr, nullptr, ShardCount::kNone, 1, Kind::kAll, 0, 0},
      {"", "", ShardCount::kNone, 1, Kind::kAll, 0, 0},  // set but empty, as unset
      {"auto", nullptr, ShardCount::kAuto, 1, Kind::kAll, 0, 0},
      {"16", nullptr, ShardCount::kFixed, 16, Kind::kAll, 0, 0},
      {"1", nullptr, ShardCount::kFixed, 1, Kind::kAll, 0, 0},
      {"65535", "65534", ShardCount::kFixed, 65535, Kind::kSpan, 65534, 65534},
      {"8", "4-7", ShardCount::kFixed, 8, Kind::kSpan, 4, 7},
      {"8", "3", ShardCount::kFixed, 8, Kind::kSpan, 3, 3},
      {"8", "1/4", ShardCount::kFixed, 8, Kind::kSlice, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shards ? c.shards : "(unset)") + " " + (c.range ? c.range : "(unset)"));
    base::Result<discord::gateway::ShardPlan> plan = ShardPlanFrom(c.shards, c.range);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(plan->count, c.count);
    EXPECT_EQ(plan->range.kind, c.kind);
    EXPECT_EQ(plan->range.a, c.a);
    EXPECT_EQ(plan->range.b, c.b);
  }
}

TEST(ShardSettingsTest, MistakesNameTheVariableAndTheValue) {
  const std::string bad_count = " is neither \"auto\" nor a number of shards from 1 to 65535";
  const std::string bad_range = " is neither \"A-B\" (first and last shard) nor \"I/P\" (slice I of P)";
  struct Case {
    const char* shards;
    const char* range;
    std::string want;
  } cases[] = {
      {"0", nullptr, "REPLYBOT_SHARDS: \"0\"" + bad_count},
      {"65536", nullptr, "REPLYBOT_SHARDS: \"65536\"" + bad_count},
      {"AUTO", nullptr, "REPLYBOT_SHARDS: \"AUTO\"" + bad_count},
      {" 4", nullptr, "REPLYBOT_SHARDS: \" 4\"" + bad_count},
      {"+4", nullptr, "REPLYBOT_SHARDS: \"+4\"" + bad_count},
      {"4\n", nullptr, "REPLYBOT_SHARDS: \"4\\n\"" + bad_count},
      // A fleet is one bot only when its processes agree on the count.
      {nullptr, "0-3", "REPLYBOT_SHARD_RANGE needs REPLYBOT_SHARDS set to the number of shards of the whole bot"},
      {"auto", "0-3", "REPLYBOT_SHARD_RANGE needs REPLYBOT_SHARDS set to the number of shards of the whole bot"},
      {"8", "4-", "REPLYBOT_SHARD_RANGE: \"4-\"" + bad_range},
      {"8", "-4", "REPLYBOT_SHARD_RANGE: \"-4\"" + bad_range},
      {"8", "1/2/3", "REPLYBOT_SHARD_RANGE: \"1/2/3\"" + bad_range},
      {"8", "a-b", "REPLYBOT_SHARD_RANGE: \"a-b\"" + bad_range},
      {"4", "4-7", "REPLYBOT_SHARD_RANGE: shards 4-7 are not all among the 4 shards of the bot (numbered from 0)"},
      {"4", "3/3", "REPLYBOT_SHARD_RANGE: slice 3/3 does not exist: slices are numbered from 0"},
      {"2", "0/3", "REPLYBOT_SHARD_RANGE: slice 0/3 would hold no shard: 3 slices of the 2 shards of the bot"},
  };
  for (const Case& c : cases) {
    base::Result<discord::gateway::ShardPlan> plan = ShardPlanFrom(c.shards, c.range);
    ASSERT_FALSE(plan.ok()) << (c.shards ? c.shards : "(unset)") << " " << (c.range ? c.range : "(unset)");
    EXPECT_EQ(plan.error().text(), c.want);
  }
}

}  // namespace
}  // namespace bot
