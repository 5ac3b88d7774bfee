// The gateway's op codes and the close codes the client sends.
#pragma once

#include <cstdint>

namespace discord::gateway {

enum GatewayOp : int64_t {
  kOpDispatch = 0,
  kOpHeartbeat = 1,
  kOpIdentify = 2,
  kOpResume = 6,
  kOpReconnect = 7,
  kOpInvalidSession = 9,
  kOpHello = 10,
  kOpHeartbeatAck = 11,
};

// A plain close: Discord ends the session (the bot shows offline at once).
inline constexpr int kCloseNormal = 1000;
// A close in order to resume: any code but 1000 and 1001 keeps the session,
// so that the next opening resumes and Discord replays the events of the
// gap. 1012 (service restart) is also what a reconnect request (op 7) is
// answered with.
inline constexpr int kCloseToResume = 1012;
// A message over the size limit.
inline constexpr int kCloseTooBig = 1009;
// Discord's refusal of a session that would carry too many guilds: the bot
// must open more shards.
inline constexpr int kCloseShardingRequired = 4011;

}  // namespace discord::gateway
