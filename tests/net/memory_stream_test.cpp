// The test streams of tests/support behave as the sockets they stand in for.
#include "memory_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "failing_stream.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Reads until the stream ends or fails and appends how it ended, as in "hello<eof>", so one string
// comparison checks both the bytes and the ending.
std::string ReadAll(net::Stream& s) {
  std::string out;
  char buf[3];  // small, so that reads come in pieces
  for (;;) {
    // The deadline is renewed for each read: it limits one silence, not the whole transfer, and
    // turns a missing end into a visible timeout.
    auto n = s.Read(buf, sizeof buf, platform::Clock::now() + 10s);
    if (!n.ok()) return out + "<" + n.error().text() + ">";
    if (*n == 0) return out + "<eof>";
    out.append(buf, *n);
  }
}

TEST(MemoryStream, CarriesBytesBothWaysUntilTheWriterEnds) {
  auto [client, server] = MakeMemoryStreamPair();
  ASSERT_TRUE(client->Write("hello", std::nullopt).ok());
  ASSERT_TRUE(server->Write("world", std::nullopt).ok());
  EXPECT_EQ(client->UnreadByPeer(), 5u);
  // Ends one direction only. The five bytes already written must still reach the server before it
  // sees the end.
  client->EndWrites();
  EXPECT_EQ(ReadAll(*server), "hello<eof>");
  EXPECT_TRUE(client->Write("more", std::nullopt).Is(base::ErrorCode::kClosed));
  server->EndWrites();
  EXPECT_EQ(ReadAll(*client), "world<eof>") << "the side that ended its writes still reads";
}

TEST(MemoryStream, CloseNowEndsABlockedReadAndTheConnection) {
  auto [client, server] = MakeMemoryStreamPair();
  // The future is declared after the pair, so it is destroyed first, and its destructor waits for
  // the thread. The captured reference therefore stays valid even if an ASSERT returns early.
  auto blocked = std::async(std::launch::async, [&c = *client] {
    char b;
    return c.Read(&b, 1, std::nullopt);
  });
  ASSERT_TRUE(server->Write("sent before", std::nullopt).ok());
  auto first = blocked.get();
  ASSERT_TRUE(first.ok());
  // The buffer holds one byte, so 10 of the 11 bytes sent remain for the next reader.
  EXPECT_EQ(*first, 1u);

  auto blocked_again = std::async(std::launch::async, [&c = *client] {
    char b[64];
    (void)c.Read(b, sizeof b, std::nullopt);  // takes the rest of "sent before"
    // Nothing is left to read and the server has not ended its writes, so only CloseNow can end
    // this call, which has no deadline.
    return c.Read(b, sizeof b, std::nullopt);
  });
  std::this_thread::sleep_for(50ms);  // most likely blocked by now; either way it must end
  client->CloseNow();
  auto r = blocked_again.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kClosed));
  // The peer sees an ordinary end of stream rather than an error; only its writes fail.
  EXPECT_EQ(ReadAll(*server), "<eof>");
  EXPECT_EQ(server->Write("x", std::nullopt).text(), "write: broken pipe");
}

TEST(MemoryStream, DeadlinesOnSilenceAndOnAPeerThatDoesNotRead) {
  auto [client, server] = MakeMemoryStreamPair(/*capacity=*/4);
  char b[8];
  auto r = client->Read(b, sizeof b, platform::Clock::now() + 20ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_TRUE(r.error().Is(base::ErrorCode::kTimeout));

  auto st = client->Write("0123456789", platform::Clock::now() + 20ms);
  EXPECT_TRUE(st.Is(base::ErrorCode::kTimeout)) << st.text();
  // A timed-out write is not undone: "0123" stays queued and leads what the reader receives below.
  EXPECT_EQ(client->UnreadByPeer(), 4u) << "the writer stops at the capacity";

  // A reader makes room and the write goes through.
  auto reader = std::async(std::launch::async, [&s = *server] { return ReadAll(s); });
  // Ten bytes cannot fit into a capacity of 4, so the reader must already be running on its own
  // thread.
  ASSERT_TRUE(client->Write("abcdefghij", platform::Clock::now() + 10s).ok());
  // Without this the reader would wait out its deadline and end with "<i/o timeout>".
  client->EndWrites();
  EXPECT_EQ(reader.get(), "0123abcdefghij<eof>");
}

// N is the index of the first failing operation, counting reads and writes together: with N = 2
// the first write and read succeed, and operations 2 and 3 fail.
TEST(FailingStream, FailsFromTheNthOperationOn) {
  for (size_t n = 0; n < 4; ++n) {
    auto [client, server] = MakeMemoryStreamPair();
    // Supplies more than the two bytes the loop can read, as those reads have no deadline and
    // would otherwise block.
    ASSERT_TRUE(server->Write("abc", std::nullopt).ok());
    // Shared with the stream, so the test can still read the count afterwards.
    auto count = std::make_shared<FailCount>(n, base::Error("injected"));
    FailingStream s(std::move(client), count);
    // Operations 0 to 3: write, read, write, read.
    std::string got;
    for (size_t op = 0; op < 4; ++op) {
      char b;
      base::Status st = op % 2 == 0 ? s.Write("x", std::nullopt) : s.Read(&b, 1, std::nullopt).status();
      EXPECT_EQ(st.ok(), op < n) << "operation " << op << " with N = " << n;
      if (!st.ok()) {
        EXPECT_EQ(st.text(), "injected");
      }
    }
    EXPECT_TRUE(count->Reached());
    // Failed operations count too, so the total is 4 for every N.
    EXPECT_EQ(count->count(), 4u);
  }
}

}  // namespace
}  // namespace testsupport
