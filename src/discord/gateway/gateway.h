// The gateway session: opening the connection (LookupGateway,
// ConnectGateway), handling every message Discord sends
// (HandleGatewayMessage), and the upkeep that keeps the session alive
// (RunGatewayReader, RunHeartbeatSender, CloseGateway, ReconnectGateway).
//
// Threads: ConnectGateway runs on the caller's thread (the main thread at
// start-up, later the thread that reconnects) and starts one heartbeat
// sender and one gateway reader per connection. Opening and closing exclude
// each other. All writes on a connection go through its write exclusion.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discord/gateway/clock.h"
#include "discord/gateway_envelope.h"
#include "websocket/conn.h"

namespace discord {

class DiscordClient;

// GET API base + "gateway"; the address from "url" with a "/" at its end.
// Errors: SendRequest's, or "json unmarshal: <decoder message>".
base::Result<std::string> LookupGateway(DiscordClient& client);

// Opens the gateway connection: lookup when needed, dial, Hello, identify
// or resume, the first event, then the heartbeat sender and the reader on
// threads of their own. Errors: "web socket already opened", the lookup's
// and the dial's errors, the read errors (e.g. "websocket: close 4004:
// ..."), "expecting Op 10, got Op %d instead", "error unmarshalling helloOp,
// %s", "error sending identify packet to gateway, %s, %s", "error sending
// gateway resume packet, %s, %s".
base::Status ConnectGateway(DiscordClient& client);

// Decodes one gateway message (binary messages are zlib streams) and acts
// on its op code. Returns the envelope, or the error that stopped it.
base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes);

// Writes the identify payload on the current connection.
base::Status SendIdentify(DiscordClient& client);

// Sets the current stop signal, sends a close frame with code, waits one
// second and closes the network connection; then raises the disconnected
// notification. Always succeeds.
base::Status CloseGateway(DiscordClient& client, int code);

// Calls ConnectGateway until it succeeds or finds a connection open, waiting
// 1, 2, 4 ... 512, then 600 seconds between attempts. Returns at once when
// ReconnectOnError is off.
void ReconnectGateway(DiscordClient& client);

// The upkeep of one connection; each runs on a thread of its own.
void RunGatewayReader(DiscordClient& client, std::shared_ptr<websocket::Conn> conn,
                      std::shared_ptr<gateway::StopSignal> stop);
void RunHeartbeatSender(DiscordClient& client, std::shared_ptr<websocket::Conn> conn,
                        std::shared_ptr<gateway::StopSignal> stop, int64_t interval_ms);

}  // namespace discord
