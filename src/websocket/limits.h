// The size limit on incoming messages.
#pragma once

#include <cstddef>

namespace websocket {

// The largest message the client takes in: all fragments of a WebSocket
// message together, and a compressed message once more after inflation.
// Far above anything a real server sends (a large guild's state is a few
// MiB), far below the memory of a small machine, so that one huge frame or
// a small compressed bomb cannot exhaust it. A larger message fails the read
// with "websocket: message too big" after a close frame 1009. Clients that
// unpack messages further (the gateway's zlib messages) hold their output to
// the same limit.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;

}  // namespace websocket
