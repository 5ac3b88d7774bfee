/*
 * Runs the opening exchange with a proxy over a connected socket that it borrows and does not
 * close. HttpConnectTunnel sends one request and reads one answer head; Socks5Tunnel goes through
 * greeting, optional login and connect request, reading each reply before it sends the next
 * message. Both stop reading at the end of the proxy's last reply, so the next byte in the socket
 * belongs to the target. A failure can leave the exchange half done, so the socket should not be
 * used for another attempt.
 */
#include "net/proxy_tunnel.h"

#include <string_view>

#include "net/http_head.h"
#include "net/stream.h"
#include "platform/ip_literal.h"
#include "text/base64.h"

namespace net {
namespace {

// Longest CONNECT answer head accepted; proxies send a few hundred bytes.
constexpr size_t kMaxHeadSize = 16 * 1024;

// Brackets keep an IPv6 address apart from the port: "::1" and "443" give "[::1]:443". The host
// must come without brackets, or it would get a second pair.
std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Reads exactly n bytes; "unexpected EOF" when the proxy ends early.
base::Status ReadFull(platform::Socket& sock, unsigned char* buf, size_t n, platform::Deadline deadline) {
  // A read may return fewer bytes than asked for, so the loop moves buf forward until n is used
  // up.
  while (n > 0) {
    auto r = ReadSome(sock, reinterpret_cast<char*>(buf), n, deadline);
    if (!r.ok()) return r.error();
    if (*r == 0) return base::Error("unexpected EOF");
    buf += *r;
    n -= *r;
  }
  return base::OkStatus();
}

std::string SocksReplyText(unsigned char code) {
  static const char* const kTexts[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  // The reply code is the index into the table, so the order of the texts matters. Codes 0 to 8
  // have a text; 9 gives "unknown reply code 9".
  if (code < sizeof kTexts / sizeof kTexts[0]) return kTexts[code];
  return "unknown reply code " + std::to_string(code);
}

}  // namespace

base::Status HttpConnectTunnel(platform::Socket& sock, const Url& proxy, const std::string& host,
                               const std::string& port, platform::Deadline deadline) {
  std::string target = HostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user && proxy.password) {
    req += "Proxy-Authorization: Basic " + text::Base64Encode(*proxy.user + ":" + *proxy.password) + "\r\n";
  }
  req += "\r\n";
  if (auto st = WriteAll(sock, req, deadline); !st.ok()) return st;
  // Byte by byte, so that nothing after the head (which belongs to the
  // tunnelled connection) is taken out of the socket.
  std::string head;
  while (!FindHeadEnd(head)) {
    // Tested after FindHeadEnd, so a head that is complete at exactly the limit still passes,
    // while a proxy that sends no blank line cannot make the string grow without end.
    if (head.size() >= kMaxHeadSize) return base::Error("proxy: CONNECT answer too long");
    char c;
    auto r = ReadSome(sock, &c, 1, deadline);
    if (!r.ok()) return r.error();
    if (*r == 0) return base::Error("proxy: unexpected EOF in CONNECT answer");
    head.push_back(c);
  }
  auto parsed = ParseResponseHead(head);
  if (!parsed.ok()) return base::Error("proxy: " + parsed.error().text());
  if (parsed->status != 200) {
    // An answer without a reason phrase, such as "HTTP/1.1 407", fails with the bare number "407".
    return base::Error(parsed->reason.empty() ? std::to_string(parsed->status) : parsed->reason);
  }
  return base::OkStatus();
}

base::Status Socks5Tunnel(platform::Socket& sock, const Url& proxy, const std::string& host, const std::string& port,
                          platform::Deadline deadline) {
  auto fail = [](const std::string& why) { return base::Error("proxy: " + why); };
  bool with_auth = proxy.user.has_value();
  std::string user = proxy.user.value_or(""), pass = proxy.password.value_or("");
  // SOCKS5 sends each length as a single byte, so 255 is the largest that fits. Checking here
  // refuses the values before anything is sent.
  if (with_auth && (user.empty() || user.size() > 255 || pass.size() > 255)) {
    return fail("SOCKS5 user name or password must be 1 to 255 bytes");
  }
  if (host.size() > 255) return fail("host name too long for SOCKS5: " + host);
  unsigned long port_number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || port_number > 65535) break;
    port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port.empty() || port.size() > 5 || port_number > 65535) return fail("invalid port " + port);

  // Greeting: version 5 and the methods offered.
  std::string hello = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  // Without credentials the greeting offers one method, no authentication; with them it offers
  // user name and password as well. The explicit string lengths 3 and 4 keep the zero bytes, which
  // would otherwise end the literal.
  if (auto st = WriteAll(sock, hello, deadline); !st.ok()) return fail(st.text());
  unsigned char choice[2];
  if (auto st = ReadFull(sock, choice, 2, deadline); !st.ok()) return fail(st.text());
  if (choice[0] != 5) return fail("SOCKS version " + std::to_string(choice[0]) + " not supported");
  if (choice[1] == 0xff) return fail("no acceptable authentication methods");
  // The proxy makes the choice: if it picks method 0, the user name and password are not sent even
  // when the address holds them.
  if (choice[1] == 0x02) {
    if (!with_auth) return fail("SOCKS5 server asked for a user name and password, but none were given");
    std::string auth = "\x01";
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    if (auto st = WriteAll(sock, auth, deadline); !st.ok()) return fail(st.text());
    unsigned char status[2];
    if (auto st = ReadFull(sock, status, 2, deadline); !st.ok()) return fail(st.text());
    if (status[1] != 0) return fail("username/password authentication failed");
  } else if (choice[1] != 0x00) {
    return fail("unsupported authentication method " + std::to_string(choice[1]));
  }

  // CONNECT request with the address as an IP literal or a name.
  std::string req("\x05\x01\x00", 3);
  // A literal address goes out as raw bytes, type 1 for IPv4 and type 4 for IPv6. A name goes out
  // as type 3 with its length in front, which leaves resolving it to the proxy.
  if (auto ip = platform::ParseIpLiteral(host)) {
    req.push_back(ip->size() == 4 ? '\x01' : '\x04');
    req.append(reinterpret_cast<const char*>(ip->data()), ip->size());
  } else {
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // The port travels high byte first: 443 becomes 0x01 0xbb.
  req.push_back(static_cast<char>(port_number >> 8));
  req.push_back(static_cast<char>(port_number & 0xff));
  if (auto st = WriteAll(sock, req, deadline); !st.ok()) return fail(st.text());

  unsigned char reply[4];
  // These four bytes are version, reply code, a reserved byte and address type. The code is tested
  // before the rest is read, so a refusal is reported without waiting for an address.
  if (auto st = ReadFull(sock, reply, 4, deadline); !st.ok()) return fail(st.text());
  if (reply[0] != 5) return fail("SOCKS version " + std::to_string(reply[0]) + " not supported");
  if (reply[1] != 0) return fail("SOCKS5 CONNECT failed: " + SocksReplyText(reply[1]));
  // Skip the bound address and port the server reports.
  size_t rest;
  // Large enough for the longest remainder, a 255-byte name and 2 port bytes, 257 in all.
  unsigned char buf[258];
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      // A name carries its own length byte first: a value of 11 leaves 11 + 2 = 13 bytes to read.
      if (auto st = ReadFull(sock, buf, 1, deadline); !st.ok()) return fail(st.text());
      rest = buf[0] + 2u;
      break;
    default: return fail("unknown address type " + std::to_string(reply[3]));
  }
  // The contents are not used, but the bytes must leave the socket, or the target's stream would
  // begin with them.
  if (auto st = ReadFull(sock, buf, rest, deadline); !st.ok()) return fail(st.text());
  return base::OkStatus();
}

}  // namespace net
