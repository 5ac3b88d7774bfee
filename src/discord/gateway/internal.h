// Pieces the gateway's own files share; not for use outside the gateway.
#pragma once

#include <functional>

#include "base/error.h"
#include "discord/gateway/gateway_state.h"

namespace discord {

class DiscordClient;

namespace gateway {

// Closes link's connection as CloseGateway does, but only when it is still
// the current one: the check and the close happen under the open/close
// exclusion. announce, when given, runs just before the close (under the
// exclusion too), so that a stale thread writes no line. Returns whether
// this call retired the connection; only then may the caller reconnect.
bool CloseIfCurrent(DiscordClient& client, const Link& link, int code, const std::function<void()>& announce);

// Writes the identify payload on link's connection.
base::Status SendIdentifyOn(DiscordClient& client, const Link& link);

}  // namespace gateway
}  // namespace discord
