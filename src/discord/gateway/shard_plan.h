// ShardPlan: how many gateway sessions (shards) the bot runs, and which of
// them this process runs.
//
// Discord spreads a bot's servers over its shards: a server's events go to
// shard (server id >> 22) % count, direct messages to shard 0, and one
// shard may carry at most 2,500 servers (beyond that Discord refuses the
// session with close 4011). The count is the whole bot's: processes that
// run disjoint ranges of one count make one bot.
#pragma once

#include <string>

#include "base/error.h"

namespace discord::gateway {

enum class ShardCount {
  kNone,   // one unsharded session; Discord's 4011 switches to kAuto
  kAuto,   // Discord's recommendation (GET gateway/bot), asked again on 4011
  kFixed,  // exactly ShardPlan::count; a 4011 is retried like any refusal
};

// Which shards of the count this process runs.
struct ShardRange {
  enum class Kind {
    kAll,   // every shard
    kSpan,  // shards a to b, both included
    kSlice,  // slice a of b equal slices (a from 0)
  };
  Kind kind = Kind::kAll;
  int a = 0;
  int b = 0;
};

struct ShardPlan {
  ShardCount mode = ShardCount::kNone;
  int count = 1;  // kFixed: the number of shards of the whole bot
  ShardRange range;
};

// The first and last shard (both included) of a range of count shards.
struct ShardSpan {
  int first = 0;
  int last = 0;
  int size() const { return last - first + 1; }
  bool operator==(const ShardSpan&) const = default;
};

// Slice a of b of count shards is shards a*count/b to (a+1)*count/b - 1, so
// that the slices cover every shard once and differ in size by one at most.
// Fails when the range is not a non-empty slice of the count, e.g. "shards
// 4-7 are not all among the 4 shards of the bot" or "slice 2/2 does not
// exist: slices are numbered from 0".
base::Result<ShardSpan> Resolve(const ShardRange& range, int count);

// "4-7", "2/3" or "all", for log lines.
std::string Describe(const ShardRange& range);

}  // namespace discord::gateway
