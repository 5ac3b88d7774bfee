// The gateway as the rest of the program uses it: the lookup of its
// address, opening the sessions at start-up (ConnectGateway), handling one
// message (HandleGatewayMessage) and stopping the sessions (StopGateway).
// Everything in between (the reader, the heartbeat sender, closing and
// reconnecting with back-off, more shards when Discord asks for them) is
// the sessions' own business, on their own threads: session.h, shards.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "discord/gateway/shards.h"
#include "discord/gateway_envelope.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord {

class DiscordClient;

// GET API base + "gateway"; the address from "url" with a "/" at its end.
// Errors: SendRequest's, or "json unmarshal: <decoder message>".
base::Result<std::string> LookupGateway(DiscordClient& client);

// GET API base + "gateway/bot" (with the bot's authorization): the address,
// with a "/" at its end, the recommended number of shards and
// session_start_limit.max_concurrency. Errors: SendRequest's, or "json
// unmarshal: <decoder message>".
base::Result<gateway::GatewayBot> LookupGatewayBot(DiscordClient& client);

// Opens the client's gateway sessions on the calling thread: for each shard
// of the process, lookup when needed, dial, Hello, identify or resume, the
// first event; then the sessions keep themselves on their own threads.
// Returns once every shard is online. Fails with the errors of
// gateway::ShardSet::Open and gateway::Session::Open, e.g. "web socket
// already opened" (ErrorCode::kAlreadyOpen), "websocket: close 4004: ...",
// "gateway sent no Hello within 45s", and ErrorCode::kStopping once the
// client stops.
base::Status ConnectGateway(DiscordClient& client);

// Decodes one gateway message (binary messages are zlib streams) and acts
// on its op code as the first shard, answering on the connection it
// serves, if any. Returns the
// envelope, or the error that stopped it (ErrorCode::kTooBig for a zlib
// message that inflates beyond websocket::kMaxMessageBytes).
base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes);

// Stops the gateway for good: no reconnection from now on, an opening in
// progress is cut short, every shard's connection is closed with 1000 (the
// bot shows offline at once), waiting for Discord's answers up to one
// second, side by side, and every gateway thread is joined. Returns whether
// all of it was done by the deadline.
bool StopGateway(DiscordClient& client, timeutil::MonoTime deadline);

}  // namespace discord
