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
    HandlerThreads::Handover handed = threads_.Run(task);
    ASSERT_TRUE(handed.status.ok()) << handed.status.text();
    ASSERT_TRUE(handed.start_failure.ok()) << handed.start_failure.text();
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

// Each call waits until every call of its round is running: up to
// kMaxHandlerThreads, every call has a thread at once (were it held, the
// round could not complete and the waits would run out). The second round
// finds the first round's threads parked: they take its first calls, and
// new threads start for the rest.
TEST_F(HandlerThreadsTest, EveryCallStartsAtOnceOnAParkedThreadOrANewOne) {
  constexpr size_t kN = kMaxHandlerThreads / 2;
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

// A starter that fails, as pthread_create does under a process's limit.
class FailingStarter {
 public:
  ThreadStarter Starter() {
    return [this](std::function<void()>&) -> base::Status {
      attempts_.fetch_add(1);
      return base::Error("cannot start thread: Resource temporarily unavailable");
    };
  }
  int Attempts() const { return attempts_.load(); }

 private:
  std::atomic<int> attempts_{0};
};

// With no thread of the cache running, the call goes back to the caller,
// and the starter's error is reported with the first failure only.
TEST_F(HandlerThreadsTest, WithNoThreadRunningAFailedStartLeavesTheCallWithTheCaller) {
  FailingStarter failing;
  threads_.SetStarter(failing.Starter());
  for (int i = 0; i < 3; ++i) {
    bool ran = false;
    std::function<void()> task = [&] { ran = true; };
    HandlerThreads::Handover handed = threads_.Run(task);
    ASSERT_FALSE(handed.status.ok()) << "call " << i;
    EXPECT_EQ(handed.status.text(), "cannot start thread: Resource temporarily unavailable");
    EXPECT_FALSE(handed.status.Is(base::ErrorCode::kStopping));
    EXPECT_EQ(handed.start_failure.ok(), i > 0) << "call " << i;  // said once
    ASSERT_TRUE(task) << "call " << i;  // still the caller's, and still the same call
    task();
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(failing.Attempts(), 3);  // each call tried again
  EXPECT_EQ(threads_.Count().threads, 0u);
  EXPECT_EQ(threads_.Count().started, 0u);

  // A parked thread takes a call without a start, so a failing starter does
  // not matter then.
  threads_.SetStarter(counting_.Starter());
  Tally done;
  Run([&] { done.Add(); });  // the start succeeds: the spell of failures is over
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return threads_.Count().parked == 1; }));
  threads_.SetStarter(failing.Starter());
  Run([&] { done.Add(); });
  EXPECT_TRUE(done.WaitFor(2));
  EXPECT_EQ(failing.Attempts(), 3);
}

// With a thread running, calls that find no thread to start wait for it:
// it takes them one after another, oldest first, before it parks (nothing
// would wake it for them). A failure after a start that succeeded is
// reported again, once.
TEST_F(HandlerThreadsTest, CallsThatCannotStartAThreadWaitForARunningOne) {
  Gate release;
  Tally running;
  std::thread::id busy_on;
  Run([&] {
    Record(&busy_on);
    running.Add();
    release.Wait();
  });
  ASSERT_TRUE(running.WaitFor(1));

  FailingStarter failing;
  threads_.SetStarter(failing.Starter());
  constexpr size_t kWaiting = 3;
  std::array<std::thread::id, kWaiting> ran_on;
  std::vector<size_t> order;  // under mu_
  Tally done;
  for (size_t i = 0; i < kWaiting; ++i) {
    std::function<void()> task = [&, i] {
      Record(&ran_on[i]);
      {
        std::lock_guard lock(mu_);
        order.push_back(i);
      }
      done.Add();
    };
    HandlerThreads::Handover handed = threads_.Run(task);
    ASSERT_TRUE(handed.status.ok()) << handed.status.text();
    EXPECT_EQ(handed.start_failure.ok(), i > 0) << "call " << i;
    EXPECT_EQ(handed.start_failure.text(), i > 0 ? "" : "cannot start thread: Resource temporarily unavailable");
  }
  EXPECT_EQ(threads_.Count().waiting, kWaiting);
  EXPECT_EQ(done.Get(), 0u);

  release.Open();
  ASSERT_TRUE(done.WaitFor(kWaiting));
  EXPECT_EQ(threads_.Count().waiting, 0u);
  EXPECT_EQ(counting_.Starts(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  for (size_t i = 0; i < kWaiting; ++i) EXPECT_EQ(ran_on[i], busy_on) << "call " << i;
}

// With kMaxHandlerThreads calls running, later calls are held, oldest
// first, and the first thread to finish takes them one after another; no
// thread starts beyond the bound.
TEST_F(HandlerThreadsTest, CallsBeyondTheBoundWaitForTheFirstThreadToFinish) {
  std::array<Gate, kMaxHandlerThreads> gates;
  std::array<std::thread::id, kMaxHandlerThreads> held_on;
  Tally running;
  for (size_t i = 0; i < kMaxHandlerThreads; ++i) {
    Run([&, i] {
      Record(&held_on[i]);
      running.Add();
      gates[i].Wait();
    });
  }
  ASSERT_TRUE(running.WaitFor(kMaxHandlerThreads));

  constexpr size_t kHeld = 3;
  std::array<std::thread::id, kHeld> ran_on;
  std::vector<size_t> order;  // under mu_
  Tally done;
  for (size_t i = 0; i < kHeld; ++i) {
    Run([&, i] {
      Record(&ran_on[i]);
      {
        std::lock_guard lock(mu_);
        order.push_back(i);
      }
      done.Add();
    });
  }
  EXPECT_EQ(threads_.Count().waiting, kHeld);
  EXPECT_EQ(counting_.Starts(), kMaxHandlerThreads);
  EXPECT_EQ(done.Get(), 0u);

  gates[1].Open();
  ASSERT_TRUE(done.WaitFor(kHeld));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    for (size_t i = 0; i < kHeld; ++i) EXPECT_EQ(ran_on[i], held_on[1]) << "call " << i;
  }
  EXPECT_EQ(threads_.Count().waiting, 0u);
  EXPECT_EQ(counting_.Starts(), kMaxHandlerThreads);
  for (Gate& gate : gates) gate.Open();
  EXPECT_TRUE(threads_.Stop(In(kPatience)));  // before the gates go out of scope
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
  HandlerThreads::Handover handed = threads_.Run(later);
  EXPECT_TRUE(handed.status.Is(base::ErrorCode::kStopping)) << handed.status.text();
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

// Calls that wait for a thread when Stop comes (here because no thread could
// start beside the running one) still run: the running thread takes them
// before it retires, and Stop waits for them.
TEST_F(HandlerThreadsTest, StopRunsCallsStillWaitingForAThread) {
  Gate release;
  Tally running;
  Run([&] {
    running.Add();
    release.Wait();
  });
  ASSERT_TRUE(running.WaitFor(1));
  FailingStarter failing;
  threads_.SetStarter(failing.Starter());
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    std::function<void()> task = [&ran, held] { ran.fetch_add(1); };
    ASSERT_TRUE(threads_.Run(task).status.ok());
  }
  ASSERT_EQ(threads_.Count().waiting, 2u);

  EXPECT_FALSE(threads_.Stop(In(50ms)));  // the first call still runs
  EXPECT_EQ(ran.load(), 0);
  release.Open();
  EXPECT_TRUE(threads_.Stop(In(kPatience)));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(held.use_count(), 1);  // what they held went with them
  EXPECT_EQ(threads_.Count().waiting, 0u);
}

// A call handed to a parked thread is still to be taken when Stop comes
// right after (the thread has yet to wake): it runs all the same.
TEST_F(HandlerThreadsTest, StopRunsCallsAlreadyHandedToAThread) {
  for (int round = 0; round < 20; ++round) {
    HandlerThreads threads(counting_.Starter());
    threads.SetIdleTime(1h);
    Tally done;
    std::function<void()> first = [&] { done.Add(); };
    ASSERT_TRUE(threads.Run(first).status.ok());
    ASSERT_TRUE(done.WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return threads.Count().parked == 1; }));
    std::function<void()> second = [&] { done.Add(); };
    ASSERT_TRUE(threads.Run(second).status.ok());
    EXPECT_TRUE(threads.Stop(In(kPatience)));
    EXPECT_EQ(done.Get(), 2u) << "round " << round;
  }
}

// Calls handed over back to back, and every tenth held until the end: while
// fewer than kMaxHandlerThreads are held, each of the others finishes while
// the held ones still run, so none waited for a held one to return. Then,
// with the threads that served them parked, a round of calls that each wait
// until all of the round run, filling the threads up to the bound: a busy
// thread still counted as free would leave one of them waiting for good.
TEST_F(HandlerThreadsTest, SlowCallsDoNotDelayTheOthersBelowTheBound) {
  constexpr size_t kCalls = 100;
  constexpr size_t kHeld = kCalls / 10;
  static_assert(kHeld < kMaxHandlerThreads);
  Gate release;
  Tally held_running;
  Tally quick_done;
  for (size_t i = 0; i < kCalls; ++i) {
    if (i % 10 == 0) {
      Run([&] {
        held_running.Add();
        release.Wait();
      });
    } else {
      Run([&] { quick_done.Add(); });
    }
  }
  EXPECT_TRUE(quick_done.WaitFor(kCalls - kHeld));
  EXPECT_TRUE(held_running.WaitFor(kHeld));

  constexpr size_t kRound = kMaxHandlerThreads - kHeld;
  Tally round_running;
  std::atomic<size_t> saw_all{0};
  for (size_t i = 0; i < kRound; ++i) {
    Run([&] {
      round_running.Add();
      if (round_running.WaitFor(kRound)) ++saw_all;
    });
  }
  EXPECT_TRUE(round_running.WaitFor(kRound));
  release.Open();
  EXPECT_TRUE(threads_.Stop(In(kPatience)));  // before the locals go out of scope
  EXPECT_EQ(saw_all.load(), kRound);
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
      if (!threads_.Run(task).status.ok()) ++refused;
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

// A burst from two threads under a limit of three live threads, with threads
// retiring and starting again: every call runs exactly once, on a thread of
// the cache or, when none was running, given back and run by its caller.
TEST_F(HandlerThreadsTest, UnderALimitOnThreadsEveryCallRunsExactlyOnce) {
  threads_.SetIdleTime(1ms);
  constexpr size_t kLimit = 3;
  std::mutex start_mu;  // one start at a time, so the limit is checked exactly
  ThreadStarter counted = counting_.Starter();
  threads_.SetStarter([&](std::function<void()>& task) -> base::Status {
    std::lock_guard lock(start_mu);
    if (counting_.Starts() - counting_.Ended() >= kLimit) {
      return base::Error("cannot start thread: Resource temporarily unavailable");
    }
    return counted(task);
  });
  constexpr size_t kCallsEach = 300;
  std::vector<std::atomic<int>> runs(2 * kCallsEach);
  Tally done;
  auto deliver = [&](size_t first) {
    for (size_t i = first; i < first + kCallsEach; ++i) {
      std::function<void()> task = [&runs, &done, i] {
        runs[i].fetch_add(1);
        done.Add();
      };
      HandlerThreads::Handover handed = threads_.Run(task);
      if (!handed.status.ok()) {
        ASSERT_FALSE(handed.status.Is(base::ErrorCode::kStopping));
        task();
      }
    }
  };
  std::thread a(deliver, 0);
  std::thread b(deliver, kCallsEach);
  a.join();
  b.join();
  // Before Stop, which would drop the calls still waiting for a busy thread.
  EXPECT_TRUE(done.WaitFor(runs.size()));
  EXPECT_TRUE(threads_.Stop(In(kPatience)));
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "call " << i;
}

}  // namespace
}  // namespace discord
