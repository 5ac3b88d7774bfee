/*
 * Judges a snapshot of the session against the time taken with it, not a second clock reading.
 */
#include "discord/gateway/health.h"

#include "discord/client.h"

namespace discord {
namespace gateway {

bool IsHealthy(const HealthFacts& facts, timeutil::MonoTime now) {
  // An interval of 40 s allows 120 s, inclusive.
  if (facts.open) return now - facts.last_ack <= kAckIntervals * facts.interval;
  // An attempt still ahead gives a negative difference and passes.
  return facts.next_attempt.has_value() && now - *facts.next_attempt < kAttemptAllowance;
}

}  // namespace gateway

bool GatewayHealthy(const DiscordClient& client) {
  const gateway::SessionHealth h = client.GatewayHealth();
  gateway::HealthFacts facts;
  facts.open = h.online;
  facts.interval = h.heartbeat_interval;
  facts.last_ack = h.last_ack;
  facts.next_attempt = h.next_attempt;
  return gateway::IsHealthy(facts, h.now);
}

}  // namespace discord
