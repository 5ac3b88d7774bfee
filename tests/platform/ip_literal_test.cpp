#include "platform/ip_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<unsigned char>;

// The same table on every system: the proxy settings, the TLS name check and
// the SOCKS request read addresses through this one call.
TEST(ParseIpLiteral, ReadsAddressesAndNothingElse) {
  const Bytes v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  } cases[] = {
      {"127.0.0.1", Bytes{127, 0, 0, 1}},
      {"255.255.255.255", Bytes{255, 255, 255, 255}},
      {"::1", v6_loopback},
      {"0:0:0:0:0:0:0:1", v6_loopback},
      {"2001:db8::ff00:42:8329", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0, 0x42, 0x83, 0x29}},
      {"::ffff:192.0.2.1", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},  // IPv4 in IPv6
      {"discord.com", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},  // getaddrinfo would take this short form; an address literal is all four parts
      {"127.1", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},  // a zone id names an interface, not an address
      {"1::2::3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIpLiteral(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace platform
