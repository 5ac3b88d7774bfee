// The gateway's health as a watchdog outside the client sees it: is the
// session alive, or on its way back? The service manager's watchdog
// (main.cpp) sends its keep-alive only while the answer is yes.
//
// Healthy means one of
// - open: the connection whose opening completed last is still the current
//   one, and Discord acknowledged a heartbeat within the last
//   kAckIntervals heartbeat intervals (the Hello counts, as for the
//   heartbeat sender); or
// - reconnecting on schedule: no opened connection is current, and the
//   reconnection's latest attempt began, or its next one is due, less than
//   kAttemptAllowance ago.
// Anything else is unhealthy: nothing opened yet, acknowledgements missing
// for longer (a silent gateway, a heartbeat sender that no longer beats), a
// connection lost with nothing reconnecting, an attempt that overran. So is
// the second between a loss and the reconnection's first attempt, while the
// lost connection is being closed; a watchdog that looks many times per
// period does not act on one such look.
//
// kAckIntervals is below the heartbeat sender's own limit (more than five
// intervals without an acknowledgement, seen at its next beat), so a silent
// gateway shows as unhealthy about three intervals before the sender gives
// the connection up and the reconnection makes the gateway healthy again.
// A watchdog period must therefore outlast that span (three intervals and
// the one-second close) to leave the gateway's own recovery its chance.
//
// Threads: the session keeps what the rule reads (Session::Health); the
// query may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "timeutil/clock.h"

namespace discord {

class DiscordClient;

namespace gateway {

inline constexpr int kAckIntervals = 3;
// One reconnection attempt (ConnectGateway) is bounded by its parts: the
// gateway lookup (a REST request of at most 20 s, sent up to four times on
// 502 answers), the dial (45 s), then the Hello and the first event (45 s
// each), 215 s in all. The allowance leaves room above that.
inline constexpr std::chrono::minutes kAttemptAllowance{5};

// What the health rule looks at.
struct HealthFacts {
  // A connection's opening has completed and it is still served.
  bool open = false;
  std::chrono::milliseconds interval{0};
  timeutil::MonoTime last_ack{};
  std::optional<timeutil::MonoTime> next_attempt;
};

// The rule above, at the moment now. A pure function.
bool IsHealthy(const HealthFacts& facts, timeutil::MonoTime now);

}  // namespace gateway

// The rule over the client's state, now on the gateway's clock.
bool GatewayHealthy(const DiscordClient& client);

}  // namespace discord
