#include "discord/handler_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace discord {

// One thread of the cache. Its record is held by the thread, by the parked
// list while it is parked, and by Run while it hands a call over.
struct HandlerThreads::Worker {
  std::condition_variable wake;  // signalled when a call is handed over or the cache stops
  // The call handed over, empty while none waits. Written before the thread
  // starts (its first call), then under State::mu.
  std::function<void()> task;
};

struct HandlerThreads::State {
  mutable std::mutex mu;                 // guards everything below
  std::condition_variable all_retired;  // signalled when threads reaches 0
  std::shared_ptr<const ThreadStarter> starter;
  std::chrono::nanoseconds idle_time = kDefaultHandlerIdleTime;
  // Parked threads, the most recently parked last: it takes the next call.
  std::vector<std::shared_ptr<Worker>> parked;
  size_t threads = 0;
  uint64_t started = 0;
  bool stopped = false;

  // Refuses later calls and wakes the parked threads so that they retire.
  // mu must be held.
  void StopLocked() {
    stopped = true;
    for (const std::shared_ptr<Worker>& worker : parked) worker->wake.notify_one();
  }
};

HandlerThreads::HandlerThreads(ThreadStarter starter) : state_(std::make_shared<State>()) {
  state_->starter = std::make_shared<const ThreadStarter>(std::move(starter));
}

HandlerThreads::~HandlerThreads() {
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
}

base::Status HandlerThreads::Run(std::function<void()>& task) {
  std::shared_ptr<const ThreadStarter> starter;
  std::shared_ptr<Worker> parked;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return base::Error("handler threads are stopped", base::ErrorCode::kStopping);
    if (!state_->parked.empty()) {
      parked = std::move(state_->parked.back());
      state_->parked.pop_back();
      parked->task = std::move(task);
    } else {
      // Counted before it starts, so that Stop waits for it too.
      ++state_->threads;
      ++state_->started;
      starter = state_->starter;
    }
  }
  if (parked) {
    // Woken after the guard is released, so that the worker does not wake
    // only to wait for the guard; the reference held here keeps its record.
    parked->wake.notify_one();
    return base::OkStatus();
  }

  // Starting a thread is slow; it happens outside the guard.
  auto worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  std::function<void()> main = [state = state_, worker] { WorkerMain(state, worker); };
  base::Status started = (*starter)(main);
  if (!started.ok()) {
    task = std::move(worker->task);
    std::lock_guard lock(state_->mu);
    --state_->started;
    if (--state_->threads == 0) state_->all_retired.notify_all();
  }
  return started;
}

void HandlerThreads::WorkerMain(std::shared_ptr<State> state, std::shared_ptr<Worker> worker) {
  // The first call was stored before the thread started.
  std::function<void()> task = std::move(worker->task);
  for (;;) {
    task();
    // Drop what the call holds before parking, and outside the guard: it may
    // hold the last reference to the cache's owner, whose end takes the guard.
    task = nullptr;

    std::unique_lock lock(state->mu);
    if (!state->stopped && state->idle_time > std::chrono::nanoseconds::zero()) {
      state->parked.push_back(worker);
      worker->wake.wait_for(lock, state->idle_time, [&] { return worker->task || state->stopped; });
      if (worker->task) {
        // Run took this thread off the parked list when it handed the call over.
        task = std::move(worker->task);
        continue;
      }
      // Idle for too long, or stopped: still on the parked list.
      std::erase(state->parked, worker);
    }
    if (--state->threads == 0) state->all_retired.notify_all();
    return;
  }
}

bool HandlerThreads::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->StopLocked();
  return state_->all_retired.wait_until(lock, deadline, [&] { return state_->threads == 0; });
}

void HandlerThreads::SetStarter(ThreadStarter starter) {
  auto shared = std::make_shared<const ThreadStarter>(std::move(starter));
  std::lock_guard lock(state_->mu);
  state_->starter = std::move(shared);
}

void HandlerThreads::SetIdleTime(std::chrono::nanoseconds idle_time) {
  // The wait's deadline is now + idle_time, which must not overflow.
  idle_time = std::min<std::chrono::nanoseconds>(idle_time, kMaxHandlerIdleTime);
  std::lock_guard lock(state_->mu);
  state_->idle_time = idle_time;
}

HandlerThreads::Counts HandlerThreads::Count() const {
  std::lock_guard lock(state_->mu);
  return Counts{state_->threads, state_->parked.size(), state_->started};
}

}  // namespace discord
