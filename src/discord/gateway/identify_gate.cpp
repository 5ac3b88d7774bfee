#include "discord/gateway/identify_gate.h"

#include <algorithm>

namespace discord::gateway {

IdentifyGate::IdentifyGate(const timeutil::Clock& clock, int max_concurrency)
    : clock_(clock), max_concurrency_(std::max(1, max_concurrency)), buckets_(max_concurrency_) {}

IdentifyGate::Bucket& IdentifyGate::BucketOf(int shard) {
  return buckets_[static_cast<size_t>(std::max(0, shard)) % buckets_.size()];
}

timeutil::MonoTime IdentifyGate::Reserve(int shard) {
  const timeutil::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Bucket& b = BucketOf(shard);
  timeutil::MonoTime turn = now;
  if (b.next_turn) turn = std::max(turn, *b.next_turn);
  if (b.last_identify) turn = std::max(turn, *b.last_identify + kIdentifySpacing);
  b.next_turn = turn + kIdentifySpacing;
  return turn;
}

std::chrono::nanoseconds IdentifyGate::TryIdentify(int shard) {
  const timeutil::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Bucket& b = BucketOf(shard);
  if (b.last_identify) {
    const timeutil::MonoTime allowed = *b.last_identify + kIdentifySpacing;
    if (now < allowed) return allowed - now;
  }
  b.last_identify = now;
  return std::chrono::nanoseconds::zero();
}

void IdentifyGate::Note(int shard) {
  const timeutil::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  Bucket& b = BucketOf(shard);
  b.last_identify = now;
  if (!b.next_turn || *b.next_turn < now + kIdentifySpacing) b.next_turn = now + kIdentifySpacing;
}

timeutil::MonoTime IdentifyGate::AllClearAt() {
  const timeutil::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  timeutil::MonoTime clear = now;
  for (const Bucket& b : buckets_) {
    if (b.last_identify) clear = std::max(clear, *b.last_identify + kIdentifySpacing);
  }
  return clear;
}

}  // namespace discord::gateway
