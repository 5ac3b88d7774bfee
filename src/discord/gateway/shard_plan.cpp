/*
 * Turns a configured shard range and the bot's shard count into concrete first and last shard
 * numbers, or into an error that quotes the range through Describe.
 */
#include "discord/gateway/shard_plan.h"

namespace discord::gateway {

base::Result<ShardSpan> Resolve(const ShardRange& range, int count) {
  if (count < 1) return base::Error("a bot has at least one shard, not " + std::to_string(count));
  const std::string of = " of the " + std::to_string(count) + " shard" + (count == 1 ? "" : "s") + " of the bot";
  switch (range.kind) {
    case ShardRange::Kind::kAll:
      return ShardSpan{0, count - 1};
    case ShardRange::Kind::kSpan:
      if (range.a < 0 || range.b < range.a) {
        return base::Error("shards " + Describe(range) + " are no range: the first comes after the last");
      }
      // Testing b is enough: a is at most b by now.
      if (range.b >= count) {
        return base::Error("shards " + Describe(range) + " are not all among the " + std::to_string(count) +
                           " shard" + (count == 1 ? "" : "s") + " of the bot (numbered from 0)");
      }
      return ShardSpan{range.a, range.b};
    case ShardRange::Kind::kSlice: {
      if (range.b < 1 || range.a < 0 || range.a >= range.b) {
        return base::Error("slice " + Describe(range) + " does not exist: slices are numbered from 0");
      }
      // With more slices than shards some slice comes out empty: 0/3 of 2 shards would give first
      // 0, last -1.
      if (range.b > count) {
        return base::Error("slice " + Describe(range) + " would hold no shard: " + std::to_string(range.b) +
                           " slices" + of);
      }
      // Widened to 64 bits so that the products below cannot overflow int.
      const int64_t n = count;
      const int first = static_cast<int>(range.a * n / range.b);
      // Ends just before slice a+1 starts: 10 shards in 3 slices give 0-2, 3-5 and 6-9.
      const int last = static_cast<int>((range.a + 1) * n / range.b) - 1;
      return ShardSpan{first, last};
    }
  }
  return base::Error("unknown shard range");
}

std::string Describe(const ShardRange& range) {
  switch (range.kind) {
    case ShardRange::Kind::kAll:
      return "all";
    case ShardRange::Kind::kSpan:
      return std::to_string(range.a) + "-" + std::to_string(range.b);
    case ShardRange::Kind::kSlice:
      return std::to_string(range.a) + "/" + std::to_string(range.b);
  }
  // Reached only by a kind outside the enumerators.
  return "?";
}

}  // namespace discord::gateway
