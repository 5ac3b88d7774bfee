#include "discord/handler_threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace discord {

using Task = std::function<void()>;

// One thread of the cache, held by the thread and, while it is parked, by
// the parked list.
struct HandlerThreads::Worker {
  std::condition_variable wake;  // signalled when a call is given to it or the cache stops
  Task task;                     // the call to run next; under State::mu once the thread runs
  bool stop = false;             // retire at once; under State::mu
};

struct HandlerThreads::State {
  explicit State(ThreadStarter s) : starter(std::make_shared<const ThreadStarter>(std::move(s))) {}

  // No call is handed out from now on, and the parked threads retire.
  // Under mu.
  void BeginStop() {
    stopping = true;
    for (const auto& w : parked) {
      w->stop = true;
      w->wake.notify_one();
    }
    parked.clear();
  }

  mutable std::mutex mu;  // guards everything below
  std::condition_variable all_retired;  // signalled when threads reaches 0
  std::shared_ptr<const ThreadStarter> starter;
  std::chrono::nanoseconds idle_time = kDefaultHandlerIdleTime;
  std::deque<Task> held;                        // calls waiting for a thread, oldest first
  std::vector<std::shared_ptr<Worker>> parked;  // the most recently parked last
  size_t threads = 0;
  uint64_t started = 0;
  bool start_failing = false;  // a start has failed since the last one that succeeded
  bool stopping = false;
};

HandlerThreads::HandlerThreads(ThreadStarter starter) : state_(std::make_shared<State>(std::move(starter))) {}

HandlerThreads::~HandlerThreads() {
  std::lock_guard lock(state_->mu);
  state_->BeginStop();
}

void HandlerThreads::WorkerMain(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker) {
  State& s = *state;
  Task task = std::move(worker->task);
  std::unique_lock lock(s.mu);
  for (;;) {
    if (task) {
      lock.unlock();
      task();
      task = nullptr;  // what the call held goes here, on its thread
      lock.lock();
    }
    if (!s.held.empty()) {
      task = std::move(s.held.front());
      s.held.pop_front();
      continue;
    }
    if (s.stopping || s.idle_time <= std::chrono::nanoseconds(0)) break;
    s.parked.push_back(worker);
    const bool woken = worker->wake.wait_for(lock, s.idle_time, [&] { return worker->task || worker->stop; });
    if (woken && worker->task) {
      task = std::move(worker->task);  // Run took it off the parked list
      continue;
    }
    // Retiring: off the parked list, unless Stop has cleared it.
    std::erase(s.parked, worker);
    break;
  }
  if (--s.threads == 0) s.all_retired.notify_all();
}

HandlerThreads::Handover HandlerThreads::Run(Task& task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return {base::Error("handler threads are stopped", base::ErrorCode::kStopping), {}};
  if (!s.parked.empty()) {
    std::shared_ptr<Worker> w = std::move(s.parked.back());
    s.parked.pop_back();
    w->task = std::move(task);
    w->wake.notify_one();
    return {};
  }
  if (s.threads >= kMaxHandlerThreads) {
    s.held.push_back(std::move(task));
    return {};
  }
  // A new thread, its first call in its own record.
  auto worker = std::make_shared<Worker>();
  worker->task = std::move(task);
  ++s.threads;
  std::shared_ptr<const ThreadStarter> starter = s.starter;
  lock.unlock();
  Task body = [state = state_, worker] { WorkerMain(state, worker); };
  base::Status started = (*starter)(body);
  lock.lock();
  if (started.ok()) {
    ++s.started;
    s.start_failing = false;
    return {};
  }
  --s.threads;
  task = std::move(worker->task);
  Handover out;
  if (!s.start_failing) out.start_failure = started;
  s.start_failing = true;
  if (s.threads == 0) {
    // Nothing would ever take it: it goes back to the caller.
    if (s.stopping) s.all_retired.notify_all();
    out.status = started;
    return out;
  }
  s.held.push_back(std::move(task));
  return out;
}

bool HandlerThreads::Stop(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Held calls stay: the running threads take them before they retire
  // (while calls are held, no thread is parked).
  s.BeginStop();
  return s.all_retired.wait_until(lock, deadline, [&] { return s.threads == 0; });
}

void HandlerThreads::SetStarter(ThreadStarter starter) {
  auto shared = std::make_shared<const ThreadStarter>(std::move(starter));
  std::lock_guard lock(state_->mu);
  state_->starter = std::move(shared);
}

void HandlerThreads::SetIdleTime(std::chrono::nanoseconds idle_time) {
  std::lock_guard lock(state_->mu);
  state_->idle_time = std::min(idle_time, kMaxHandlerIdleTime);
}

HandlerThreads::Counts HandlerThreads::Count() const {
  std::lock_guard lock(state_->mu);
  return Counts{state_->threads, state_->parked.size(), state_->held.size(), state_->started};
}

}  // namespace discord
