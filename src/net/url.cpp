/*
 * Splits an absolute URL into its parts and puts the parts together again for requests. ParseUrl
 * works through views of the text: it takes the scheme, drops the fragment, cuts the authority off
 * at the first "/" or "?", and then divides authority and tail further. Only user and password are
 * percent-decoded; path and query stay as written, so RequestTarget can join them without encoding
 * anything.
 */
#include "net/url.h"

#include <cctype>

#include "text/ascii.h"

namespace net {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "a%4" has size 3 and its "%" at 1, so 1 + 2 >= 3
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, which is "/".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string Url::RequestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) {
    t.push_back('?');
    t += query;
  }
  return t;
}

std::string Url::HostPort() const {
  // The brackets that ParseUrl took off go back on, since without them the port's colon could not
  // be told from the address's own.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::PortOr(std::string_view default_port) const {
  return port.empty() ? std::string(default_port) : port;
}

base::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Error("parse " + std::string(text) + ": " + std::string(why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  Url u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon))) return fail("missing protocol scheme");
  u.scheme = ::text::ToAsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("missing authority");
  rest.remove_prefix(2);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last "@" ends the user info, so "a@b@host" has the user "a@b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon divides, so a password may hold colons itself. "u:@host" sets an empty
    // password, while "u@host" leaves it unset.
    size_t c = info.find(':');
    auto user = PercentDecode(info.substr(0, c));
    if (!user) return fail("invalid userinfo");
    u.user = *user;
    if (c != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(c + 1));
      if (!pass) return fail("invalid userinfo");
      u.password = *pass;
    }
  }
  std::string_view port;
  // A bracketed host is read up to "]" first, so the colons of an IPv6 literal are not taken for
  // the port's.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port \":" + std::string(port) + "\" after host");
  }
  u.port = std::string(port);
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  // "/a?" and "/a" both have an empty query; has_query keeps them apart. A later "?" belongs to
  // the query.
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(tail.substr(q + 1));
  }
  return u;
}

}  // namespace net
