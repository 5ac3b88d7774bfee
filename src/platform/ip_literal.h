// IP addresses written as text, read as the system's inet_pton reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The address's bytes in network order: 4 for IPv4 in dotted decimal
// ("192.0.2.1"), 16 for IPv6 ("2001:db8::1", "::ffff:192.0.2.1"). nullopt
// for anything else: names, zone ids ("fe80::1%eth0"), ports, brackets.
std::optional<std::vector<unsigned char>> ParseIpLiteral(const std::string& text);

}  // namespace platform
