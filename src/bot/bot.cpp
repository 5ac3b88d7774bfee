#include "bot/bot.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bot/reply.h"
#include "bot/shard_settings.h"
#include "config/config.h"
#include "discord/gateway/gateway.h"
#include "discord/gateway/health.h"
#include "logging/logger.h"

namespace bot {
namespace {

// The bot's one client, made by Start.
std::shared_ptr<discord::DiscordClient> botSession;

// Replies waiting per channel. Posts into one channel go out one after
// another, in order of arrival: a handler whose channel already has a
// post on its way leaves its reply in the queue and returns at once; each
// post, as it ends (whatever its outcome), sends the next. Nothing holds a
// thread while a post waits for its bucket or its answer, so a flood into
// one channel costs a queue entry per message.
//
// A channel is in the map exactly while its replies are being posted: the
// first reply adds it, the end of the last removes it.
std::mutex queues_mu;
std::condition_variable queues_empty;  // signalled when the map becomes empty
std::map<std::string, std::deque<std::string_view>, std::less<>> queues;  // guarded by queues_mu

// Queues reply (a static text) for its channel. True when the channel was
// idle and the caller is to send it. Should memory run out, the reply is
// dropped like a failed post and nothing has changed.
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

// The channel's next reply to post, or none once its queue is empty, when
// the channel leaves the map and is idle again.
std::optional<std::string_view> TakeNext(const std::string& channel) {
  std::lock_guard lock(queues_mu);
  auto it = queues.find(channel);
  if (it->second.empty()) {
    queues.erase(it);
    if (queues.empty()) queues_empty.notify_all();
    return std::nullopt;
  }
  std::string_view next = it->second.front();
  it->second.pop_front();
  return next;
}

// Posts the channel's next reply; its end posts the one after. A post that
// ends before PostMessageAsync returns (it failed at once) goes on in this
// loop rather than deeper in the stack. The client lives for the process,
// so the callbacks may hold it by reference.
void PostNext(discord::DiscordClient& client, const std::string& channel) {
  while (std::optional<std::string_view> next = TakeNext(channel)) {
    // 1 once the call below has returned, 2 once the post has ended: the
    // second of the two goes on with the queue.
    auto turn = std::make_shared<std::atomic<int>>(0);
    try {
      client.Rest().PostMessageAsync(channel, *next,
                                     [&client, channel, turn](const base::Result<discord::MessageEvent>&) {
                                       if (turn->exchange(2) == 1) PostNext(client, channel);
                                     });
    } catch (...) {
      // A post that throws is a failed post, ignored like the others: the
      // queue goes on, so the channel neither jams nor loses its replies.
      continue;
    }
    if (turn->exchange(1) == 0) return;  // the post is on its way
  }
}

}  // namespace

void messageHandler(discord::DiscordClient& client, const discord::MessageEvent& message) {
  std::optional<std::string_view> author;
  if (message.author) author = message.author->id;
  std::optional<std::string_view> reply = ChooseReply(author, message.content);
  if (!reply || !Enqueue(message.channel_id, *reply)) return;
  PostNext(client, message.channel_id);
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
  botSession = discord::NewDiscordClient("Bot " + config::Token, gateway, nullptr, Shards);
  // Registered before the opening, so that no message of the new
  // connection is missed. It never blocks (it picks a reply and queues it
  // for its channel), so it runs on the gateway reader, in the order of the
  // messages: replies into one channel keep that order.
  (void)botSession->OnMessageCreate(messageHandler, discord::Delivery::kSync);
  if (base::Status err = discord::ConnectGateway(*botSession); !err.ok()) logging::Fatal(err.error());
}

bool Healthy() {
  return botSession && discord::GatewayHealthy(*botSession) && std::as_const(*botSession).Rest().Healthy();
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
  std::unique_lock lock(queues_mu);
  const bool posts_ended = queues_empty.wait_until(lock, deadline, [] { return queues.empty(); });
  return gateway_ended && calls_ended && posts_ended;
}

}  // namespace bot
