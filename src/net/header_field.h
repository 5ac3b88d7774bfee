// The check on a request header field before a client sends it. A CR or LF
// in a value would end the field early and let the rest travel as fields of
// its own (header injection); a NUL would cut the value short wherever it is
// handled as a C string. Both HTTP clients of the program, the REST requests
// and the WebSocket upgrade, run every field they send through this check
// before they send anything.
#pragma once

#include <string_view>

#include "base/error.h"

namespace net {

// Succeeds when name is an HTTP token (RFC 9110 section 5.6.2: letters,
// digits and !#$%&'*+-.^_`|~, at least one) and value holds no CR, LF or
// NUL byte. Fails with
//   net/http: invalid header field name "<name>"
//   net/http: invalid header field value for "<name>"
// The value never appears in the text: it may be a secret such as a token.
base::Status CheckHeaderField(std::string_view name, std::string_view value);

}  // namespace net
