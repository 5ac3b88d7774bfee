// Base64 in the standard alphabet with padding (RFC 4648, section 4), as
// HTTP's Basic credentials and the WebSocket key and accept value use it.
#pragma once

#include <string>
#include <string_view>

namespace text {

std::string Base64Encode(std::string_view bytes);

}  // namespace text
