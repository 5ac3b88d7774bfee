#include "discord/gateway/health.h"

#include "discord/client.h"

namespace discord {
namespace gateway {

void HealthRecord::Opened(uint64_t generation, std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  s_.opened_generation = generation;
  s_.interval = interval;
}

void HealthRecord::NextAttempt(timeutil::MonoTime at) {
  std::lock_guard lock(mu_);
  s_.next_attempt = at;
}

HealthRecord::Snapshot HealthRecord::Read() const {
  std::lock_guard lock(mu_);
  return s_;
}

bool IsHealthy(const HealthFacts& facts, timeutil::MonoTime now) {
  if (facts.open) return now - facts.last_ack <= kAckIntervals * facts.interval;
  return facts.next_attempt.has_value() && now - *facts.next_attempt < kAttemptAllowance;
}

}  // namespace gateway

bool GatewayHealthy(const DiscordClient& client) {
  const gateway::GatewayState& g = client.Gateway;
  const gateway::HealthRecord::Snapshot s = g.health.Read();
  gateway::HealthFacts facts;
  const uint64_t current = g.Current().generation;
  facts.open = current != 0 && current == s.opened_generation;
  facts.interval = s.interval;
  facts.last_ack = client.LastAckMonotonic();
  facts.next_attempt = s.next_attempt;
  return gateway::IsHealthy(facts, g.clock->Now());
}

}  // namespace discord
