// Waiting on many sockets at once: readiness, deadlines, and wake-ups from
// another thread, the same on every system.
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_os.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A connected pair: our Socket, and the peer's plain descriptor.
struct Pair {
  std::unique_ptr<Socket> ours;
  int peer = -1;
  ~Pair() {
    if (peer >= 0) testsupport::CloseSocket(peer);
  }
};

std::unique_ptr<Pair> Connect() {
  int port = 0;
  const int listener = testsupport::ListenLoopback(&port);
  auto pair = std::make_unique<Pair>();
  auto sock = Socket::Connect("127.0.0.1", std::to_string(port), Clock::now() + 10s);
  EXPECT_TRUE(sock.ok()) << sock.error().text();
  if (sock.ok()) pair->ours = std::move(*sock);
  pair->peer = testsupport::AcceptOn(listener);
  testsupport::CloseSocket(listener);
  return pair;
}

TEST(Poller, ReadyWhenThePeerWritesOrEnds) {
  auto poller = Poller::New();
  ASSERT_TRUE(poller.ok()) << poller.error().text();
  auto a = Connect(), b = Connect();
  ASSERT_TRUE(a->ours && b->ours);
  std::vector<Poller::Watch> watches = {{a->ours.get(), true, false}, {b->ours.get(), true, false}};
  std::vector<Poller::Ready> ready;

  // Nothing to read: the deadline ends the wait, with nothing ready.
  const auto start = Clock::now();
  ASSERT_TRUE((*poller)->Wait(watches, start + 50ms, ready).ok());
  EXPECT_TRUE(ready.empty());
  EXPECT_GE(Clock::now() - start, 40ms);

  // The second socket's peer writes: it alone is ready, to be read.
  ASSERT_TRUE(testsupport::SendAll(b->peer, "x"));
  ASSERT_TRUE((*poller)->Wait(watches, Clock::now() + 10s, ready).ok());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].watch, 1u);
  EXPECT_TRUE(ready[0].read);
  EXPECT_FALSE(ready[0].write);

  // The first one's peer goes away: it shows as readable too, and the
  // read tells the end.
  testsupport::CloseSocket(a->peer);
  a->peer = -1;
  std::vector<Poller::Watch> first = {{a->ours.get(), true, false}};
  ASSERT_TRUE((*poller)->Wait(first, Clock::now() + 10s, ready).ok());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].read);
  char c;
  auto r = a->ours->ReceiveSome(&c, 1);
  EXPECT_TRUE(!r.ok() || *r == 0);

  // A connected socket is writable at once.
  std::vector<Poller::Watch> writing = {{b->ours.get(), false, true}};
  ASSERT_TRUE((*poller)->Wait(writing, Clock::now() + 10s, ready).ok());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].write);
}

TEST(Poller, WakeEndsTheWaitAndIsNeverLost) {
  auto poller = Poller::New();
  ASSERT_TRUE(poller.ok()) << poller.error().text();
  std::vector<Poller::Ready> ready;
  // A wake-up before the wait ends that wait at once.
  (*poller)->Wake();
  auto start = Clock::now();
  ASSERT_TRUE((*poller)->Wait({}, start + 30s, ready).ok());
  EXPECT_LT(Clock::now() - start, 10s);
  // Taken once: the next wait lasts until its deadline.
  start = Clock::now();
  ASSERT_TRUE((*poller)->Wait({}, start + 50ms, ready).ok());
  EXPECT_GE(Clock::now() - start, 40ms);
  // From another thread, during the wait.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*poller)->Wake();
  });
  start = Clock::now();
  ASSERT_TRUE((*poller)->Wait({}, start + 30s, ready).ok());
  EXPECT_LT(Clock::now() - start, 10s);
  waker.join();
}

}  // namespace
}  // namespace platform
