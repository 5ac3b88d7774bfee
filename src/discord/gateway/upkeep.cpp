// Keeping the session alive: the gateway reader, the heartbeat sender and
// reconnection with back-off.
#include <algorithm>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "discord/gateway/internal.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"

namespace discord {
namespace {

using gateway::Link;

// How the reader gives up a connection whose read failed. A close frame
// that Discord sent first is answered with 1000; when the read failed
// without one (the connection dropped, a protocol error, a message over the
// limit), the client closes in order to resume, with a code that keeps the
// session.
int CloseCodeAfterReadError(const base::Error& error) {
  return error.Is(base::ErrorCode::kPeerClosed) ? gateway::kCloseNormal : gateway::kCloseToResume;
}

// Gives up link's connection after a failure that this thread found, and
// reconnects when this thread was the one to retire it. announce writes the
// failure's line; a stale thread writes nothing.
void GiveUp(DiscordClient& client, const Link& link, int code, const std::function<void()>& announce) {
  if (!client.Gateway.IsCurrent(link)) return;  // quick way out; checked again under the exclusion
  if (gateway::CloseIfCurrent(client, link, code, announce)) {
    client.ClientLog(kLogInformational, "calling reconnect() now");
    ReconnectGateway(client);
  }
}

}  // namespace

void ReconnectGateway(DiscordClient& client) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  if (!g.ReconnectOnError.load()) return;
  std::chrono::seconds wait(1);
  for (;;) {
    client.ClientLog(kLogInformational, "trying to reconnect to gateway");
    g.health.NextAttempt(g.clock->Now());
    base::Status err = ConnectGateway(client);
    if (err.ok()) {
      client.ClientLog(kLogInformational, "successfully reconnected to gateway");
      return;
    }
    if (err.Is(base::ErrorCode::kAlreadyOpen)) {
      client.ClientLog(kLogInformational, "Websocket already exists, no need to reconnect");
      return;
    }
    if (g.shutdown().IsSet()) return;
    client.ClientLog(kLogError, "error reconnecting to gateway, %s", err.error());
    g.health.NextAttempt(g.clock->Now() + wait);
    if (g.clock->Sleep(wait, &g.shutdown())) return;
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(600));
  }
}

void RunGatewayReader(DiscordClient& client, Link link) {
  client.ClientLog(kLogInformational, "called");
  for (;;) {
    base::Result<websocket::Message> msg = link.conn->ReadMessage();
    if (!msg.ok()) {
      if (!client.Gateway.IsCurrent(link)) {
        client.ClientLog(kLogInformational, "connection closed or replaced, reader exiting");
        return;
      }
      GiveUp(client, link, CloseCodeAfterReadError(msg.error()), [&] {
        client.ClientLog(kLogWarning, "error reading from gateway %s websocket, %s", client.GatewayURL(),
                         msg.error());
      });
      return;
    }
    if (link.stop->IsSet()) {
      client.ClientLog(kLogInformational, "stop signal set, reader exiting");
      return;
    }
    base::Result<GatewayEnvelope> handled = HandleGatewayMessage(client, link, msg->kind, msg->data);
    if (!handled.ok() && handled.error().Is(base::ErrorCode::kTooBig)) {
      // A zlib message that inflates beyond the limit is refused like a
      // WebSocket message over it: close 1009, then give the connection up.
      (void)link.conn->WriteClose(gateway::kCloseTooBig);
      GiveUp(client, link, gateway::kCloseTooBig, [&] {
        client.ClientLog(kLogWarning, "error reading from gateway %s websocket, %s", client.GatewayURL(),
                         handled.error());
      });
      return;
    }
  }
}

void RunHeartbeatSender(DiscordClient& client, Link link, int64_t interval_ms) {
  client.ClientLog(kLogInformational, "called");
  const timeutil::Clock& clock = *client.Gateway.clock;
  const std::chrono::milliseconds interval(interval_ms);
  auto next = clock.Now();
  for (;;) {
    if (link.stop->IsSet()) return;
    const timeutil::MonoTime last_ack = client.LastAckMonotonic();
    const int64_t seq = client.LastSequence.load();
    client.ClientLog(kLogDebug, "sending gateway websocket heartbeat seq %d", seq);
    base::Status err = link.conn->WriteText(gateway::HeartbeatPayload(seq));
    const auto since = clock.Now() - last_ack;
    if (!err.ok() || since > 5 * interval) {
      if (!client.Gateway.IsCurrent(link)) {
        // The connection was given up meanwhile (the reader found the same
        // fault first, or it was replaced): nothing for this thread to do.
        client.ClientLog(kLogInformational, "connection closed or replaced, heartbeat sender exiting");
        return;
      }
      GiveUp(client, link, gateway::kCloseToResume, [&] {
        if (!err.ok()) {
          client.ClientLog(kLogError, "error sending heartbeat to gateway %s, %s", client.GatewayURL(), err.error());
        } else {
          client.ClientLog(kLogError, "haven't gotten a heartbeat ACK in %v, triggering a reconnection", since);
        }
      });
      return;
    }
    // A periodic tick: beats keep to their schedule, and ticks missed while
    // busy are dropped rather than sent in a burst.
    const auto now = clock.Now();
    do {
      next += interval;
    } while (next <= now);
    if (clock.Sleep(next - now, link.stop.get())) {
      client.ClientLog(kLogInformational, "stop signal set, heartbeat sender exiting");
      return;
    }
  }
}

}  // namespace discord
