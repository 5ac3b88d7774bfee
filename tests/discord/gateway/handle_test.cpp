// HandleGatewayMessage on text and zlib messages, without a connection.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "manual_clock.h"

namespace {

using namespace std::chrono_literals;
using websocket::MessageKind;

// Returns s as one complete zlib stream. compressBound gives the worst-case size, so the buffer is
// large enough before the real length is known.
std::string Zlib(std::string_view s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  // compress has replaced n with the length it wrote; without this cut the message would carry
  // zero bytes after the end of the stream.
  out.resize(n);
  return out;
}

// The sequence 42 differs from the 3 that SetUp leaves, so a test can tell whether this message
// was taken or dropped.
const std::string kMessage =
    R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":{"id":"5","channel_id":"7","content":"work",)"
    R"("timestamp":"2024-03-07T09:04:05.000000+00:00","author":{"id":"9","username":"u"}}})";

// Gives each test a fresh client at sequence 3, with a handler that copies what it receives into
// plain fields. Those need no lock: delivery is synchronous, and the one test with threads sends
// RESUMED, which this handler does not listen to.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = discord::NewDiscordClient("Bot t", {}, clock_);
    client_->SyncDelivery = true;  // handlers run before HandleGatewayMessage returns
    client_->OnMessageCreate([this](discord::DiscordClient&, const discord::MessageEvent& m) {
      ++messages_;
      last_content_ = m.content;
      had_author_ = m.author.has_value();
    });
    SetSequence(3);
  }
  // Through a dispatch that no handler here listens to.
  void SetSequence(int64_t s) {
    // The number goes last in the JSON so that it can simply be appended. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kText,
                                              R"({"op":0,"t":"RESUMED","d":{},"s":)" + std::to_string(s) + "}")
                    .ok());
    ASSERT_EQ(client_->LastSequence(), s);
  }
  std::shared_ptr<gatewaytest::ManualClock> clock_ = std::make_shared<gatewaytest::ManualClock>();
  std::shared_ptr<discord::DiscordClient> client_;
  int messages_ = 0;
  std::string last_content_;
  bool had_author_ = false;
};

TEST_F(MessageTest, DispatchAsTextAndAsZlibStoresSequenceAndDelivers) {
  for (MessageKind kind : {MessageKind::kText, MessageKind::kBinary}) {
    // Back to 3 before each kind; otherwise the 42 stored by the text pass would satisfy the check
    // in the zlib pass.
    SetSequence(3);
    std::string bytes = kind == MessageKind::kText ? kMessage : Zlib(kMessage);
    auto e = discord::HandleGatewayMessage(*client_, kind, bytes);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e->op, 0);
    EXPECT_EQ(e->t, "MESSAGE_CREATE");
    EXPECT_EQ(client_->LastSequence(), 42);
  }
  EXPECT_EQ(messages_, 2);
  EXPECT_EQ(last_content_, "work");
  EXPECT_TRUE(had_author_);
}

// Both strings are whole streams with their own header and checksum, so the second decodes only if
// nothing of the first stream's state is carried over.
TEST_F(MessageTest, EachBinaryMessageIsItsOwnStream) {
  std::string a = Zlib(R"({"op":0,"s":1,"t":"RESUMED","d":{}})");
  std::string b = Zlib(R"({"op":0,"s":2,"t":"RESUMED","d":{}})");
  ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kBinary, a).ok());
  ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kBinary, b).ok());
  EXPECT_EQ(client_->LastSequence(), 2);
}

// The inflater's memory is kept between messages but lent to one decoding
// at a time: messages decoded on several threads at once (each thread
// ending afterwards) are each decoded alone.
TEST_F(MessageTest, ZlibMessagesDecodedOnSeveralThreadsAtOnceStayApart) {
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 uses 1000 to 1199 and thread 3 uses 4000 to 4199. The ranges never meet and
        // each thread fills "d" with its own letter, so output from another thread's message
        // cannot pass as this one's.
        const int64_t s = 1000 * (t + 1) + i;
        // A "d" long enough to take several reads of the inflater.
        const std::string d = R"({"trace":")" + std::string(3000 + 7 * i, static_cast<char>('a' + t)) + R"("})";
        auto e = discord::HandleGatewayMessage(
            *client_, MessageKind::kBinary,
            Zlib(R"({"op":0,"t":"RESUMED","s":)" + std::to_string(s) + R"(,"d":)" + d + "}"));
        // The check uses the returned envelope, not LastSequence, which the threads overwrite for
        // one another.
        if (!e.ok() || e->s != s || e->d.bytes != d) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The cases share one client, and a message that fails must leave the sequence at 3 and the
// handler uncalled. The plain kMessage sent as binary starts with '{' (0x7b), whose low four bits
// are 11 where zlib requires 8; "x" (0x78) has the right bits but is only half of the two-byte
// header, hence the different error.
TEST_F(MessageTest, BadMessagesAreDroppedWithTheirError) {
  std::string zipped = Zlib(kMessage);
  std::string corrupt = zipped;
  // Damages the middle and leaves the header intact. Where the inflater notices depends on the
  // compressed bytes, so only the failure is checked below, not its text.
  corrupt[zipped.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    MessageKind kind;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not json", MessageKind::kText, "hello", "invalid character 'h' looking for beginning of value"},
      {"empty text", MessageKind::kText, "", "EOF"},
      {"cut text", MessageKind::kText, R"({"op":0,)", "unexpected EOF"},
      {"not an object", MessageKind::kText, "[1]",
       "json: cannot unmarshal array into value of type discord.GatewayEnvelope"},
      {"wrong op type", MessageKind::kText, R"({"op":"0"})",
       "json: cannot unmarshal string into struct field GatewayEnvelope.op of type int64"},
      {"no zlib header", MessageKind::kBinary, kMessage, "zlib: invalid header"},
      {"one byte", MessageKind::kBinary, "x", "unexpected EOF"},
      {"first half of a stream", MessageKind::kBinary, zipped.substr(0, zipped.size() / 2), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto e = discord::HandleGatewayMessage(*client_, c.kind, c.bytes);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().text(), c.error) << c.name;
    EXPECT_EQ(client_->LastSequence(), 3) << c.name;
  }
  auto e = discord::HandleGatewayMessage(*client_, MessageKind::kBinary, corrupt);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(client_->LastSequence(), 3);
  EXPECT_EQ(messages_, 0);
}

TEST_F(MessageTest, OpCodesWithoutAConnection) {
  // A dispatch without "s" stores 0; what follows the first value is ignored.
  ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"t":"RESUMED","d":{}} trailing)").ok());
  EXPECT_EQ(client_->LastSequence(), 0);

  // Op 11 sets LastAckTime (UTC) and its monotonic twin to the clock's now.
  (void)clock_->Sleep(5s, nullptr);  // moves the clock on
  // Both times must differ from now beforehand, or the equalities after op 11 would hold even if
  // it stored nothing.
  ASSERT_NE(client_->LastAckTime(), clock_->WallNow());
  ASSERT_NE(client_->GatewayHealth().last_ack, clock_->Now());
  ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"op":11})").ok());
  EXPECT_EQ(client_->LastAckTime(), clock_->WallNow());
  EXPECT_EQ(client_->GatewayHealth().last_ack, clock_->Now());

  // Unknown op codes and the Hello change nothing.
  SetSequence(8);
  // Carries "s":5 to show that an op code other than a dispatch does not overwrite the stored 8.
  auto e = discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"op":99,"s":5,"d":{"x":1}})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->op, 99);
  EXPECT_EQ(client_->LastSequence(), 8);
  ASSERT_TRUE(discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"op":10,"d":{"heartbeat_interval":41250}})").ok());

  // Op 1 and op 9 answer on the connection; without one the send fails.
  e = discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"op":1})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "no websocket connection exists");
  e = discord::HandleGatewayMessage(*client_, MessageKind::kText, R"({"op":9,"d":false})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(client_->LastSequence(), 8);
}

// The envelope parses, so the sequence is stored and the call succeeds, though "d" does not
// decode. The handler gets none of it, not even the readable "work".
TEST_F(MessageTest, UndecodableMessageStillReachesTheHandlerEmpty) {
  auto e = discord::HandleGatewayMessage(
      *client_, MessageKind::kText,
      R"({"op":0,"s":9,"t":"MESSAGE_CREATE","d":{"content":"work","author":{"id":"1"},"components":[{"type":9}]}})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(client_->LastSequence(), 9);
  // This count proves that the handler ran: the empty content and missing author below are also
  // the fixture's starting values.
  EXPECT_EQ(messages_, 1);
  EXPECT_EQ(last_content_, "");
  EXPECT_FALSE(had_author_);
}

}  // namespace
