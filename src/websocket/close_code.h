// Close codes (RFC 6455 section 7.4): which ones a server may send, and the
// text of the error a received close becomes.
#pragma once

#include <string>
#include <string_view>

namespace websocket {

// The code read for a close frame that carries none.
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// 1000-1003, 1007-1013 and 3000-4999; anything else in a close frame is a
// protocol error.
bool IsAcceptedCloseCode(int code);

// "websocket: close <code>[ (<meaning>)][: <reason>]", e.g.
// "websocket: close 1000 (normal): bye" or "websocket: close 4004: auth".
std::string CloseErrorText(int code, std::string_view reason);

}  // namespace websocket
