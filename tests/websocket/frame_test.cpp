/*
 * Checks both directions of WebSocket framing: FrameReader turning received bytes into events, and
 * AppendFrame writing masked client frames. The parameterized tests build a byte stream, and
 * FeedAll hands it to one reader in pieces of a fixed size, so the same expectations must hold
 * wherever the stream is cut. A reader keeps state between Feed calls, such as a half-read header
 * or an unfinished message, so each case gets a new one. The remaining reader tests call Feed
 * directly to check how much one call consumes or decides.
 */
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <random>

#include "escaped.h"
#include "websocket_malformed_cases.h"
#include "websocket_server.h"

namespace websocket {
namespace {

using Kind = FrameEvent::Kind;
using wstest::ClosePayload;
using wstest::Frame;

// Feeds bytes in pieces of `step` bytes and collects every event.
std::vector<FrameEvent> FeedAll(FrameReader& reader, std::string_view bytes, size_t step) {
  // Feed returns at most one event per call and may stop inside a piece. The unread tail stays in
  // bytes and is offered again with the next piece, so a large step still yields several events.
  std::vector<FrameEvent> events;
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, step);
    size_t used = 0;
    FrameEvent ev = reader.Feed(piece, &used);
    EXPECT_LE(used, piece.size());
    bytes.remove_prefix(used);
    if (ev.kind == Kind::kNeedMore) {
      EXPECT_EQ(used, piece.size()) << "kNeedMore must consume everything it was given";
      continue;
    }
    events.push_back(std::move(ev));
    // These kinds end the stream. A reader that has failed consumes nothing more, so without this
    // break bytes would never become empty and the loop would not end.
    if (events.back().kind == Kind::kProtocolError || events.back().kind == Kind::kTooBig ||
        events.back().kind == Kind::kClose) {
      break;
    }
  }
  return events;
}

// The parameter is the piece size passed to FeedAll.
class FrameReaderSteps : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameReaderSteps, RefusesEveryMalformedFrame) {
  for (const auto& c : wstest::MalformedCases()) {
    FrameReader reader;
    auto events = FeedAll(reader, c.bytes, GetParam());
    // This has to be an ASSERT because events.back() below is undefined on an empty vector.
    ASSERT_FALSE(events.empty()) << c.name << ": " << testsupport::Escaped(c.bytes);
    EXPECT_EQ(events.back().kind, Kind::kProtocolError) << c.name;
    EXPECT_EQ(events.back().data, c.reason) << c.name;
    // Once finished the reader repeats its verdict.
    size_t used = 7;
    // used starts at 7, so the check for 0 passes only if Feed really writes it.
    FrameEvent again = reader.Feed("\x81\x00", &used);
    EXPECT_EQ(again.kind, Kind::kProtocolError) << c.name;
    EXPECT_EQ(used, 0u) << c.name;
  }
}

TEST_P(FrameReaderSteps, ReadsMessagesAndControlFrames) {
  std::string big(70000, 'x');  // needs the 64-bit length form
  // A repeating alphabet instead of one letter makes lost, doubled or shifted bytes show up in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // In the first byte, 0x80 marks the final fragment and the low four bits are the opcode: 0
  // continuation, 1 text, 2 binary, 8 close, 9 ping, 0xA pong. Eleven frames give eight events,
  // because three carry "abcdef" and two carry the second big message.
  std::string stream = Frame(0x81, "hello") +
                       Frame(0x02, "ab") + Frame(0x89, "abc") + Frame(0x00, "cd") + Frame(0x8A, "") +
                       Frame(0x80, "ef") +  // binary "abcdef" with a ping and a pong between its fragments
                       Frame(0x81, "") +    // empty text
                       Frame(0x82, big) +
                       Frame(0x01, big.substr(0, 300)) + Frame(0x80, big.substr(300)) +  // 16-bit + 64-bit lengths
                       Frame(0x88, ClosePayload(4004, "Authentication failed."));
  FrameReader reader;
  auto events = FeedAll(reader, stream, GetParam());
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0].kind, Kind::kMessage);
  EXPECT_TRUE(events[0].text);
  EXPECT_EQ(events[0].data, "hello");
  // Ping and pong are reported as soon as they are complete, so both come before the message whose
  // fragments surround them.
  EXPECT_EQ(events[1].kind, Kind::kPing);
  EXPECT_EQ(events[1].data, "abc");
  EXPECT_EQ(events[2].kind, Kind::kPong);
  EXPECT_EQ(events[3].kind, Kind::kMessage);
  // A continuation has opcode 0, so the type must be remembered from the first fragment, here
  // 0x02.
  EXPECT_FALSE(events[3].text);
  EXPECT_EQ(events[3].data, "abcdef");
  EXPECT_EQ(events[4].data, "");
  EXPECT_TRUE(events[4].text);
  EXPECT_EQ(events[5].data, big);
  EXPECT_FALSE(events[5].text);
  EXPECT_EQ(events[6].data, big);
  EXPECT_TRUE(events[6].text);
  EXPECT_EQ(events[7].kind, Kind::kClose);
  EXPECT_EQ(events[7].close_code, 4004);
  EXPECT_EQ(events[7].data, "Authentication failed.");
}

// Step 1 cuts inside headers, length fields and payloads, while 1 << 20 exceeds the streams built
// here and delivers each whole. The lambda gives each instance a readable name such as Step125.
INSTANTIATE_TEST_SUITE_P(Pieces, FrameReaderSteps, ::testing::Values(1, 2, 3, 7, 125, 1 << 20),
                         [](const auto& info) { return "Step" + std::to_string(info.param); });

TEST(FrameReader, AcceptsEveryValidCloseCode) {
  struct Case {
    std::string payload;
    int code;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"", 1005, ""},  // no code at all
      {ClosePayload(1000, "bye"), 1000, "bye"},
      {ClosePayload(1003), 1003, ""},
      {ClosePayload(1000, "gr\xc3\xbc\xc3\x9f"), 1000, "gr\xc3\xbc\xc3\x9f"},  // UTF-8 reason
  };
  // 1004, 1005 and 1006 are left out because the protocol reserves them and they may not be sent
  // in a close frame. 1005 appears above only as the code reported for an empty payload.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4000, 4004, 4999}) {
    cases.push_back({ClosePayload(code, "r"), code, "r"});
  }
  for (const auto& c : cases) {
    FrameReader reader;
    size_t used = 0;
    std::string bytes = Frame(0x88, c.payload);
    FrameEvent ev = reader.Feed(bytes, &used);
    EXPECT_EQ(ev.kind, Kind::kClose) << c.code << ": " << testsupport::Escaped(c.payload);
    EXPECT_EQ(ev.close_code, c.code);
    EXPECT_EQ(ev.data, c.reason);
    EXPECT_EQ(used, bytes.size());
  }
}

// One line per event, e.g. "message 10" or "too big".
std::vector<std::string> Describe(const std::vector<FrameEvent>& events) {
  std::vector<std::string> out;
  for (const FrameEvent& ev : events) {
    // Messages are reduced to their size, while for kTooBig data holds the reason text, so the
    // table can compare plain strings.
    switch (ev.kind) {
      case Kind::kMessage: out.push_back("message " + std::to_string(ev.data.size())); break;
      case Kind::kPing: out.push_back("ping"); break;
      case Kind::kTooBig: out.push_back("too big: " + ev.data); break;
      default: out.push_back("other"); break;
    }
  }
  return out;
}

TEST_P(FrameReaderSteps, HoldsMessagesToTheLimit) {
  const size_t kLimit = 10;
  // x is one byte over the limit, so x.substr(1) is exactly 10 bytes.
  const std::string x(kLimit + 1, 'x');
  // The limit applies to the sum of a message's fragments: 6 + 4 = 10 passes, 6 + 5 = 11 does not.
  // The last row announces 2^63 bytes, which would turn negative in a signed 64-bit integer. Its
  // explicit length of 10 keeps the zero bytes in the string.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"a message of exactly the limit", Frame(0x82, x.substr(1)), {"message 10"}},
      {"one frame one byte over", Frame(0x82, x), {"too big: message too big"}},
      {"fragments up to the limit", Frame(0x02, "123456") + Frame(0x80, "1234"), {"message 10"}},
      {"fragments one byte over", Frame(0x02, "123456") + Frame(0x80, "12345"), {"too big: message too big"}},
      {"control frames between fragments do not count",
       Frame(0x02, "123456") + Frame(0x89, std::string(100, 'p')) + Frame(0x80, "1234"), {"ping", "message 10"}},
      {"each message has the whole limit", Frame(0x81, x.substr(1)) + Frame(0x82, x.substr(1)),
       {"message 10", "message 10"}},
      {"a 64-bit length with the top bit set", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       {"too big: message too big"}},
  };
  for (const Case& c : cases) {
    FrameReader reader(false, kLimit);
    EXPECT_EQ(Describe(FeedAll(reader, c.bytes, GetParam())), c.want) << c.name;
  }
}

TEST(FrameReader, TheDefaultLimitIsJudgedFromTheHeader) {
  // The largest message allowed: the reader waits for its bytes, which it
  // takes as they come rather than allocating the announced length.
  FrameReader reader;
  size_t used = 0;
  std::string bytes = wstest::FrameHead(0x82, kMaxMessageBytes) + "abc";
  EXPECT_EQ(reader.Feed(bytes, &used).kind, Kind::kNeedMore);
  EXPECT_EQ(used, bytes.size());

  // One byte more is refused before any payload arrives.
  FrameReader over;
  // Only the header is fed, so the verdict can rest on nothing but the announced length.
  EXPECT_EQ(over.Feed(wstest::FrameHead(0x82, kMaxMessageBytes + 1), &used).kind, Kind::kTooBig);
}

TEST(FrameReader, CompressionAllowsRsv1OnlyWhenAgreedAndOnlyOnMessageStart) {
  FrameReader agreed(true);
  size_t used = 0;
  // 0x41 is RSV1 (0x40) plus text without the final bit. The first fragment completes no event, so
  // the same call goes on to the second and returns the joined message. The compressed flag comes
  // from the first frame, and data is left as received, not inflated.
  FrameEvent ev = agreed.Feed(Frame(0x41, "x") + Frame(0x80, "y"), &used);
  EXPECT_EQ(ev.kind, Kind::kMessage);
  EXPECT_TRUE(ev.compressed);
  EXPECT_EQ(ev.data, "xy");

  FrameReader on_continuation(true);
  // 0xC0 is final plus RSV1 on a continuation, which is refused even though compression was
  // agreed.
  ev = on_continuation.Feed(Frame(0x01, "x") + Frame(0xC0, "y"), &used);
  EXPECT_EQ(ev.kind, Kind::kProtocolError);
  EXPECT_EQ(ev.data, "unexpected reserved bits 0x40");

  FrameReader on_ping(true);
  ev = on_ping.Feed(Frame(0xC9, ""), &used);
  EXPECT_EQ(ev.data, "unexpected reserved bits 0x40");
}

// Decodes a client frame produced by AppendFrame.
TEST(AppendFrame, MasksPayloadsOfEveryLengthForm) {
  // The fixed seed makes a failure repeatable. The lengths sit on both sides of the changes of
  // form at 125/126 and 65535/65536.
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 5u, 125u, 126u, 127u, 65535u, 65536u, 100003u}) {
    std::string payload(n, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    // Existing content shows that AppendFrame adds to out and does not overwrite it.
    std::string out = "prefix";
    AppendFrame(out, Opcode::kBinary, payload, mask);
    ASSERT_EQ(out.substr(0, 6), "prefix");
    std::string_view f = std::string_view(out).substr(6);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x82) << n;
    EXPECT_EQ(static_cast<uint8_t>(f[1]) & 0x80, 0x80) << "mask bit, n=" << n;
    size_t len7 = static_cast<uint8_t>(f[1]) & 0x7f;
    // Bytes before the mask: 2 for short payloads, 4 when the 7-bit field is 126, 10 when it is
    // 127.
    size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    uint64_t len = len7;
    if (header > 2) {
      len = 0;
      // The extended length is big-endian: for n = 126 the bytes 0x00 0x7E give 0 << 8 | 126.
      for (size_t i = 2; i < header; ++i) len = len << 8 | static_cast<uint8_t>(f[i]);
    }
    EXPECT_EQ(len, n);
    // The shortest form that fits is required, so 65535 still uses marker 126 and 65536 moves to
    // 127.
    EXPECT_EQ(len7, n < 126 ? n : n <= 65535 ? 126u : 127u);
    ASSERT_EQ(f.size(), header + 4 + n);
    EXPECT_EQ(f.substr(header, 4), std::string_view("\x12\x34\x56\x78", 4));
    std::string unmasked(f.substr(header + 4));
    // XOR with the same mask byte undoes the masking, and i & 3 cycles through the four bytes.
    for (size_t i = 0; i < n; ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i & 3]);
    EXPECT_EQ(unmasked, payload) << n;
  }
}

}  // namespace
}  // namespace websocket
