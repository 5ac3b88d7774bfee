#include "bot/shard_settings.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text/quote.h"

namespace bot {

discord::gateway::ShardPlan Shards;

namespace {

using discord::gateway::ShardCount;
using discord::gateway::ShardPlan;
using discord::gateway::ShardRange;

// A whole number of digits alone, at most `most`.
std::optional<int> Number(std::string_view s, int most) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

std::optional<ShardRange> ParseRange(std::string_view s) {
  for (char sep : {'-', '/'}) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) continue;
    std::optional<int> a = Number(s.substr(0, at), kMostShards);
    std::optional<int> b = Number(s.substr(at + 1), kMostShards);
    if (!a || !b) return std::nullopt;
    return ShardRange{sep == '-' ? ShardRange::Kind::kSpan : ShardRange::Kind::kSlice, *a, *b};
  }
  if (std::optional<int> one = Number(s, kMostShards)) return ShardRange{ShardRange::Kind::kSpan, *one, *one};
  return std::nullopt;
}

}  // namespace

base::Result<ShardPlan> ShardPlanFrom(const char* shards, const char* range) {
  const std::string_view count_text = shards != nullptr ? shards : "";
  const std::string_view range_text = range != nullptr ? range : "";
  const std::string shards_name = kShardsVariable;
  const std::string range_name = kShardRangeVariable;

  ShardPlan plan;
  if (count_text.empty()) {
    plan.mode = ShardCount::kNone;
  } else if (count_text == "auto") {
    plan.mode = ShardCount::kAuto;
  } else if (std::optional<int> n = Number(count_text, kMostShards); n && *n >= 1) {
    plan.mode = ShardCount::kFixed;
    plan.count = *n;
  } else {
    return base::Error(shards_name + ": " + text::Quote(count_text) +
                       " is neither \"auto\" nor a number of shards from 1 to " + std::to_string(kMostShards));
  }

  if (range_text.empty()) return plan;
  if (plan.mode != ShardCount::kFixed) {
    return base::Error(range_name + " needs " + shards_name + " set to the number of shards of the whole bot");
  }
  std::optional<ShardRange> parsed = ParseRange(range_text);
  if (!parsed) {
    return base::Error(range_name + ": " + text::Quote(range_text) +
                       " is neither \"A-B\" (first and last shard) nor \"I/P\" (slice I of P)");
  }
  if (base::Result<discord::gateway::ShardSpan> span = Resolve(*parsed, plan.count); !span.ok()) {
    return base::Error(range_name + ": " + span.error().text());
  }
  plan.range = *parsed;
  return plan;
}

base::Status ReadShardSettings() {
  base::Result<ShardPlan> plan = ShardPlanFrom(std::getenv(kShardsVariable), std::getenv(kShardRangeVariable));
  if (!plan.ok()) return plan.error();
  Shards = *plan;
  return base::OkStatus();
}

}  // namespace bot
