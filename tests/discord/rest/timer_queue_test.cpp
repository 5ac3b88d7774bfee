// The REST client's timers: tasks run once their time has come, in order of
// their due times (and of their calls, for equal times), on the queue's own
// thread; a sooner task is not held up behind a later one; Stop drops what
// is not yet due.
#include "discord/rest/timer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rest_fakes.h"

namespace discord::rest {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and a wait for it.
class Log {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return entries_.size() >= n; });
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

TEST(TimerQueue, RunsTasksInOrderOfTheirTimesOnItsOwnThread) {
  resttest::FakeClock clock(Instant(std::chrono::seconds(1000)));  // its waits pass at once
  Log log;
  std::thread::id ran_on;
  {
    TimerQueue timers(clock);
    ASSERT_TRUE(timers.started());
    // Everything is queued by one task, on the queue's own thread, so the
    // thread sees the whole set before it waits (the fake clock would let
    // an entry queued from here come due before the next one is added).
    ASSERT_TRUE(timers.After(-1s, [&] {
      ran_on = std::this_thread::get_id();
      timers.After(3s, [&] { log.Add("c"); });
      timers.After(1s, [&] { log.Add("a"); });
      timers.After(2s, [&] { log.Add("b1"); });
      timers.After(2s, [&] { log.Add("b2"); });
      // One due at once runs after the task that set it.
      timers.After(0s, [&] { log.Add("from a task"); });
      log.Add("now");
    }));
    EXPECT_EQ(log.WaitFor(6), (std::vector<std::string>{"now", "from a task", "a", "b1", "b2", "c"}));
  }
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(TimerQueue, ASoonerTaskIsNotHeldBehindALaterOne) {
  Log log;
  TimerQueue timers(timeutil::RealClock());
  ASSERT_TRUE(timers.After(1h, [&] { log.Add("an hour"); }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(timers.After(10ms, [&] { log.Add("soon"); }));
  EXPECT_EQ(log.WaitFor(1), std::vector<std::string>{"soon"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(TimerQueue, StopDropsWhatIsNotDueAndRefusesMore) {
  Log log;
  TimerQueue timers(timeutil::RealClock());
  ASSERT_TRUE(timers.After(1h, [&] { log.Add("an hour"); }));
  timers.Stop();
  EXPECT_FALSE(timers.After(0s, [&] { log.Add("after the stop"); }));
  EXPECT_TRUE(log.WaitFor(0).empty());
}

}  // namespace
}  // namespace discord::rest
