/*
 * Decides which address to try next and when, leaving the connecting to the caller. The caller
 * asks Due until it gives nothing, reports each failed attempt with Failed, and can sleep until
 * NextStart.
 */
#include "platform/connect_attempts.h"

#include <algorithm>

namespace platform {

std::vector<size_t> InterleaveFamilies(const std::vector<int>& families) {
  // One queue of indexes per family, in order of first appearance.
  std::vector<int> order;
  std::vector<std::vector<size_t>> queues;
  for (size_t i = 0; i < families.size(); ++i) {
    auto it = std::find(order.begin(), order.end(), families[i]);
    if (it == order.end()) {
      order.push_back(families[i]);
      queues.emplace_back();
      it = order.end() - 1;
    }
    queues[static_cast<size_t>(it - order.begin())].push_back(i);
  }
  std::vector<size_t> out;
  out.reserve(families.size());
  // Each round takes one index from every queue that still has one: families {A, A, B} make the
  // queues {0, 1} and {2}, and the order 0, 2, 1.
  for (size_t round = 0; out.size() < families.size(); ++round) {
    for (const auto& q : queues) {
      if (round < q.size()) out.push_back(q[round]);
    }
  }
  return out;
}

AttemptPacer::AttemptPacer(size_t count, Clock::duration delay) : count_(count), delay_(delay) {}

std::optional<size_t> AttemptPacer::Due(Clock::time_point now) {
  if (started_ == count_) return std::nullopt;
  if (running_ > 0 && now < last_start_ + delay_) return std::nullopt;
  last_start_ = now;
  ++running_;
  return started_++;
}

void AttemptPacer::Failed() {
  if (running_ > 0) --running_;
}

std::optional<AttemptPacer::Clock::time_point> AttemptPacer::NextStart() const {
  if (started_ == count_) return std::nullopt;
  // With nothing running the next attempt is due already, so a time in the past is returned.
  return running_ == 0 ? last_start_ : last_start_ + delay_;
}

}  // namespace platform
