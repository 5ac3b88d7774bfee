// Per-message compression (RFC 7692, "permessage-deflate") without context
// takeover: each compressed message is a raw DEFLATE stream on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "websocket/limits.h"

namespace websocket {

// Inflates one message's payload. The output grows as it is produced, never
// past max_size + 1 bytes. Fails with "invalid compressed data" for bad
// DEFLATE data, or "message too big" (ErrorCode::kTooBig) when the output
// would be longer than max_size.
base::Result<std::string> InflateMessage(std::string_view payload, size_t max_size = kMaxMessageBytes);

}  // namespace websocket
