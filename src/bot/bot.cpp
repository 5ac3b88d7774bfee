#include "bot/bot.h"

namespace bot {

// The session's start-up arrives with the gateway client.
void Start() {}

}  // namespace bot
