#include "discord/gateway/health.h"

namespace discord {
namespace gateway {

bool IsHealthy(const HealthFacts& facts, timeutil::MonoTime now) {
  // An interval of 40 s allows 120 s, inclusive.
  if (facts.open) return now - facts.last_ack <= kAckIntervals * facts.interval;
  // An attempt still ahead gives a negative difference and passes.
  return facts.next_attempt.has_value() && now - *facts.next_attempt < kAttemptAllowance;
}

}  // namespace gateway

}  // namespace discord
