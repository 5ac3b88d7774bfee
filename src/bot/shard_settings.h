// The bot's shards, from the environment (the program takes no command
// line, and config.json keeps the form it has always had):
//
//   REPLYBOT_SHARDS       unset or empty: one connection, unsharded; should
//                         Discord ask for shards (close 4011), the bot runs
//                         its recommended count from then on.
//                         "auto": Discord's recommended count (asked again
//                         when Discord refuses it later).
//                         1 to 65535: that many shards for the whole bot.
//   REPLYBOT_SHARD_RANGE  with a number in REPLYBOT_SHARDS only: which of
//                         them this process runs. "A-B": shards A to B
//                         (both included, from 0); "A": that one; "I/P":
//                         slice I (from 0) of P equal slices, for a fleet of P
//                         processes numbered alike. Unset or empty: all.
//
// A fleet of processes is one bot only when they agree on the count, which
// is why a range needs a number.
#pragma once

#include "base/error.h"
#include "discord/gateway/shard_plan.h"

namespace bot {

inline constexpr char kShardsVariable[] = "REPLYBOT_SHARDS";
inline constexpr char kShardRangeVariable[] = "REPLYBOT_SHARD_RANGE";
inline constexpr int kMostShards = 65535;

// Filled by ReadShardSettings; one unsharded connection until then.
extern discord::gateway::ShardPlan Shards;

// The plan from the variables' values (null: unset). Errors name the
// variable and quote the value, e.g.
//   REPLYBOT_SHARDS: "x" is neither "auto" nor a number of shards from 1 to 65535
//   REPLYBOT_SHARD_RANGE: "x" is neither "A-B" (first and last shard) nor "I/P" (slice I of P)
//   REPLYBOT_SHARD_RANGE: shards 4-7 are not all among the 4 shards of the bot (numbered from 0)
//   REPLYBOT_SHARD_RANGE needs REPLYBOT_SHARDS set to the number of shards of the whole bot
base::Result<discord::gateway::ShardPlan> ShardPlanFrom(const char* shards, const char* range);

// Reads both variables into Shards; on failure nothing changes. For the
// entry, after the configuration and before Start.
base::Status ReadShardSettings();

}  // namespace bot
