#include "bot/bot.h"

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

}  // namespace

void messageHandler(discord::DiscordClient& client, const discord::MessageEvent& message) {
  std::optional<std::string_view> author;
  if (message.author) author = message.author->id;
  std::optional<std::string_view> reply = ChooseReply(author, message.content);
  if (!reply) return;
  (void)client.PostMessage(message.channel_id, *reply);
}

void Start() {
  botSession = discord::NewDiscordClient("Bot " + config::Token);
  // Registered before the opening, so that no message of the new
  // connection is missed.
  (void)botSession->OnMessageCreate(messageHandler);
  if (base::Status err = discord::ConnectGateway(*botSession)) logging::Fatal(*err);
}

}  // namespace bot
