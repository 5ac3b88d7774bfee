/*
 * Checks the client side of the WebSocket opening handshake: making a key, sending it in an
 * upgrade request, and judging the server's reply against it. AcceptFor derives the value a server
 * must return for a key, and CheckUpgradeResponse takes the same key to verify that value. A good
 * reply also settles whether compression is on, which is why the response table covers extension
 * headers too.
 */
#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <set>

namespace websocket {
namespace {

TEST(AcceptFor, KnownAnswer) {
  // The worked example of RFC 6455 section 1.3.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(NewKey, SixteenFreshRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = NewKey();
    // key is dereferenced below, so a failed call has to stop the test here.
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 24u);  // Base64 of 16 bytes
    // Sixteen bytes are five groups of three plus one left over, and that last byte encodes as two
    // characters and two padding signs.
    EXPECT_EQ(key->substr(22), "==");
    seen.insert(*key);
  }
  // The set drops duplicates, so 50 entries mean that no key was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(BuildUpgradeRequest, ExactBytes) {
  auto url = net::ParseUrl("wss://gateway.discord.gg:8443/path?v=9&encoding=json");
  ASSERT_TRUE(url.ok());
  // The whole text is compared, which fixes header order, the extra header's place after the
  // built-in ones, and the blank line that ends the request. The port appears in Host because the
  // URL names one.
  EXPECT_EQ(BuildUpgradeRequest(*url, "KEY", {{"Accept-Encoding", "zlib"}}),
            "GET /path?v=9&encoding=json HTTP/1.1\r\n"
            "Host: gateway.discord.gg:8443\r\n"
            "User-Agent: replybot-http/0.1\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Accept-Encoding: zlib\r\n"
            "\r\n");
  auto bare = net::ParseUrl("wss://gateway.discord.gg?v=9");
  ASSERT_TRUE(bare.ok());
  std::string req = BuildUpgradeRequest(*bare, "K", {});
  // A URL with a query but no path still needs a target starting with a slash, so "?v=9" becomes
  // "/?v=9".
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /?v=9 HTTP/1.1");
  // The line breaks on both sides make the match cover the full header line, so an added port
  // would fail it.
  EXPECT_NE(req.find("\r\nHost: gateway.discord.gg\r\n"), std::string::npos);  // no port when none is named
}

TEST(CheckUpgradeResponse, Table) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // This value belongs to the key above, the same pair as in the AcceptFor test.
  const std::string good_accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  // The closing blank line is left off so that rows can append headers before ending the head
  // themselves.
  const std::string ok_101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // Most refused rows spoil one part of an otherwise good reply. Compression needs both
  // no_context_takeover parameters: with none or just one the handshake fails instead of
  // continuing uncompressed, whereas an unknown extension is passed over.
  struct Case {
    const char* name;
    std::string head;
    const char* error;  // nullptr: accepted
    bool compression;
  } cases[] = {
      {"Good", ok_101 + good_accept + "\r\n", nullptr, false},
      {"CaseInsensitiveValues",
       "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: UPGRADE\r\nsec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       nullptr, false},
      {"Status200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good_accept + "\r\n",
       "websocket: bad handshake", false},
      {"WrongAccept", ok_101 + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", "websocket: bad handshake",
       false},
      {"NoAccept", ok_101 + "\r\n", "websocket: bad handshake", false},
      {"NoUpgrade", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + good_accept + "\r\n", "websocket: bad handshake",
       false},
      {"UpgradeOther", "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + good_accept + "\r\n",
       "websocket: bad handshake", false},
      // The Connection value as a whole must be "upgrade".
      {"ConnectionList", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + good_accept + "\r\n",
       "websocket: bad handshake", false},
      {"Garbage", "SSH-2.0-OpenSSH\r\n\r\n", "websocket: bad handshake", false},
      {"DeflateBare", ok_101 + good_accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "websocket: invalid compression negotiation", false},
      {"DeflateOneParam",
       ok_101 + good_accept + "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n\r\n",
       "websocket: invalid compression negotiation", false},
      {"DeflateBoth",
       ok_101 + good_accept +
           "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n\r\n",
       nullptr, true},
      {"OtherExtensionIgnored", ok_101 + good_accept + "Sec-WebSocket-Extensions: x-foo\r\n\r\n", nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = CheckUpgradeResponse(c.head, key);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->compression, c.compression) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // The exact text is compared because it separates a bad handshake from a failed compression
      // negotiation.
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace websocket
