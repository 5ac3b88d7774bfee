/*
 * Decides between a direct connection and a proxy from environment variables read through a lookup
 * function, so a caller can supply its own. ProxyFor picks the variable by the target's scheme,
 * lets the no-proxy list overrule it, and only then parses the proxy address. A malformed address
 * therefore causes no error for a host that is reached directly.
 */
#include "net/proxy_env.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/ip_literal.h"
#include "text/ascii.h"

namespace net {
namespace {

std::optional<std::string> FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
  if (auto v = env(upper); v && !v->empty()) return v;
  if (auto v = env(lower); v && !v->empty()) return v;
  return std::nullopt;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::vector<unsigned char>> ParseIp(const std::string& s) {
  // Bringing both families to 16 bytes lets addresses be compared with == and prefixes bit by bit.
  auto ip = platform::ParseIpLiteral(s);
  if (ip && ip->size() == 4) ip->insert(ip->begin(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  return ip;
}

// Expects ip in the 16-byte form of ParseIp and an entry that contains a slash.
bool InCidr(const std::vector<unsigned char>& ip, const std::string& entry) {
  size_t slash = entry.find('/');
  std::string addr = entry.substr(0, slash);
  auto net = ParseIp(addr);
  if (!net) return false;
  char* end = nullptr;
  long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
  bool v4 = addr.find(':') == std::string::npos;
  if (*end != '\0' || bits < 0 || bits > (v4 ? 32 : 128)) return false;
  if (v4) bits += 96;
  for (long i = 0; i < bits; ++i) {
    // Bits count from the top of each byte: i = 100 gives byte 12 and mask 0x08.
    int byte = static_cast<int>(i / 8), mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != ((*net)[byte] & mask)) return false;
  }
  return true;
}

bool NoProxyMatches(const std::string& list, std::string host, const std::string& port) {
  host = text::ToAsciiLower(host);
  auto ip = ParseIp(host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = text::ToAsciiLower(text::TrimAsciiSpace(std::string_view(list).substr(start, comma - start)));
    // After the last entry start goes past the list's size, which ends the loop; a trailing comma
    // gives one more, empty entry.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(*ip, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (!entry.empty() && entry[0] == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means host:port. An IPv6 address without brackets has at least two and
      // stays whole.
      size_t c = entry.find(':');
      ehost = entry.substr(0, c);
      eport = entry.substr(c + 1);
    }
    if (ehost.empty()) continue;
    // An address entry is compared as bytes, so different spellings of one IPv6 address match. It
    // is not tried as a name suffix.
    if (auto eip = ParseIp(ehost)) {
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return true;
      continue;
    }
    bool match_exact = true;
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    if (ehost[0] == '.') {
      match_exact = false;
    } else {
      // The added dot keeps matches on label borders: "example.com" becomes ".example.com", which
      // fits "api.example.com" but not "badexample.com". The host itself is compared without the
      // dot.
      ehost = "." + ehost;
    }
    bool suffix = host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (match_exact && host == ehost.substr(1))) && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Result<std::optional<Url>> ProxyFor(const Url& target, const EnvLookup& env) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  auto value = secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!value) return std::optional<Url>();
  if (auto no_proxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    // The scheme's default port is filled in so that an entry such as "example.com:443" also
    // matches an https target that names no port.
    std::string port = target.PortOr(secure ? "443" : "80");
    if (NoProxyMatches(*no_proxy, target.host, port)) return std::optional<Url>();
  }
  auto proxy = ParseUrl(*value);
  if (!proxy.ok() || proxy->host.empty()) {
    // A bare "host:port" is an HTTP proxy.
    auto retry = ParseUrl("http://" + *value);
    if (!retry.ok()) return base::Error("invalid proxy address " + *value + ": " + retry.error().text());
    proxy = std::move(retry);
  }
  return std::optional<Url>(std::move(proxy.value()));
}

}  // namespace net
