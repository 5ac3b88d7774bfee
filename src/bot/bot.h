// The bot: its identity, its reply rules and the start of its session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "discord/client.h"

namespace bot {

// Answers one created message by the reply rules (reply.h): at most one
// reply into the message's channel; the post's outcome is ignored. The call
// never waits for a post: replies into one channel are posted one after
// another in order of arrival, each sent as the one before it ends. A post
// that throws counts as a failed post; nothing is thrown out of this call.
void messageHandler(discord::DiscordClient& client, const discord::MessageEvent& message);

// Brings the bot online: makes the client from "Bot " + the token and the
// shards of the environment (shard_settings.h), registers messageHandler
// and opens the gateway connections. Returns once every shard of the
// process is online; when that fails it ends the process through the fatal
// log call (exit status 1).
void Start();

// Whether the session is healthy (discord/gateway/health.h): every shard
// open with heartbeats acknowledged, or reconnecting on schedule; and its
// REST requests are not stuck (rest::RestClient::Healthy). Safe on any
// thread once Start has returned.
bool Healthy();

// A test hook, not a setting: the whole-program tests shorten the
// gateway's opening limits (the dial's and each opening read's, 45 s) with
// the environment variable named here, so that a gateway that falls silent
// costs them seconds instead. Start reads it once. It can only shorten: a
// whole number of milliseconds from 1 to 45000, digits alone; anything else
// (absent, empty, a sign, a blank, a larger number) leaves the limits as
// they are.
inline constexpr const char kOpenTimeoutTestHook[] = "REPLYBOT_TEST_OPEN_TIMEOUT_MS";
std::optional<std::chrono::milliseconds> OpenTimeoutFromTestHook(const char* value);

// Ends the session cleanly, for a program asked to stop: every shard's
// connection is closed with 1000, so that Discord shows the bot offline at once, and
// nothing reconnects; replies already being posted get a short time to
// finish. Returns whether everything ended within that time.
bool Stop();

}  // namespace bot
