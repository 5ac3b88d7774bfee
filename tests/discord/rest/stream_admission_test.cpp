// When requests may go to curl: the admission of one place, driven by the
// events the HTTPS client reports, without curl.
#include "discord/rest/stream_admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using discord::rest::kAssumedStreamsPerConnection;
using discord::rest::Protocol;
using discord::rest::StreamAdmission;
using Ids = std::vector<StreamAdmission::RequestId>;

// Requests numbered from..to, queued in order.
void EnqueueRange(StreamAdmission& a, uint64_t from, uint64_t to) {
  for (uint64_t id = from; id <= to; ++id) a.Enqueue(id);
}

// Has each admitted request reach connection c (HTTP/2), as curl does when
// it finds room there.
void ReachAll(StreamAdmission& a, const Ids& ids, uint64_t c) {
  for (uint64_t id : ids) a.Reached(id, c, Protocol::kHttp2);
}

// A place with one HTTP/2 connection (number 1) that has answered request
// 1, which is still open on it; the queue holds requests 2..to.
StreamAdmission WarmHttp2(uint64_t to) {
  StreamAdmission a;
  EnqueueRange(a, 1, to);
  EXPECT_EQ(a.Admit(), Ids{1});
  a.Opened(1);
  a.Reached(1, 1, Protocol::kHttp2);
  a.Answered(1);
  a.EndOfPass();
  return a;
}

TEST(StreamAdmission, ANewPlaceSendsOneRequestUntilItsConnectionHasAnswered) {
  StreamAdmission a;
  EnqueueRange(a, 1, 300);
  EXPECT_EQ(a.Admit(), Ids{1});
  EXPECT_TRUE(a.Admit().empty()) << "not yet placed";
  a.Opened(1);
  EXPECT_TRUE(a.Admit().empty()) << "its connection is being set up";
  a.Reached(1, 7, Protocol::kHttp2);
  EXPECT_TRUE(a.Admit().empty()) << "no answer yet, so no SETTINGS either";
  a.Answered(1);
  const Ids next = a.Admit();
  ASSERT_EQ(next.size(), static_cast<size_t>(kAssumedStreamsPerConnection - 1));
  EXPECT_EQ(next.front(), 2u);
  EXPECT_EQ(next.back(), static_cast<uint64_t>(kAssumedStreamsPerConnection));
}

TEST(StreamAdmission, OverHttp1AFewGoAtOnceAndTheRestFollowAsTheyEnd) {
  StreamAdmission a;
  EnqueueRange(a, 1, 50);
  EXPECT_EQ(a.Admit(), Ids{1});
  a.Opened(1);
  a.Reached(1, 1, Protocol::kHttp1);
  Ids more = a.Admit();
  ASSERT_EQ(more.size(), discord::rest::kMaxHttp1InFlight - 1);
  EXPECT_TRUE(a.Admit().empty());
  a.Left(more[0]);
  const Ids one = a.Admit();
  EXPECT_EQ(one.size(), 1u) << "one ended, one goes";
  more.erase(more.begin());
  more.insert(more.end(), one.begin(), one.end());
  Ids rest;
  while (a.queued() > 0) {
    for (uint64_t id : more) a.Left(id);
    more = a.Admit();
    rest.insert(rest.end(), more.begin(), more.end());
  }
  EXPECT_EQ(rest.back(), 50u);
  // With its requests done and its connections closed the place is new
  // again.
  a.Left(1);
  for (uint64_t id : rest) a.Left(id);
  a.Closed(1);
  EnqueueRange(a, 51, 60);
  EXPECT_EQ(a.Admit().size(), 1u);
}

TEST(StreamAdmission, AFullConnectionGetsOneRequestThatFindsOutWhetherItTakesMore) {
  StreamAdmission a = WarmHttp2(400);
  Ids batch = a.Admit();
  ASSERT_EQ(batch.size(), static_cast<size_t>(kAssumedStreamsPerConnection - 1));
  ReachAll(a, batch, 1);
  // Full by what we know: one request alone.
  Ids probe = a.Admit();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_TRUE(a.Admit().empty()) << "the lone request is not placed yet";
  // It rode the same connection: the limit is one higher.
  a.Reached(probe[0], 1, Protocol::kHttp2);
  a.EndOfPass();
  EXPECT_EQ(a.stream_limit(), kAssumedStreamsPerConnection + 1);
  probe = a.Admit();
  ASSERT_EQ(probe.size(), 1u);
  // This one opened a connection: the first is full at 101.
  a.Opened(probe[0]);
  a.EndOfPass();
  EXPECT_EQ(a.stream_limit(), kAssumedStreamsPerConnection + 1);
  EXPECT_TRUE(a.Admit().empty()) << "nothing beyond while the new connection is set up";
  // A stream ends on the first: one request fits there, beside the opening.
  a.Left(2);
  EXPECT_EQ(a.Admit().size(), 1u);
}

TEST(StreamAdmission, ARequestThatFitsOnlyBecauseOthersEndedTeachesNothing) {
  StreamAdmission a = WarmHttp2(300);
  ReachAll(a, a.Admit(), 1);
  const Ids probe = a.Admit();
  ASSERT_EQ(probe.size(), 1u);
  // Two streams ended in the pass before curl placed the lone request, so
  // curl saw 98 and had room: the connection carries 101 by our books only
  // until those two are counted out.
  a.Reached(probe[0], 1, Protocol::kHttp2);
  a.Left(2);
  a.Left(3);
  a.EndOfPass();
  EXPECT_EQ(a.stream_limit(), kAssumedStreamsPerConnection);
  EXPECT_EQ(a.Admit().size(), 1u) << "room for one after the two that ended";
}

TEST(StreamAdmission, AServerAllowingFewerStreamsIsLearnedWhenCurlOpensAConnection) {
  StreamAdmission a = WarmHttp2(300);
  const Ids batch = a.Admit();
  ASSERT_EQ(batch.size(), static_cast<size_t>(kAssumedStreamsPerConnection - 1));
  // The server allows 10: curl places nine beside the first, opens a
  // connection for the next and attaches the rest to it, where the client
  // stops them before sending; they leave and are queued again.
  ReachAll(a, Ids(batch.begin(), batch.begin() + 9), 1);
  a.Opened(batch[9]);
  // Two streams ended in the same pass, before curl chose: it counted 8.
  a.Left(batch[0]);
  a.Left(batch[1]);
  for (size_t i = 10; i < batch.size(); ++i) {
    a.Left(batch[i]);
    a.EnqueueFront(batch[i]);
  }
  a.EndOfPass();
  EXPECT_EQ(a.stream_limit(), 8);
  EXPECT_EQ(a.Admit().size(), 0u) << "the first connection is full at 8";
  // The new connection is up and has answered: 8 streams there too.
  a.Reached(batch[9], 2, Protocol::kHttp2);
  a.Answered(batch[9]);
  EXPECT_EQ(a.Admit().size(), 7u);
}

TEST(StreamAdmission, AnIdleConnectionIsTriedWithOneRequest) {
  StreamAdmission a = WarmHttp2(1);
  a.Left(1);  // answered in full: the connection is idle
  EnqueueRange(a, 2, 200);
  const Ids first = a.Admit();
  ASSERT_EQ(first, Ids{2});
  a.Reached(2, 1, Protocol::kHttp2);
  EXPECT_EQ(a.Admit().size(), static_cast<size_t>(kAssumedStreamsPerConnection - 1));
}

TEST(StreamAdmission, AConnectionCurlPassedOverOrMovedARequestOffTakesNothingMore) {
  // Passed over while idle: closed by the server, or shutting down.
  StreamAdmission idle = WarmHttp2(1);
  idle.Left(1);
  EnqueueRange(idle, 2, 10);
  ASSERT_EQ(idle.Admit(), Ids{2});
  idle.Opened(2);
  idle.EndOfPass();
  idle.Reached(2, 2, Protocol::kHttp2);
  idle.Answered(2);
  EXPECT_EQ(idle.Admit().size(), 8u) << "all on the new connection";
  EXPECT_EQ(idle.stream_limit(), kAssumedStreamsPerConnection) << "nothing learned from it";

  // A request moved off its connection (refused, or the connection died).
  StreamAdmission moved = WarmHttp2(20);
  Ids batch = moved.Admit();
  ReachAll(moved, batch, 1);
  moved.Opened(batch[0]);
  moved.EndOfPass();
  EXPECT_EQ(moved.stream_limit(), kAssumedStreamsPerConnection);
  moved.Reached(batch[0], 2, Protocol::kHttp2);
  moved.Answered(batch[0]);
  for (uint64_t id = 21; id <= 30; ++id) moved.Enqueue(id);
  EXPECT_EQ(moved.Admit().size(), 10u);
}

TEST(StreamAdmission, QueuedRequestsLeaveInOrderAndOnRequest) {
  StreamAdmission a;
  EnqueueRange(a, 1, 3);
  EXPECT_TRUE(a.Dequeue(2));
  EXPECT_FALSE(a.Dequeue(2));
  a.EnqueueFront(9);
  EXPECT_EQ(a.Admit(), Ids{9});
  a.Opened(9);
  a.Reached(9, 1, Protocol::kHttp1);
  EXPECT_EQ(a.Admit(), (Ids{1, 3}));
  EXPECT_EQ(a.queued(), 0u);
}

}  // namespace
