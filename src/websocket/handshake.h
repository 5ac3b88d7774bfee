// The client side of the WebSocket opening handshake (RFC 6455 section 4):
// the upgrade request and the checks on the server's answer. Pure functions
// apart from the random key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/version.h"
#include "net/url.h"

namespace websocket {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The User-Agent of the upgrade request: the HTTP layer's default agent.
inline constexpr std::string_view kUserAgent = "replybot-http/" REPLYBOT_VERSION_SHORT;

// 16 bytes from the cryptographic random source, in Base64. Fails only if
// that source fails.
base::Result<std::string> NewKey();

// Base64 of SHA-1 of key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11".
std::string AcceptFor(std::string_view key);

// "GET <path?query> HTTP/1.1" with Host, User-Agent, Upgrade, Connection,
// Sec-WebSocket-Key, Sec-WebSocket-Version: 13 and the extra headers. No
// extension, subprotocol or cookie is offered. The extra headers must have
// passed net::CheckHeaderField (Conn::Dial checks them before dialing).
std::string BuildUpgradeRequest(const net::Url& url, std::string_view key, const Headers& extra);

struct Upgrade {
  bool compression = false;  // per-message deflate without context takeover
};

// Checks a complete response head (through the blank line). Fails with
// "websocket: bad handshake" unless the status is 101 with "Upgrade:
// websocket", "Connection: upgrade" and the right Sec-WebSocket-Accept, and
// with "websocket: invalid compression negotiation" for permessage-deflate
// without both server_no_context_takeover and client_no_context_takeover.
base::Result<Upgrade> CheckUpgradeResponse(std::string_view head, std::string_view key);

}  // namespace websocket
