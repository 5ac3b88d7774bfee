/*
 * Exercises the WebSocket client connection from dialling to closing. Most tests run a scripted
 * server: its lambda plays the peer, sends raw frames and hands what it received back through a
 * promise, while the test body drives Conn. Others use an in-memory stream pair, which needs no
 * second thread and can fail at a chosen operation. Together they pin the upgrade request, TLS
 * checks and time limit, the frames sent in answer to pings, closes and faults, the exact error
 * texts, and the behaviour when several threads share a connection.
 */
#include "websocket/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "failing_stream.h"
#include "memory_stream.h"
#include "tls_env.h"
#include "websocket_malformed_cases.h"
#include "websocket_server.h"

namespace websocket {
namespace {

using wstest::ClientFrame;
using wstest::ClosePayload;
using wstest::Frame;
using wstest::Peer;
using wstest::RawDeflate;
using wstest::TestServer;

// Calling Tls() during static initialisation sets the environment up before a test body runs. The
// reference itself is not read, hence maybe_unused.
[[maybe_unused]] const wstest::CaEnvironment& kCa = wstest::Tls();

// Passed to the dials here; the first test expects it as the last header of the request.
const Headers kGatewayHeaders = {{"Accept-Encoding", "zlib"}};

// No proxy, whatever the environment of the test run says.
DialSettings Direct(std::chrono::milliseconds limit = std::chrono::seconds(45)) {
  DialSettings s;
  s.limit = limit;
  s.env = [](const char*) { return std::optional<std::string>(); };
  return s;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed dial is recorded
// with EXPECT and returned as null. Callers have to check the pointer before using it.
std::unique_ptr<Conn> MustDial(const std::string& url) {
  auto conn = Conn::Dial(url, kGatewayHeaders, Direct());
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? std::move(*conn) : nullptr;
}

TEST(ConnDial, SendsTheUpgradeRequestExactly) {
  std::promise<std::string> head;
  TestServer server([&](Peer& p) {
    head.set_value(p.Upgrade());
    p.AtEof();
  });
  auto conn = MustDial(server.Url("/gw?v=9&encoding=json"));
  ASSERT_TRUE(conn);
  // Waits until the server's thread has handed over the request it read.
  std::string h = head.get_future().get();
  // The key differs from dial to dial, so it is taken from the request and put into the expected
  // text; the rest, including the order of the headers, must match exactly.
  std::string key = Peer::HeaderOf(h, "Sec-WebSocket-Key");
  EXPECT_EQ(h,
            "GET /gw?v=9&encoding=json HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "User-Agent: replybot-http/0.1\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Accept-Encoding: zlib\r\n"
            "\r\n");
  // 16 bytes in Base64: six groups of four characters, padding included.
  EXPECT_EQ(key.size(), 24u);
  conn->CloseNow();
}

// BadAccept sends a fixed accept value, which cannot match the fresh key of this dial.
// ForcedDeflate names permessage-deflate without the two no_context_takeover parameters that
// AgreedCompressionInflatesMessages sends, and that is refused. In ClosedBeforeAnswer the script
// just returns after reading the request.
TEST(ConnDial, RefusesBadAnswers) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> answer;
    const char* error;
  } cases[] = {
      {"Status200",
       [](Peer& p) {
         p.ReadHead();
         p.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"BadAccept",
       [](Peer& p) {
         p.ReadHead();
         p.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"ForcedDeflate", [](Peer& p) { p.Upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
       "websocket: invalid compression negotiation"},
      {"ClosedBeforeAnswer", [](Peer& p) { p.ReadHead(); }, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    TestServer server(c.answer);
    auto conn = Conn::Dial(server.Url(), kGatewayHeaders, Direct());
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), c.error) << c.name;
  }
}

// Besides wrong or absent schemes, user information in the address is refused even when the scheme
// is right. No server is needed, as the dial fails on the text of the URL.
TEST(ConnDial, RefusesAddressesThatAreNotWebSocketOnes) {
  for (const char* url : {"https://gateway.discord.gg", "http://127.0.0.1:1/", "wss://user:pw@gateway.discord.gg",
                          "ws://user@127.0.0.1:1", "gateway.discord.gg", "", "wss//x"}) {
    auto conn = Conn::Dial(url, kGatewayHeaders, Direct());
    ASSERT_FALSE(conn.ok()) << url;
    EXPECT_EQ(conn.error().text(), "malformed ws or wss URL") << url;
  }
}

TEST(ConnDial, UnknownProxySchemes) {
  for (const char* scheme : {"https", "socks4", "ftp"}) {
    DialSettings s;
    std::string proxy = std::string(scheme) + "://127.0.0.1:9";
    // Answers for HTTPS_PROXY alone, the variable that counts for a wss address. It holds proxy by
    // reference, so proxy has to live until Dial returns.
    s.env = [&](const char* name) {
      return std::string(name) == "HTTPS_PROXY" ? std::optional<std::string>(proxy) : std::nullopt;
    };
    auto conn = Conn::Dial("wss://gateway.discord.gg/?v=9", kGatewayHeaders, s);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), std::string("proxy: unknown scheme: ") + scheme);
  }
}

TEST(ConnDial, TheLimitCoversTlsAndUpgrade) {
  struct Case {
    const char* name;
    bool tls_url;  // a TLS client against a server that never answers its hello
  } cases[] = {{"UpgradeNeverAnswered", false}, {"TlsNeverAnswered", true}};
  for (const auto& c : cases) {
    TestServer server([](Peer& p) { p.Drain(); });  // reads until the client gives up
    std::string url = server.Url();
    if (c.tls_url) url = "wss" + url.substr(2);
    auto conn = Conn::Dial(url, kGatewayHeaders, Direct(std::chrono::milliseconds(300)));
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text(), "i/o timeout") << c.name;
  }
}

TEST(ConnDial, TheLimitEndsOnceUpgraded) {
  // The limit is generous for the dial itself (a loaded machine, or Wine,
  // can take a second over it); the message comes well after it.
  TestServer server([](Peer& p) {
    p.Upgrade();
    // The message leaves 3.5 s after the upgrade, well past the 2 s limit, so the read below would
    // fail if the dial's deadline still applied to the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // 0x81 is the final-frame bit plus opcode 1, a whole text message in one frame.
    p.Send(Frame(0x81, "late"));
    p.AtEof();
  });
  auto conn = Conn::Dial(server.Url(), kGatewayHeaders, Direct(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto m = (*conn)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, "late");
  (*conn)->CloseNow();
}

TEST(ConnDial, TlsChecksTheCertificate) {
  auto& ca = wstest::Tls().ca();
  struct Case {
    const char* name;
    testsupport::TestCa::Leaf leaf;
    const char* error;  // nullptr: accepted
  } cases[] = {
      // OpenSSL's own words, the same on every platform.
      {"Trusted", wstest::Tls().leaf(), nullptr},
      {"UntrustedIssuer", ca.IssueUntrusted("untrusted", {"127.0.0.1"}),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"OtherHost", ca.Issue("other", {"other.example"}), "tls: failed to verify certificate: IP address mismatch"},
      {"Expired", ca.IssueExpired("expired", {"127.0.0.1"}), "tls: failed to verify certificate: certificate has expired"},
  };
  for (const auto& c : cases) {
    TestServer server(
        [](Peer& p) {
          p.Upgrade();
          p.Send(Frame(0x81, "over tls"));
          p.AtEof();
        },
        1, c.leaf.cert_file, c.leaf.key_file);
    auto conn = Conn::Dial(server.Url(), kGatewayHeaders, Direct());
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text();
      auto m = (*conn)->ReadMessage();
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->data, "over tls");
      (*conn)->CloseNow();
    } else {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().text(), c.error) << c.name;
    }
  }
}

// Each malformed case: the client answers with close 1002 carrying the
// reason, and the read fails with "websocket: " + reason.
TEST(ConnRead, ProtocolErrorsSendClose1002WithTheReason) {
  for (const auto& c : wstest::MalformedCases()) {
    std::promise<std::optional<ClientFrame>> answer;
    TestServer server([&](Peer& p) {
      p.Upgrade();
      p.Send(c.bytes);
      // ReadFrame waits for the client's answer to the fault, so the promise is filled once the
      // client has reacted.
      answer.set_value(p.ReadFrame());
      p.AtEof();
    });
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    auto m = conn->ReadMessage();
    // Some cases put a good message before the bad bytes; the second read then meets the fault.
    if (m.ok()) m = conn->ReadMessage();  // a valid message before the fault
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().text(), std::string("websocket: ") + c.reason) << c.name;
    auto frame = answer.get_future().get();
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->opcode, 8) << c.name;
    // RFC 6455 requires a client to mask what it sends, close frames included.
    EXPECT_TRUE(frame->masked) << c.name;
    EXPECT_EQ(frame->payload, ClosePayload(1002, c.reason)) << c.name;
    // The connection is done: reads repeat the error, writes are refused.
    EXPECT_EQ(conn->ReadMessage().error().text(), m.error().text()) << c.name;
    auto st = conn->WriteClose(1000);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.text(), "websocket: close sent") << c.name;
    conn->CloseNow();
  }
}

// By default a close is echoed with its code but without its reason: 1001 with "bye" goes back as
// 1001 alone. An empty payload is reported as 1005, but that code must not be sent, so the echo is
// empty too. A handler set with SetCloseHandler replaces the echo.
TEST(ConnRead, CloseFramesBecomeCloseErrors) {
  struct Case {
    std::string payload;
    const char* text;
    bool default_handler;
    std::string echo;  // the echoed payload; only with the default handler
  } cases[] = {
      {ClosePayload(1000), "websocket: close 1000 (normal)", true, ClosePayload(1000)},
      {ClosePayload(1001, "bye"), "websocket: close 1001 (going away): bye", true, ClosePayload(1001)},
      {"", "websocket: close 1005 (no status)", true, ""},  // no code: echoed without payload
      {ClosePayload(1011), "websocket: close 1011 (internal server error)", false, ""},
      {ClosePayload(1012), "websocket: close 1012", false, ""},
      {ClosePayload(3000, "x"), "websocket: close 3000: x", false, ""},
      {ClosePayload(4004, "Authentication failed."), "websocket: close 4004: Authentication failed.", false, ""},
      {ClosePayload(4999), "websocket: close 4999", true, ClosePayload(4999)},
  };
  for (const auto& c : cases) {
    std::promise<std::optional<ClientFrame>> answer;
    TestServer server([&](Peer& p) {
      p.Upgrade();
      p.Send(Frame(0x88, c.payload));
      answer.set_value(p.ReadFrame());  // nullopt at EOF
    });
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    int handled_code = 0;
    std::string handled_reason;
    // Set before the read, because the handler runs inside ReadMessage when the close frame
    // arrives.
    if (!c.default_handler) {
      conn->SetCloseHandler([&](int code, const std::string& reason) {
        handled_code = code;
        handled_reason = reason;
      });
    }
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().text(), c.text);
    if (c.default_handler) {
      auto frame = answer.get_future().get();
      ASSERT_TRUE(frame) << c.text;
      EXPECT_EQ(frame->opcode, 8);
      EXPECT_EQ(frame->payload, c.echo) << c.text;
      conn->CloseNow();
    } else {
      // The code is the first two bytes, high byte first: 4004 is 0x0F 0xA4, that is 15 * 256 +
      // 164. Without the casts a signed char would make 0xA4 negative and spoil the result.
      EXPECT_EQ(handled_code, (static_cast<unsigned char>(c.payload[0]) << 8) | static_cast<unsigned char>(c.payload[1]));
      EXPECT_EQ(handled_reason, c.payload.substr(2));
      // Nothing was echoed: the first frame the server sees is our own close.
      EXPECT_TRUE(conn->WriteClose(1000).ok()) << c.text;
      auto frame = answer.get_future().get();
      ASSERT_TRUE(frame) << c.text;
      EXPECT_EQ(frame->payload, ClosePayload(1000)) << c.text;
      conn->CloseNow();
    }
  }
}

TEST(ConnRead, PingsAreAnsweredPongsSkipped) {
  std::promise<std::vector<ClientFrame>> frames;
  TestServer server([&](Peer& p) {
    p.Upgrade();
    // Control frames may come between the fragments of a message. 0x89 is a ping, 0x8A a pong,
    // 0x01 opens an unfinished text message and 0x80 ends it, so the reader must answer the second
    // ping without losing "frag".
    p.Send(Frame(0x89, "abc") + Frame(0x8A, "unsolicited") + Frame(0x01, "frag") + Frame(0x89, "") +
           Frame(0x80, "ment"));
    std::vector<ClientFrame> got;
    // Two answers for three control frames: a reply to the unsolicited pong would take the second
    // place and fail the payload check below.
    for (int i = 0; i < 2; ++i) {
      if (auto f = p.ReadFrame()) got.push_back(*f);
    }
    frames.set_value(got);
    p.AtEof();
  });
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  auto m = conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->kind, MessageKind::kText);
  EXPECT_EQ(m->data, "fragment");
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].opcode, 0xA);
    EXPECT_TRUE(got[i].masked);
    EXPECT_TRUE(got[i].fin);
  }
  EXPECT_EQ(got[0].payload, "abc");
  EXPECT_EQ(got[1].payload, "");
  conn->CloseNow();
}

TEST(ConnRead, EndOfStreamWithoutCloseIsAbnormalClosure) {
  struct Case {
    const char* name;
    // MidPayload keeps 4 of 8 bytes: the two-byte head and "ab" of "abcdef". LargestLength
    // announces exactly kMaxMessageBytes, so it must pass the size check and fail on the early end
    // instead.
    std::string bytes;  // sent before the server drops the connection
  } cases[] = {
      {"Idle", ""},
      {"MidHeader", "\x82"},
      {"MidPayload", Frame(0x82, "abcdef").substr(0, 4)},
      {"MidFragmentedMessage", Frame(0x01, "abc")},
      // The largest length allowed, with three bytes behind it.
      {"LargestLength", wstest::FrameHead(0x82, kMaxMessageBytes) + "abc"},
  };
  for (const auto& c : cases) {
    TestServer server([&](Peer& p) {
      p.Upgrade();
      p.Send(c.bytes);
      p.Close();
    });
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().text(), "websocket: close 1006 (abnormal closure): unexpected EOF") << c.name;
    // The failure is remembered: a second read returns the same error.
    EXPECT_EQ(conn->ReadMessage().error().text(), m.error().text()) << c.name;
  }
}

TEST(ConnRead, LengthWithTopBitSetIsRefused) {
  std::promise<std::optional<ClientFrame>> answer;
  TestServer server([&](Peer& p) {
    p.Upgrade();
    // 0x82 is a final binary frame and the length 0x7f (127) says that a 64-bit length follows.
    // All its bits are set, including the top one, which RFC 6455 requires to be zero.
    p.Send(std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10));
    answer.set_value(p.ReadFrame());
  });
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  auto m = conn->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "websocket: message too big");
  auto frame = answer.get_future().get();
  ASSERT_TRUE(frame);
  // Answered with 1009, not with the 1002 that other malformed frames get.
  EXPECT_EQ(frame->payload, ClosePayload(1009, "message too big"));
  conn->CloseNow();
}

TEST(ConnRead, AgreedCompressionInflatesMessages) {
  std::string text(100000, 'z');
  // Changes every seventh character, so the text still compresses well but is not a single run.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 13);
  TestServer server([&](Peer& p) {
    p.Upgrade("Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n");
    std::string z = RawDeflate(text);
    // The compression bit (0x40) belongs to the first frame of a message: 0x41 opens a compressed
    // text message and its continuation 0x80 goes without the bit. The split after 10 bytes falls
    // inside the deflate data, so the pieces must be joined for inflating. 0x81 has no such bit
    // and is taken as it is, though compression was agreed. 0xC2 marks data as compressed that
    // does not inflate.
    p.Send(Frame(0x41, z.substr(0, 10)) + Frame(0x80, z.substr(10)) + Frame(0x81, "plain") +
           Frame(0xC2, "not deflate data \xff\xff"));
    p.AtEof();
  });
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  auto m = conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, text);
  m = conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->data, "plain");
  m = conn->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "websocket: invalid compressed data");
  conn->CloseNow();
}

// Each shape of oversized message, with every operation of the exchange
// failing in turn (read, then the close frame's write): a failed read is
// the read's error; once the reads went through the verdict is "message too
// big" whether or not the close frame 1009 could be sent.
TEST(ConnRead, MessagesOverTheLimitAreRefusedWithClose1009) {
  const std::string part(100 * 1024, 'p');  // large enough for the direct payload path
  struct Case {
    const char* name;
    // In the first two rows the last head comes without its payload, so the refusal must rest on
    // the announced length. In the second, part.size() plus kMaxMessageBytes - part.size() + 1 is
    // one byte over the limit.
    std::string bytes;
    bool compression;
    bool each_operation_fails_in_turn;
  } cases[] = {
      {"one frame announcing more than the limit", wstest::FrameHead(0x82, kMaxMessageBytes + 1), false, true},
      {"fragments that together exceed it",
       Frame(0x02, part) + Frame(0x89, "ping") + wstest::FrameHead(0x80, kMaxMessageBytes - part.size() + 1), false,
       true},
      // Once only: inflating the limit's worth takes a while, and the ways of
      // failing are those of the rows above.
      {"a small compressed message that inflates past it",
       Frame(0xC2, RawDeflate(std::string(kMaxMessageBytes + 1, '\0'))), true, false},
  };
  for (const Case& c : cases) {
    // n is the operation that fails. It starts at 0 and grows until the exchange finishes before
    // the failure is reached, which ends the loop at the break below. SIZE_MAX lies beyond the
    // exchange, so that row runs once without a failure.
    for (size_t n = c.each_operation_fails_in_turn ? 0 : SIZE_MAX;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", failing operation " + std::to_string(n));
      auto [client, server] = testsupport::MakeMemoryStreamPair();
      ASSERT_TRUE(server->Write(c.bytes, std::nullopt).ok());
      // The whole input is in place before the client reads, so one thread can play both sides,
      // and a client that reads on meets the end of the stream instead of waiting.
      server->EndWrites();
      auto count = std::make_shared<testsupport::FailCount>(n, base::Error("injected"));
      // FromStream skips the dial and the upgrade, so the operations counted are those of the
      // message exchange alone. The count is shared with the stream so that the test can ask later
      // whether the failure happened.
      auto conn = Conn::FromStream(std::make_unique<testsupport::FailingStream>(std::move(client), count),
                                   c.compression);
      auto m = conn->ReadMessage();
      ASSERT_FALSE(m.ok()) << "a message of " << m->data.size() << " bytes";
      // If the failure hit a read, its own error comes out; if it hit the write of the close
      // frame, the size error must still be the one reported.
      const bool reads_failed = m.error().text() == "injected";
      if (!reads_failed) {
        EXPECT_EQ(m.error().text(), "websocket: message too big");
        EXPECT_TRUE(m.error().Is(base::ErrorCode::kTooBig));
      }
      EXPECT_EQ(conn->ReadMessage().error().text(), m.error().text()) << "the verdict stays";
      conn.reset();  // ends the client's side, so that the server reads to its end
      std::optional<ClientFrame> close;
      // The row with fragments contains a ping, so its pong (0xA) may come before the close frame
      // and is skipped.
      do {
        close = wstest::ReadClientFrame(*server, platform::Clock::now() + std::chrono::seconds(10));
      } while (close && close->opcode == 0xA);
      // The exchange ran without the injected failure, so the close frame must be there and there
      // is nothing further to vary.
      if (!count->Reached()) {
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_EQ(close->payload, ClosePayload(1009, "message too big"));
        break;
      }
      EXPECT_FALSE(close) << "no close frame after a failed operation";
      // Stops the loop if the exchange never gets by without a failure.
      ASSERT_LT(n, 1000u);
    }
  }
}

// The frames are written before the client reads, so neither side waits for the other and no
// thread is needed.
TEST(ConnOverStream, CarriesMessagesOverAnyStream) {
  auto [client, server] = testsupport::MakeMemoryStreamPair();
  auto conn = Conn::FromStream(std::move(client));
  ASSERT_TRUE(server->Write(Frame(0x01, "hel") + Frame(0x80, "lo"), std::nullopt).ok());
  auto m = conn->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->kind, MessageKind::kText);
  EXPECT_EQ(m->data, "hello");
  ASSERT_TRUE(conn->WriteText("hi").ok());
  auto f = wstest::ReadClientFrame(*server, platform::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin && f->masked);
  EXPECT_EQ(f->opcode, 0x1);
  EXPECT_EQ(f->payload, "hi");
}

// 1012 is written out as bytes to check the order on the wire: 0x03 0xF4 is 3 * 256 + 244. 1005
// means that no code was given, so its close frame has an empty payload.
TEST(ConnWrite, CloseFramesAndWritesAfterThem) {
  struct Case {
    int code;
    std::string payload;
  } cases[] = {{1000, ClosePayload(1000)}, {1012, std::string("\x03\xf4", 2)}, {4000, ClosePayload(4000)},
               {1005, ""}};
  for (const auto& c : cases) {
    std::promise<std::vector<ClientFrame>> frames;
    TestServer server([&](Peer& p) {
      p.Upgrade();
      std::vector<ClientFrame> got;
      while (auto f = p.ReadFrame()) got.push_back(*f);
      frames.set_value(got);
    });
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    EXPECT_TRUE((conn->WriteText("{\"op\":1,\"d\":null}")).ok());
    EXPECT_TRUE((conn->WriteClose(c.code)).ok());
    // Both calls come after the close frame, so text and a second close must be refused alike.
    for (auto st : {conn->WriteText("late"), conn->WriteClose(1000)}) {
      ASSERT_FALSE(st.ok()) << c.code;
      EXPECT_EQ(st.text(), "websocket: close sent");
    }
    // Ends the server's loop, which reads until the connection is gone; the promise is filled only
    // after that, so this has to come before get().
    conn->CloseNow();
    auto got = frames.get_future().get();
    // Exactly two frames show that the refused writes put nothing on the wire.
    ASSERT_EQ(got.size(), 2u) << c.code;
    EXPECT_EQ(got[0].opcode, 1);
    EXPECT_EQ(got[0].payload, "{\"op\":1,\"d\":null}");
    EXPECT_EQ(got[1].opcode, 8);
    EXPECT_EQ(got[1].payload, c.payload) << c.code;
    EXPECT_TRUE(got[0].masked && got[1].masked);
  }
}

// CloseNow from another thread ends a read that is waiting for bytes that
// never come, over plain TCP and over TLS.
TEST(ConnThreads, CloseNowEndsABlockedRead) {
  for (bool tls : {false, true}) {
    TestServer server(
        [](Peer& p) {
          p.Upgrade();
          p.AtEof();
        },
        1, tls ? wstest::Tls().leaf().cert_file : "", tls ? wstest::Tls().leaf().key_file : "");
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->ReadMessage(); });
    // A timeout here shows that the read is really waiting when CloseNow is called.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "nothing to read yet";
    conn->CloseNow();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "tls=" << tls;
    auto m = read.get();
    ASSERT_FALSE(m.ok());
    // Closing on our own side has its own error, distinct from the 1006 reported when the peer
    // drops the connection.
    EXPECT_EQ(m.error().text(), "use of closed network connection");
    auto st = conn->WriteText("after close");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), "use of closed network connection");
  }
}

// Several writers and the reader's pongs share one TLS connection; the
// server checks that every frame arrives whole and masked with a fresh mask.
TEST(ConnThreads, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 4, kPerWriter = 60, kPings = 40, kServerMessages = 200;
  // The payload depends only on the writer and the index, so the check at the end can build it
  // again and compare whole frames.
  auto payload_for = [](int writer, int i) {
    std::string head = "w" + std::to_string(writer) + "m" + std::to_string(i) + ":";
    // The sizes reach all three length encodings of a frame: i = 1 gives 47 bytes (up to 125 fit
    // the short form), i = 4 gives 158 (16-bit length), and every fifth message has 70000 or more
    // (64-bit length).
    size_t size = (i % 5 == 0) ? 70000 + static_cast<size_t>(i) : static_cast<size_t>(10 + i * 37);
    std::string s = head;
    while (s.size() < size) s += static_cast<char>('a' + (writer * 7 + i + s.size()) % 26);
    return s;
  };
  std::promise<std::vector<ClientFrame>> frames;
  TestServer server(
      [&](Peer& p) {
        p.Upgrade();
        // Everything is sent first: the TLS object of this simple server is
        // used by one thread only.
        std::string out;
        for (int i = 0; i < kServerMessages; ++i) {
          out += Frame(0x81, "server " + std::to_string(i));
          // 200 / 40 = 5, so a ping follows messages 0, 5, ... 195, which makes 40.
          // kServerMessages must stay a multiple of kPings for the count to hold.
          if (i % (kServerMessages / kPings) == 0) out += Frame(0x89, "ping" + std::to_string(i));
        }
        p.Send(out);
        std::vector<ClientFrame> got;
        // 4 * 60 text frames and 40 pongs, 280 in all.
        while (got.size() < static_cast<size_t>(kWriters * kPerWriter + kPings)) {
          auto f = p.ReadFrame();
          // On an early end the frames so far are still handed over, so the test fails on their
          // number instead of waiting for the promise.
          if (!f) break;
          got.push_back(*f);
        }
        frames.set_value(got);
        p.AtEof();
      },
      1, wstest::Tls().leaf().cert_file, wstest::Tls().leaf().key_file);
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  // Has to run beside the writers: pongs are sent from within ReadMessage, and these are what
  // compete with the text frames for the connection.
  std::thread reader([&] {
    for (int i = 0; i < kServerMessages; ++i) {
      auto m = conn->ReadMessage();
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->data, "server " + std::to_string(i));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE((conn->WriteText(payload_for(w, i))).ok());
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  auto got = frames.get_future().get();
  conn->CloseNow();
  ASSERT_EQ(got.size(), static_cast<size_t>(kWriters * kPerWriter + kPings));
  // The next index expected from each writer. Frames of different writers may arrive in any
  // mixture, but those of one writer must keep their order.
  std::vector<int> next(kWriters, 0);
  std::set<std::string> masks;
  int pongs = 0;
  for (const auto& f : got) {
    ASSERT_TRUE(f.masked && f.fin && f.rsv == 0);
    masks.insert(std::string(reinterpret_cast<const char*>(f.mask), 4));
    if (f.opcode == 0xA) {
      EXPECT_EQ(f.payload.rfind("ping", 0), 0u);
      ++pongs;
      continue;
    }
    ASSERT_EQ(f.opcode, 1);
    // The character after the "w" is the writer's number, a single digit, so kWriters must not
    // exceed 10.
    int w = f.payload[1] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << f.payload.substr(0, 20);
    EXPECT_EQ(f.payload, payload_for(w, next[w])) << "frame of writer " << w << " broken or out of order";
    ++next[w];
  }
  EXPECT_EQ(pongs, kPings);
  // Fresh random masks: 280 frames with 4-byte masks practically never repeat.
  EXPECT_GT(masks.size(), got.size() - 3);
}

}  // namespace
}  // namespace websocket

namespace websocket {
namespace {

// A host name goes through name resolution, SNI and the name check.
TEST(ConnDial, ResolvesHostNamesAndChecksThemInTheCertificate) {
  // Carries the request head out of the server's thread, to check that Host names localhost with
  // the port and not the address it resolved to.
  std::promise<std::string> head;
  TestServer server(
      [&](Peer& p) {
        head.set_value(p.Upgrade());
        p.AtEof();
      },
      1, wstest::Tls().leaf().cert_file, wstest::Tls().leaf().key_file);
  auto conn = Conn::Dial("wss://localhost:" + std::to_string(server.port()) + "/?v=9", kGatewayHeaders, Direct());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(Peer::HeaderOf(head.get_future().get(), "Host"), "localhost:" + std::to_string(server.port()));
  (*conn)->CloseNow();
}

}  // namespace
}  // namespace websocket
