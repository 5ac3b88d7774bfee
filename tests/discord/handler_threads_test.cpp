#include "discord/handler_threads.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_test_util.h"

namespace discord {
namespace {

using namespace std::chrono_literals;
using testing_threads::CountingStarter;
using testing_threads::Eventually;
using testing_threads::Gate;
using testing_threads::kPatience;
using testing_threads::Tally;

std::chrono::steady_clock::time_point In(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

class HandlerThreadsTest : public ::testing::Test {
 protected:
  // Parked threads stay unless a test sets a shorter idle time: no test
  // depends on how fast the machine is.
  HandlerThreadsTest() { threads_.SetIdleTime(1h); }

  // Every call has returned and every thread has ended before the test's
  // locals go: nothing runs on after the test.
  void TearDown() override {
    EXPECT_TRUE(threads_.Stop(In(kPatience)));
    EXPECT_TRUE(counting_.WaitForAllEnded());
  }

  // Hands task to the cache; the test fails if it is refused.
  void Run(std::function<void()> task) {
    base::Status st = threads_.Run(task);
    ASSERT_TRUE(st.ok()) << st.text();
  }

  // Records the calling thread's id; safe from any thread.
  void Record(std::thread::id* slot) {
    std::lock_guard lock(mu_);
    *slot = std::this_thread::get_id();
  }
  std::thread::id Read(const std::thread::id& slot) {
    std::lock_guard lock(mu_);
    return slot;
  }

  CountingStarter counting_;
  HandlerThreads threads_{counting_.Starter()};
  std::mutex mu_;  // guards the ids written by Record
};

// Each call waits until every call of its round is running. With a queue,
// or a cap on threads, the round could not complete and the waits would run
// out. The second round finds the first round's threads parked: they take
// its first calls, and new threads start for the rest.
TEST_F(HandlerThreadsTest, EveryCallStartsAtOnceOnAParkedThreadOrANewOne) {
  constexpr size_t kN = 8;
  Tally running;
  Tally finished;
  std::atomic<size_t> saw_all{0};
  auto round = [&](size_t calls) {
    size_t target = running.Get() + calls;
    for (size_t i = 0; i < calls; ++i) {
      Run([&, target] {
        running.Add();
        if (running.WaitFor(target)) ++saw_all;
        finished.Add();
      });
    }
    ASSERT_TRUE(finished.WaitFor(target));
  };

  round(kN);
  EXPECT_EQ(saw_all.load(), kN);
  EXPECT_EQ(counting_.Starts(), kN);
  ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == kN; }));

  round(2 * kN);
  EXPECT_EQ(saw_all.load(), 3 * kN);
  EXPECT_EQ(counting_.Starts(), 2 * kN);  // kN reused, kN new
  EXPECT_EQ(threads_.Count().threads, 2 * kN);
}

TEST_F(HandlerThreadsTest, SequentialCallsReuseOneParkedThread) {
  constexpr size_t kCalls = 5;
  std::array<std::thread::id, kCalls> ran_on;
  Tally done;
  for (size_t i = 0; i < kCalls; ++i) {
    Run([&, i] {
      Record(&ran_on[i]);
      done.Add();
    });
    ASSERT_TRUE(done.WaitFor(i + 1));
    ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == 1; }));
  }
  EXPECT_EQ(counting_.Starts(), 1u);
  for (size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(Read(ran_on[i]), Read(ran_on[0])) << "call " << i;
  }
  EXPECT_NE(Read(ran_on[0]), std::this_thread::get_id());
}

// Under light load the same thread serves every call, so the others stay
// idle and retire: the most recently parked thread takes the next call.
TEST_F(HandlerThreadsTest, TheMostRecentlyParkedThreadTakesTheNextCall) {
  std::array<std::thread::id, 3> held_on;
  std::array<Gate, 3> gates;
  Tally running;
  for (size_t i = 0; i < 3; ++i) {
    Run([&, i] {
      Record(&held_on[i]);
      running.Add();
      gates[i].Wait();
    });
  }
  ASSERT_TRUE(running.WaitFor(3));
  size_t parked = 0;
  for (size_t i : {1, 0, 2}) {  // parks the threads in this order
    gates[i].Open();
    ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == parked + 1; }));
    ++parked;
  }

  std::thread::id next_on;
  Tally done;
  Run([&] {
    Record(&next_on);
    done.Add();
  });
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(Read(next_on), Read(held_on[2]));
  EXPECT_EQ(counting_.Starts(), 3u);
}

TEST_F(HandlerThreadsTest, IdleThreadsRetireAndLaterCallsStartNewOnes) {
  threads_.SetIdleTime(20ms);
  Tally running;
  Tally finished;
  for (int i = 0; i < 3; ++i) {
    Run([&] {
      running.Add();
      running.WaitFor(3);  // all three at once: three threads
      finished.Add();
    });
  }
  ASSERT_TRUE(finished.WaitFor(3));
  ASSERT_EQ(counting_.Starts(), 3u);

  EXPECT_TRUE(Eventually([&] { return threads_.Count().threads == 0; }));
  EXPECT_TRUE(Eventually([&] { return counting_.Ended() == 3; }));

  Run([&] { finished.Add(); });
  EXPECT_TRUE(finished.WaitFor(4));
  EXPECT_EQ(counting_.Starts(), 4u);
}

TEST_F(HandlerThreadsTest, AFailedStartLeavesTheCallWithTheCaller) {
  int attempts = 0;
  ThreadStarter failing = [&](std::function<void()>&) -> base::Status {
    ++attempts;
    return base::Error("cannot start thread: Resource temporarily unavailable");
  };
  threads_.SetStarter(failing);
  bool ran = false;
  std::function<void()> task = [&] { ran = true; };
  base::Status st = threads_.Run(task);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "cannot start thread: Resource temporarily unavailable");
  EXPECT_FALSE(st.Is(base::ErrorCode::kStopping));
  EXPECT_EQ(attempts, 1);
  ASSERT_TRUE(task);  // still the caller's, and still the same call
  task();
  EXPECT_TRUE(ran);
  EXPECT_EQ(threads_.Count().threads, 0u);
  EXPECT_EQ(threads_.Count().started, 0u);

  // A parked thread takes a call without starting one, so a failing starter
  // does not matter then.
  threads_.SetStarter(counting_.Starter());
  Tally done;
  Run([&] { done.Add(); });
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == 1; }));
  threads_.SetStarter(failing);
  Run([&] { done.Add(); });
  EXPECT_TRUE(done.WaitFor(2));
  EXPECT_EQ(attempts, 1);
}

TEST_F(HandlerThreadsTest, StopRefusesNewCallsRetiresParkedThreadsAndWaitsForRunningOnes) {
  // What a call holds, as the client's calls hold the client.
  auto held = std::make_shared<int>(0);
  Gate release;
  Tally running;
  Run([&, held] {
    running.Add();
    release.Wait();
  });
  ASSERT_TRUE(running.WaitFor(1));
  Tally done;
  Run([&] { done.Add(); });  // a second thread, which then parks
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == 1; }));

  // The held call keeps Stop from finishing by its deadline.
  EXPECT_FALSE(threads_.Stop(In(50ms)));
  bool later_ran = false;
  std::function<void()> later = [&] { later_ran = true; };
  base::Status st = threads_.Run(later);
  EXPECT_TRUE(st.Is(base::ErrorCode::kStopping)) << st.text();
  ASSERT_TRUE(later);  // left with the caller
  // The parked thread was woken and retired, long before its idle hour.
  EXPECT_TRUE(Eventually([&] { return threads_.Count().threads == 1 && counting_.Ended() == 1; }));
  EXPECT_EQ(threads_.Count().parked, 0u);

  release.Open();
  EXPECT_TRUE(threads_.Stop(In(kPatience)));
  EXPECT_EQ(threads_.Count().threads, 0u);
  // The call and what it held are gone once Stop has reported success.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(later_ran);
}

// Handovers from two threads while threads park, retire and start; the
// thread-sanitizer build checks that the guard covers them.
TEST_F(HandlerThreadsTest, CallsFromSeveralThreadsWhileThreadsParkAndRetire) {
  threads_.SetIdleTime(1ms);
  constexpr int kCallsEach = 300;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  auto deliver = [&] {
    for (int i = 0; i < kCallsEach; ++i) {
      std::function<void()> task = [&] { ran.fetch_add(1); };
      if (!threads_.Run(task).ok()) ++refused;
    }
  };
  std::thread a(deliver);
  std::thread b(deliver);
  a.join();
  b.join();
  EXPECT_TRUE(threads_.Stop(In(kPatience)));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), 2 * kCallsEach);
}

}  // namespace
}  // namespace discord
