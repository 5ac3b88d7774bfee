// The head of an HTTP/1.1 response: status line and header fields, as
// answered by proxies to CONNECT and by servers to the WebSocket upgrade.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

struct ResponseHead {
  int status = 0;
  std::string reason;  // the text after the status code, e.g. "Forbidden"
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed

  // The first field of that name (names compare ignoring case).
  std::optional<std::string> Header(std::string_view name) const;
};

// The length of the head up to and including the blank line ending it, or
// nullopt while that line has not arrived.
std::optional<size_t> FindHeadEnd(std::string_view bytes);

// Parses a complete head. Fails with "malformed HTTP response" and the line.
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

}  // namespace net
