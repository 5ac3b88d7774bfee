// A small absolute-URL parser: scheme://[user[:password]@]host[:port][/path][?query][#fragment].
// Only what the HTTP and WebSocket clients need; hosts are kept as written
// (IPv6 literals without their brackets), the scheme lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

struct Url {
  std::string scheme;     // lower case, e.g. "wss"
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
  std::string host;       // no brackets around an IPv6 literal
  std::string port;       // as written; empty when the URL names none
  std::string path;       // begins with "/" when present, may be empty
  std::string query;      // without the "?"
  bool has_query = false;

  // Path and query as a request target: "/" when the path is empty.
  std::string RequestTarget() const;
  // host[:port] as written in a Host header ("[::1]:443" for IPv6).
  std::string HostPort() const;
  // The port, or the default one given when the URL names none.
  std::string PortOr(std::string_view default_port) const;
};

// Fails with "parse <text>: <reason>" for texts that are not absolute URLs.
base::Result<Url> ParseUrl(std::string_view text);

}  // namespace net
