// The bot: its identity, its reply rules and the start of its session.
#pragma once

namespace bot {

// Brings the bot online. Returns once the gateway connection is open;
// when that fails it ends the process through the fatal log call.
void Start();

}  // namespace bot
