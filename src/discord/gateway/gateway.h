// The gateway session: opening the connection (LookupGateway,
// ConnectGateway), handling every message Discord sends
// (HandleGatewayMessage), the upkeep that keeps the session alive
// (RunGatewayReader, RunHeartbeatSender, CloseGateway, ReconnectGateway),
// and stopping it (StopGateway).
//
// Threads: ConnectGateway runs on the caller's thread (the main thread at
// start-up, later the thread that reconnects) and starts one heartbeat
// sender and one gateway reader per connection. Who owns the current
// connection, which thread may replace it and how a thread learns that its
// connection is stale: gateway_state.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discord/gateway/gateway_state.h"
#include "discord/gateway_envelope.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord {

class DiscordClient;

// GET API base + "gateway"; the address from "url" with a "/" at its end.
// Errors: SendRequest's, or "json unmarshal: <decoder message>".
base::Result<std::string> LookupGateway(DiscordClient& client);

// Opens the gateway connection: lookup when needed, dial, Hello, identify
// or resume, the first event, then the heartbeat sender and the reader on
// threads of their own. Errors: "web socket already opened"
// (ErrorCode::kAlreadyOpen), the lookup's and the dial's errors, the read
// errors (e.g. "websocket: close 4004: ..."), "gateway sent no Hello within
// 45s", "gateway sent no event within 45s of the identify" (or "resume"),
// "expecting Op 10, got Op %d instead", "error unmarshalling helloOp, %s",
// "error sending identify packet to gateway, %s, %s", "error sending gateway
// resume packet, %s, %s", and ErrorCode::kStopping once the client stops.
base::Status ConnectGateway(DiscordClient& client);

// Decodes one gateway message (binary messages are zlib streams) and acts
// on its op code, answering on the client's current connection. Returns the
// envelope, or the error that stopped it (ErrorCode::kTooBig for a zlib
// message that inflates beyond websocket::kMaxMessageBytes).
base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes);
// The same for a message read from link's connection, answering on it.
base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, const gateway::Link& link,
                                                   websocket::MessageKind kind, std::string_view bytes);

// Writes the identify payload on the current connection.
base::Status SendIdentify(DiscordClient& client);

// Retires the current connection: sets its stop signal, sends a close
// frame with code, waits one second and closes the network connection;
// then raises the disconnected notification. Always succeeds.
base::Status CloseGateway(DiscordClient& client, int code);

// Calls ConnectGateway until it succeeds or finds a connection open, waiting
// 1, 2, 4 ... 512, then 600 seconds between attempts. Returns at once when
// ReconnectOnError is off, and as soon as the client stops.
void ReconnectGateway(DiscordClient& client);

// The upkeep of one connection; each runs on a thread of its own and ends
// quietly once its connection is stale.
void RunGatewayReader(DiscordClient& client, gateway::Link link);
void RunHeartbeatSender(DiscordClient& client, gateway::Link link, int64_t interval_ms);

// Stops the gateway for good: no reconnection from now on, an opening in
// progress is cut short, the current connection is closed with 1000 (the
// bot shows offline at once), waiting for Discord's answer up to one
// second, and every gateway thread is joined. Returns whether all of it was
// done by the deadline.
bool StopGateway(DiscordClient& client, timeutil::MonoTime deadline);

}  // namespace discord
