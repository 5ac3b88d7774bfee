#include "bot/bot.h"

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
struct ChannelQueue {
  std::deque<std::string_view> replies;  // the fixed reply texts, static
  bool posting = false;
};
std::mutex queues_mu;
std::map<std::string, ChannelQueue, std::less<>> queues;  // only channels with replies in flight

}  // namespace

void messageHandler(discord::DiscordClient& client, const discord::MessageEvent& message) {
  std::optional<std::string_view> author;
  if (message.author) author = message.author->id;
  std::optional<std::string_view> reply = ChooseReply(author, message.content);
  if (!reply) return;
  {
    std::lock_guard lock(queues_mu);
    ChannelQueue& q = queues[message.channel_id];
    q.replies.push_back(*reply);
    if (q.posting) return;  // the channel's poster takes it
    q.posting = true;
  }
  for (;;) {
    std::string_view next;
    {
      std::lock_guard lock(queues_mu);
      auto it = queues.find(message.channel_id);
      if (it->second.replies.empty()) {
        queues.erase(it);
        return;
      }
      next = it->second.replies.front();
      it->second.replies.pop_front();
    }
    (void)client.PostMessage(message.channel_id, next);
  }
}

void Start() {
  botSession = discord::NewDiscordClient("Bot " + config::Token);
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
  return discord::StopGateway(*botSession, deadline);
}

}  // namespace bot
