#include "discord/handler_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace discord {
namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// How long a thread that has finished a call waits, spinning, for the next
// one before it parks, and how close together calls must come for it to
// spin at all. Waking a parked thread and its parking again cost 10 to 30 µs
// of CPU on a virtual machine (system calls, context switches, the
// hypervisor's wake-up); a spinning thread takes a call without either, but
// each µs it spins is CPU spent. So a thread spins only while the deliverer
// hands calls over closer together than this (the events of one TLS record,
// one after another), and never longer: calls that come farther apart find
// the thread parked, at no extra cost.
constexpr std::chrono::nanoseconds kSpinTime = std::chrono::microseconds(5);

// One step of a short wait on the guard: the processor is told so, which
// spares its sibling hyper-thread and the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until calls wait (waiting != 0) or kSpinTime has passed. Each turn
// yields the processor: the woken handler thread often runs on the
// deliverer's processor, having preempted it, and spinning there would only
// hold up the very thread that hands the next call over.
void SpinForCall(const std::atomic<size_t>& waiting) {
  const Clock::time_point end = Clock::now() + kSpinTime;
  while (waiting.load(std::memory_order_relaxed) == 0 && Clock::now() < end) std::this_thread::yield();
}

}  // namespace

// One thread of the cache. Its record is held by the thread, and by the
// parked list while it is parked.
struct HandlerThreads::Worker {
  std::condition_variable wake;  // signalled when Run wakes the thread or the cache stops
  bool woken = false;            // set by Run as it takes the thread off the parked list; under State::mu
  Task first;                    // the thread's first call, written before the thread starts
};

struct HandlerThreads::State {
  explicit State(ThreadStarter s)
      : starter(std::make_shared<const ThreadStarter>(std::move(s))),
        max_spinning(std::max(1u, std::thread::hardware_concurrency() / 2)) {}

  mutable std::mutex mu;                 // guards everything below but waiting_hint
  std::condition_variable all_retired;  // signalled when threads reaches 0
  std::shared_ptr<const ThreadStarter> starter;
  std::chrono::nanoseconds idle_time = kDefaultHandlerIdleTime;
  // Calls not yet taken, oldest first. Each has a free thread on its way to
  // it (waiting.size() <= free), except calls left here because no thread
  // could start: those wait for a busy thread to finish.
  std::deque<Task> waiting;
  // Parked threads, the most recently parked last: it is woken first.
  std::vector<std::shared_ptr<Worker>> parked;
  size_t threads = 0;   // started or being started, not yet retired
  size_t starting = 0;  // of those, being started by Run
  // Threads that take a waiting call without being woken: spinning ones, and
  // ones woken by Run that have not yet looked at the calls.
  size_t free = 0;
  size_t spinning = 0;
  // At most this many threads spin at a time: each holds a processor while
  // it runs, and the delivering thread needs one too.
  const size_t max_spinning;
  uint64_t started = 0;
  // The deliverer's own time between its last two calls of Run (from one's
  // return to the next's start): short while it hands over a batch.
  Clock::duration pace = Clock::duration::max();
  // When Run last returned; written after the guard is released.
  std::atomic<Clock::rep> last_return{0};
  bool start_failing = false;  // the last start failed
  bool stopped = false;
  // waiting.size(), for spinning threads to watch without the guard.
  std::atomic<size_t> waiting_hint{0};

  // Takes the guard, trying a few times before sleeping on it: it is held for
  // short spells, and sleeping on it costs a system call on both sides.
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock lock(mu, std::defer_lock);
    for (int i = 0; i < 32; ++i) {
      if (lock.try_lock()) return lock;
      CpuRelax();
    }
    lock.lock();
    return lock;
  }

  void Push(Task& task) {
    waiting.push_back(std::move(task));
    waiting_hint.store(waiting.size(), std::memory_order_relaxed);
  }
  Task Take() {
    Task task = std::move(waiting.front());
    waiting.pop_front();
    waiting_hint.store(waiting.size(), std::memory_order_relaxed);
    return task;
  }

  // Gives task to a free thread, or wakes a parked one for it; false, with
  // task left as it was, when there is neither. The guard (lock) is held on
  // entry and may have been released when it returns true.
  bool Place(Task& task, std::unique_lock<std::mutex>& lock) {
    if (waiting.size() < free) {
      Push(task);
      return true;
    }
    if (parked.empty()) return false;
    std::shared_ptr<Worker> worker = std::move(parked.back());
    parked.pop_back();
    worker->woken = true;
    ++free;
    Push(task);
    // Woken after the guard is released, so that the thread does not wake
    // only to wait for it; the reference held here keeps its record.
    lock.unlock();
    worker->wake.notify_one();
    return true;
  }

  // Finds a thread's next call, with the guard (lock) held; false when the
  // thread is to retire. Calls already waiting come first; then, while calls
  // come close together, one spell of spinning; then parking.
  bool NextCall(const std::shared_ptr<Worker>& worker, std::unique_lock<std::mutex>& lock, Task& task) {
    bool may_spin = true;
    for (;;) {
      // After Stop, only calls that have a free thread on the way wait.
      if (!waiting.empty()) {
        task = Take();
        return true;
      }
      if (stopped) return false;
      if (idle_time <= std::chrono::nanoseconds::zero()) return false;
      if (may_spin && spinning < max_spinning && pace < kSpinTime) {
        may_spin = false;
        ++spinning;
        ++free;
        lock.unlock();
        SpinForCall(waiting_hint);
        lock = Lock();
        --spinning;
        --free;
        continue;
      }
      parked.push_back(worker);
      worker->wake.wait_for(lock, idle_time, [&] { return worker->woken || stopped; });
      if (worker->woken) {
        // Run took the thread off the parked list and counted it as free.
        worker->woken = false;
        --free;
        may_spin = true;
        continue;
      }
      // Idle for too long, or stopped: still on the parked list.
      std::erase(parked, worker);
      if (stopped || waiting.empty()) return false;
    }
  }

  // Refuses later calls, moves the calls that wait for a busy thread to
  // dropped and wakes the parked threads so that they retire. The calls that
  // stay, the oldest, are as many as there are free threads, which take
  // them. The guard must be held.
  void StopLocked(std::deque<Task>& dropped) {
    stopped = true;
    while (waiting.size() > free) {
      dropped.push_back(std::move(waiting.back()));
      waiting.pop_back();
    }
    waiting_hint.store(waiting.size(), std::memory_order_relaxed);
    for (const std::shared_ptr<Worker>& worker : parked) worker->wake.notify_one();
  }
};

HandlerThreads::HandlerThreads(ThreadStarter starter) : state_(std::make_shared<State>(std::move(starter))) {}

HandlerThreads::~HandlerThreads() {
  // Destroyed after the guard is released: a call may hold what takes it.
  std::deque<Task> dropped;
  std::lock_guard lock(state_->mu);
  state_->StopLocked(dropped);
}

HandlerThreads::Handover HandlerThreads::Run(Task& task) {
  State& s = *state_;
  const Clock::time_point now = Clock::now();
  // Notes the time of return last of all, once the guard is released and
  // any thread woken.
  struct NoteReturn {
    std::atomic<Clock::rep>& at;
    ~NoteReturn() { at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  } note{s.last_return};
  std::unique_lock lock = s.Lock();
  s.pace = now - Clock::time_point(Clock::duration(s.last_return.load(std::memory_order_relaxed)));
  if (s.stopped) return {base::Error("handler threads are stopped", base::ErrorCode::kStopping), {}};
  if (s.Place(task, lock)) return {};
  // Counted before it starts, so that Stop waits for it too.
  ++s.threads;
  ++s.starting;
  ++s.started;
  std::shared_ptr<const ThreadStarter> starter = s.starter;
  lock.unlock();

  // Starting a thread is slow; it happens outside the guard.
  auto worker = std::make_shared<Worker>();
  worker->first = std::move(task);
  Task main = [state = state_, worker] { WorkerMain(state, worker); };
  base::Status started = (*starter)(main);
  lock = s.Lock();
  --s.starting;
  if (started.ok()) {
    s.start_failing = false;
    return {};
  }
  task = std::move(worker->first);
  --s.started;
  if (--s.threads == 0) s.all_retired.notify_all();

  Handover handover;
  if (!s.start_failing) {
    s.start_failing = true;
    handover.start_failure = started;
  }
  if (s.stopped) {
    handover.status = base::Error("handler threads are stopped", base::ErrorCode::kStopping);
  } else if (s.Place(task, lock)) {
    // A thread became free meanwhile.
  } else if (s.threads > s.starting) {
    s.Push(task);  // taken by the first running thread to finish its call
  } else {
    handover.status = started;
  }
  return handover;
}

void HandlerThreads::WorkerMain(std::shared_ptr<State> state, std::shared_ptr<Worker> worker) {
  Task task = std::move(worker->first);
  for (;;) {
    task();
    // Drop what the call holds outside the guard: it may hold the last
    // reference to the cache's owner, whose end takes the guard.
    task = nullptr;
    std::unique_lock lock = state->Lock();
    if (!state->NextCall(worker, lock, task)) {
      if (--state->threads == 0) state->all_retired.notify_all();
      return;
    }
  }
}

bool HandlerThreads::Stop(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> state = state_;
  std::deque<Task> dropped;
  std::unique_lock lock(state->mu);
  state->StopLocked(dropped);
  lock.unlock();
  // Outside the guard: a dropped call may hold what takes it.
  dropped.clear();
  lock.lock();
  return state->all_retired.wait_until(lock, deadline, [&] { return state->threads == 0; });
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
  return Counts{state_->threads, state_->parked.size(), state_->waiting.size(), state_->started};
}

}  // namespace discord
