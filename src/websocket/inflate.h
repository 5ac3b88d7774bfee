// Per-message compression (RFC 7692, "permessage-deflate") without context
// takeover: each compressed message is a raw DEFLATE stream on its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace websocket {

// Inflates one message's payload. The output grows as it is produced.
// Fails with "invalid compressed data" for bad DEFLATE data.
base::Result<std::string> InflateMessage(std::string_view payload);

}  // namespace websocket
