// The proxy tunnels byte for byte, against a scripted raw proxy: what the
// client sends, and how each kind of refusal reads.
#include "net/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "escaped.h"
#include "net/dial.h"
#include "websocket_server.h"

namespace net {
namespace {

using wstest::Peer;
using wstest::TestServer;

std::string Take(Peer& p, size_t n) {
  std::string s(n, '\0');
  if (!p.ReadExact(s.data(), n)) return "";
  return s;
}

// Dials "ws://gateway.example:8443" through the scripted proxy and reads
// the first bytes the far end sends through the tunnel.
base::Result<std::string> DialThrough(const std::string& proxy_url) {
  auto target = ParseUrl("ws://gateway.example:8443/");
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HTTP_PROXY") return proxy_url;
    return std::nullopt;
  };
  auto stream = DialStream(*target, "8443", false, platform::Clock::now() + std::chrono::seconds(20), env);
  if (!stream.ok()) return stream.error();
  char buf[16];
  auto n = (*stream)->Read(buf, sizeof buf, std::nullopt);
  if (!n.ok()) return n.error();
  return std::string(buf, *n);
}

TEST(HttpConnectTunnel, SendsConnectThenCarriesTheStream) {
  struct Case {
    const char* userinfo;
    const char* auth_line;  // expected Proxy-Authorization line, or ""
  } cases[] = {
      {"", ""},
      // Base64 of "bot:s3cret".
      {"bot:s3cret@", "Proxy-Authorization: Basic Ym90OnMzY3JldA==\r\n"},
      {"onlyuser@", ""},  // no password: no header
  };
  for (const auto& c : cases) {
    std::promise<std::string> head;
    TestServer proxy([&](Peer& p) {
      head.set_value(p.ReadHead());
      p.Send("HTTP/1.1 200 Connection established\r\n\r\n");
      p.Send("tunnelled");
      p.AtEof();
    });
    auto got = DialThrough("http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "tunnelled");
    EXPECT_EQ(head.get_future().get(), "CONNECT gateway.example:8443 HTTP/1.1\r\nHost: gateway.example:8443\r\n" +
                                           std::string(c.auth_line) + "\r\n");
  }
}

TEST(HttpConnectTunnel, RefusalsGiveTheReasonPhrase) {
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "Forbidden"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "Proxy Authentication Required"},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", "Bad Gateway"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},  // any answer but 200
      {"HTTP/1.1 200\r\n", "proxy: unexpected EOF in CONNECT answer"},
      {"garbage\r\n\r\n", "proxy: malformed HTTP response garbage"},
  };
  for (const auto& c : cases) {
    TestServer proxy([&](Peer& p) {
      p.ReadHead();
      p.Send(c.answer);
    });
    auto got = DialThrough("http://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_FALSE(got.ok()) << testsupport::Escaped(c.answer);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(Socks5Tunnel, SpeaksRfc1928And1929) {
  std::promise<std::string> seen;
  TestServer proxy([&](Peer& p) {
    std::string log = Take(p, 4);                  // greeting: 05 02 00 02
    p.Send(std::string("\x05\x02", 2));            // user/password, please
    log += Take(p, 1 + 1 + 3 + 1 + 6);             // 01 03 bot 06 s3cret
    p.Send(std::string("\x01\x00", 2));
    log += Take(p, 4 + 1 + 15 + 2);                // 05 01 00 03 15 gateway.example 20fb
    p.Send(std::string("\x05\x00\x00\x03\x04host\x00\x50", 11));  // bound to a name
    p.Send("through socks");
    seen.set_value(log);
    p.AtEof();
  });
  auto got = DialThrough("socks5://bot:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "through socks");
  EXPECT_EQ(seen.get_future().get(), std::string("\x05\x02\x00\x02"
                                                 "\x01\x03" "bot" "\x06" "s3cret"
                                                 "\x05\x01\x00\x03\x0fgateway.example\x20\xfb",
                                                 4 + 12 + 22));
}

TEST(Socks5Tunnel, FailuresBeginWithProxy) {
  struct Case {
    const char* name;
    std::string greeting_answer;
    std::string connect_answer;  // sent after the request when non-empty
    const char* error;
  } cases[] = {
      {"NoMethod", std::string("\x05\xff", 2), "", "proxy: no acceptable authentication methods"},
      {"WrongVersion", std::string("\x04\x00", 2), "", "proxy: SOCKS version 4 not supported"},
      {"Refused", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4),
       "proxy: SOCKS5 CONNECT failed: connection refused"},
      {"NotAllowed", std::string("\x05\x00", 2), std::string("\x05\x02\x00\x01", 4),
       "proxy: SOCKS5 CONNECT failed: connection not allowed by ruleset"},
      {"Truncated", std::string("\x05", 1), "", "proxy: unexpected EOF"},
  };
  for (const auto& c : cases) {
    TestServer proxy([&](Peer& p) {
      Take(p, 3);
      p.Send(c.greeting_answer);
      if (!c.connect_answer.empty()) {
        Take(p, 4 + 1 + 15 + 2);
        p.Send(c.connect_answer);
      }
    });
    auto got = DialThrough("socks5://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace net
