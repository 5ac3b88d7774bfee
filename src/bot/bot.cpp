#include "bot/bot.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bot/reply.h"
#include "config/config.h"
#include "discord/gateway/gateway.h"
#include "logging/logger.h"

namespace bot {
namespace {

// The bot's one client, made by Start.
std::shared_ptr<discord::DiscordClient> botSession;

// Replies waiting per channel. Posts into one channel go out one at a time
// anyway (they share its rate-limit bucket), so a handler whose channel
// already has a poster leaves its reply in the queue and returns at once,
// instead of holding a thread while it waits for the bucket; the poster
// posts the queue in order of arrival until it is empty. A flood into one
// channel then costs a queue entry per message, not a thread.
//
// A channel is in the map exactly while a poster works through its queue:
// the poster's call adds it and removes it, so the map holds only channels
// with replies in flight.
std::mutex queues_mu;
std::map<std::string, std::deque<std::string_view>, std::less<>> queues;  // guarded by queues_mu

// Queues reply (a static text) for its channel. True when the channel was
// idle and the caller is now its poster. Should memory run out, the reply
// is dropped like a failed post and nothing has changed.
bool Enqueue(const std::string& channel, std::string_view reply) {
  try {
    std::lock_guard lock(queues_mu);
    if (auto it = queues.find(channel); it != queues.end()) {
      it->second.push_back(reply);
      return false;
    }
    queues.emplace(channel, std::deque<std::string_view>{reply});
    return true;
  } catch (...) {
    return false;
  }
}

// For the channel's poster: the next reply, or none once the queue is
// empty, when the channel leaves the map and is idle again.
std::optional<std::string_view> TakeNext(const std::string& channel) {
  std::lock_guard lock(queues_mu);
  auto it = queues.find(channel);
  if (it->second.empty()) {
    queues.erase(it);
    return std::nullopt;
  }
  std::string_view next = it->second.front();
  it->second.pop_front();
  return next;
}

}  // namespace

void messageHandler(discord::DiscordClient& client, const discord::MessageEvent& message) {
  std::optional<std::string_view> author;
  if (message.author) author = message.author->id;
  std::optional<std::string_view> reply = ChooseReply(author, message.content);
  if (!reply || !Enqueue(message.channel_id, *reply)) return;
  while (std::optional<std::string_view> next = TakeNext(message.channel_id)) {
    try {
      (void)client.PostMessage(message.channel_id, *next);
    } catch (...) {
      // A post that throws is a failed post, ignored like the others: the
      // queue goes on, so the channel neither jams nor loses its replies.
    }
  }
}

std::optional<std::chrono::milliseconds> OpenTimeoutFromTestHook(const char* value) {
  constexpr int64_t kLongest = 45'000;
  if (value == nullptr || *value == '\0') return std::nullopt;
  int64_t ms = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    ms = ms * 10 + (*p - '0');
    if (ms > kLongest) return std::nullopt;
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void Start() {
  discord::gateway::SessionSettings gateway;
  if (std::optional<std::chrono::milliseconds> limit = OpenTimeoutFromTestHook(std::getenv(kOpenTimeoutTestHook))) {
    gateway.dial.limit = *limit;
    gateway.opening_read_limit = *limit;
  }
  botSession = discord::NewDiscordClient("Bot " + config::Token, gateway);
  // Registered before the opening, so that no message of the new
  // connection is missed.
  (void)botSession->OnMessageCreate(messageHandler);
  if (base::Status err = discord::ConnectGateway(*botSession); !err.ok()) logging::Fatal(err.error());
}

bool Stop() {
  if (!botSession) return true;
  // Idle, this takes milliseconds: the close frame, Discord's answer, and
  // the gateway's threads ending.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const bool gateway_ended = discord::StopGateway(*botSession, deadline);
  // No event arrives any more; replies being posted get the rest of the
  // time to reach Discord, and handler threads are not handed out again.
  const bool calls_ended = botSession->Threads().Stop(deadline);
  return gateway_ended && calls_ended;
}

}  // namespace bot
