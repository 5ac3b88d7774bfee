// TimerQueue: one thread that runs tasks when their time has come, on the
// clock it is given, so that rate-limit waits cost a queue entry rather than
// a sleeping thread, and tests that give a fake clock never sleep.
//
// Threads: After may be called from any thread, also from a task. Tasks run
// one at a time on the queue's own thread, in order of their due times (and
// of their calls, for equal times); a task must not block, since every
// other waits behind it. The thread waits on the clock (Clock::Sleep), so a
// fake clock's time jumps to the next due time at once. The destructor
// ends the thread and joins it; tasks not yet due are dropped unrun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/error.h"
#include "timeutil/clock.h"

namespace discord::rest {

class TimerQueue {
 public:
  // The clock must outlive the queue. Starts the thread; started() says
  // whether it could be.
  explicit TimerQueue(const timeutil::Clock& clock);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  bool started() const { return started_; }

  // Ends the thread and joins it, dropping the tasks not yet run; After
  // refuses from then on. Not from a task. The destructor does the same.
  void Stop();

  // Runs task on the queue's thread once delay has passed (at once, but
  // never within this call, when delay <= 0). Without a thread it runs
  // nothing and returns false.
  bool After(std::chrono::nanoseconds delay, std::function<void()> task);

 private:
  struct Entry {
    timeutil::MonoTime due;
    uint64_t order;
    std::function<void()> task;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  void Run();

  const timeutil::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;  // signalled when an entry arrives or the queue ends, while nothing is due
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  uint64_t next_order_ = 0;
  // Set to wake the thread from its wait on the clock: a sooner entry came,
  // or the queue ends. A new signal for each wait.
  std::shared_ptr<timeutil::StopSignal> wake_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace discord::rest
