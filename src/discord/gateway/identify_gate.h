// IdentifyGate: Discord's limit on new sessions, kept for every shard of the
// process. Shards share buckets by shard index modulo max_concurrency, and
// each bucket takes at most one identify per kIdentifySpacing; resumes are
// not limited.
//
// A shard's opening that will identify reserves its turn before it dials
// (Reserve: the bucket's turns follow one another kIdentifySpacing apart,
// so shards that start together dial one after another instead of waiting
// with an open connection), and claims the identify itself just before it
// writes it (TryIdentify). The claim is what keeps the rule: it succeeds
// only once kIdentifySpacing has passed since the bucket's last identify,
// whoever reserved what, so an identify asked for by Discord (op 9), a
// slow dial or a turn given up cannot bring two identifies of a bucket
// closer than the spacing.
//
// Threads: any; one guard. Nothing here waits: callers sleep on their own
// clock and stop signal for the time they are told, so a stop ends their
// wait at once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "timeutil/clock.h"

namespace discord::gateway {

inline constexpr std::chrono::seconds kIdentifySpacing{5};

class IdentifyGate {
 public:
  // max_concurrency: Discord's session_start_limit.max_concurrency (below 1
  // counts as 1). The clock must outlive the gate.
  IdentifyGate(const timeutil::Clock& clock, int max_concurrency);

  int max_concurrency() const { return max_concurrency_; }

  // The time at which shard's opening may dial for an identify: the
  // bucket's next turn, now at the soonest. The turn after it comes
  // kIdentifySpacing later.
  timeutil::MonoTime Reserve(int shard);

  // Claims the identify for shard now, or says how long to wait first.
  // Zero: claimed, write the identify at once.
  std::chrono::nanoseconds TryIdentify(int shard);

  // An identify that was made without the gate (before it existed): it
  // counts for shard's bucket from now.
  void Note(int shard);

  // When every bucket may take an identify again: kIdentifySpacing after
  // the last identify of all; now at the soonest. A process that hands
  // the next identifies to another (the next of a fleet, started once this
  // one reports that it is ready) waits for it first.
  timeutil::MonoTime AllClearAt();

 private:
  struct Bucket {
    std::optional<timeutil::MonoTime> last_identify;
    std::optional<timeutil::MonoTime> next_turn;
  };
  Bucket& BucketOf(int shard);

  const timeutil::Clock& clock_;
  const int max_concurrency_;
  std::mutex mu_;                // guards buckets_
  std::vector<Bucket> buckets_;  // one per bucket
};

}  // namespace discord::gateway
