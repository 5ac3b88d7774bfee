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
  bool woken = false;            // set as the thread is taken off the parked list; under State::mu
  Task first;                    // the thread's first call (or none: it starts as the watcher), written before it starts
};

struct HandlerThreads::State : std::enable_shared_from_this<HandlerThreads::State> {
  explicit State(ThreadStarter s)
      : starter(std::make_shared<const ThreadStarter>(std::move(s))),
        max_spinning(std::max(1u, std::thread::hardware_concurrency() / 2)) {}

  // A call that waits for a thread to come free, since when, and whether
  // it waits because no thread could start (rather than behind the bound).
  struct Held {
    Task task;
    Clock::time_point since;
    bool no_start = false;
  };

  mutable std::mutex mu;                 // guards everything below but waiting_hint
  std::condition_variable all_retired;  // signalled when threads reaches 0
  std::shared_ptr<const ThreadStarter> starter;
  std::chrono::nanoseconds idle_time = kDefaultHandlerIdleTime;
  std::chrono::nanoseconds wait_limit = kHandlerCallWaitLimit;
  // Calls handed to a free thread and not yet taken, oldest first: each has
  // a free thread on its way to it (waiting.size() <= free).
  std::deque<Task> waiting;
  // Calls that wait for a busy thread to finish, oldest first: all
  // kMaxBusyHandlerThreads were busy, or no thread could start.
  std::deque<Held> held;
  // Parked threads, the most recently parked last: it is woken first.
  std::vector<std::shared_ptr<Worker>> parked;
  // The thread that watches the held calls' age while any wait (and no
  // call is running on it); none when none wait.
  std::shared_ptr<Worker> watcher;
  // When a thread last took a held call: while busy threads finish calls and
  // take held ones, the calls are held up by load, not by a slow call, and
  // more threads would only compete for the same processors.
  Clock::time_point last_held_taken{};
  size_t threads = 0;   // started or being started, not yet retired
  size_t starting = 0;  // of those, being started
  // Calls given to a thread and not yet returned: running, handed over or
  // the first call of a thread being started.
  size_t busy = 0;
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
  // The first failure of a spell when a thread other than Run's caller
  // started the thread (the watcher); the next Run reports it.
  base::Status unreported_failure;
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

  // Gives task to a free thread, or wakes a parked one for it, and counts it
  // busy; false, with task left as it was, when there is neither. The guard
  // (lock) is held on entry and may have been released when it returns true.
  bool Place(Task& task, std::unique_lock<std::mutex>& lock) {
    if (waiting.size() < free) {
      Push(task);
      ++busy;
      return true;
    }
    if (parked.empty()) return false;
    std::shared_ptr<Worker> worker = std::move(parked.back());
    parked.pop_back();
    worker->woken = true;
    ++free;
    ++busy;
    Push(task);
    // Woken after the guard is released, so that the thread does not wake
    // only to wait for it; the reference held here keeps its record.
    lock.unlock();
    worker->wake.notify_one();
    return true;
  }

  // The error to report for a failed start: the first of a spell only.
  base::Status NoteFailure(const base::Status& failed) {
    if (start_failing) return {};
    start_failing = true;
    return failed;
  }

  // Starts a thread for worker (its first call, or none for a watcher),
  // outside the guard (starting a thread is slow). The guard (lock) is held
  // on entry and on return.
  base::Status Start(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Worker>& worker) {
    // Counted before it starts, so that Stop waits for it too.
    ++threads;
    ++starting;
    ++started;
    std::shared_ptr<const ThreadStarter> start = starter;
    lock.unlock();
    Task main = [state = shared_from_this(), worker] { WorkerMain(state, worker); };
    base::Status status = (*start)(main);
    lock = Lock();
    --starting;
    if (status.ok()) {
      start_failing = false;
      return status;
    }
    --started;
    if (--threads == 0) all_retired.notify_all();
    return status;
  }

  // Makes a thread the watcher of the held calls: a parked one, else a new
  // one. The guard (lock) is held on entry and on return.
  base::Status AppointWatcher(std::unique_lock<std::mutex>& lock) {
    if (!parked.empty()) {
      watcher = std::move(parked.back());
      parked.pop_back();
      watcher->woken = true;
      watcher->wake.notify_one();
      return {};
    }
    auto worker = std::make_shared<Worker>();
    watcher = worker;
    base::Status status = Start(lock, worker);
    if (!status.ok() && watcher == worker) watcher = nullptr;
    return status;
  }

  // Gives the oldest held call to worker's thread (task), which stops
  // watching if it did. When calls are still held behind the bound, another
  // thread becomes the watcher. The guard (lock) is held on entry and on
  // return.
  void TakeHeld(const std::shared_ptr<Worker>& worker, std::unique_lock<std::mutex>& lock, Task& task) {
    if (watcher == worker) watcher = nullptr;
    task = std::move(held.front().task);
    held.pop_front();
    ++busy;
    last_held_taken = Clock::now();
    if (!held.empty() && watcher == nullptr && busy >= kMaxBusyHandlerThreads && !stopped) {
      base::Status status = AppointWatcher(lock);
      if (!status.ok() && unreported_failure.ok()) unreported_failure = NoteFailure(status);
    }
  }

  // Finds a thread's next call, with the guard (lock) held; false when the
  // thread is to retire. Calls handed over come first, then held calls while
  // fewer than kMaxBusyHandlerThreads are busy; then, while calls are held,
  // watching them (one thread); while calls come close together, one spell
  // of spinning; then parking.
  bool NextCall(const std::shared_ptr<Worker>& worker, std::unique_lock<std::mutex>& lock, Task& task) {
    bool may_spin = true;
    for (;;) {
      if (watcher == worker && (stopped || held.empty())) watcher = nullptr;
      // After Stop, only calls that have a free thread on the way wait. The
      // watcher leaves them to those threads.
      if (!waiting.empty() && watcher != worker) {
        task = Take();
        return true;
      }
      if (!held.empty() && busy < kMaxBusyHandlerThreads) {
        TakeHeld(worker, lock, task);
        return true;
      }
      if (stopped) return false;
      if (!held.empty() && watcher == nullptr) watcher = worker;
      if (watcher == worker) {
        // The oldest held call takes this thread, beyond the bound, once it
        // has waited wait_limit and no held call was taken for as long: the
        // busy threads are slow. So a call waits at most wait_limit once
        // the calls before it are gone, and while all busy threads are stuck
        // at most one thread a wait_limit is added.
        const Clock::time_point due = std::max(held.front().since, last_held_taken) + wait_limit;
        if (Clock::now() >= due) {
          TakeHeld(worker, lock, task);
          return true;
        }
        worker->woken = false;
        worker->wake.wait_until(lock, due, [&] { return stopped || held.empty(); });
        continue;
      }
      if (idle_time <= std::chrono::nanoseconds::zero()) return false;
      if (may_spin && spinning < max_spinning && pace < kSpinTime && busy < kMaxBusyHandlerThreads) {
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
        // Taken off the parked list: by Run, which counted it as free, or
        // to be the watcher.
        worker->woken = false;
        if (watcher != worker) --free;
        may_spin = true;
        continue;
      }
      // Idle for too long, or stopped: still on the parked list.
      std::erase(parked, worker);
      if (stopped || (waiting.empty() && held.empty())) return false;
    }
  }

  // Refuses later calls, moves the calls held because no thread could start
  // to dropped and wakes the parked threads and the watcher so that they
  // retire. The calls handed over stay, each with a free thread that takes
  // it, and so do the calls held behind the bound, which the busy threads
  // take as they finish. The guard must be held.
  void StopLocked(std::deque<Task>& dropped) {
    stopped = true;
    std::deque<Held> kept;
    for (Held& call : held) {
      if (call.no_start) {
        dropped.push_back(std::move(call.task));
      } else {
        kept.push_back(std::move(call));
      }
    }
    held = std::move(kept);
    for (const std::shared_ptr<Worker>& worker : parked) worker->wake.notify_one();
    if (watcher) watcher->wake.notify_one();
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
  Handover handover;
  handover.start_failure = std::move(s.unreported_failure);
  s.unreported_failure = {};

  if (!s.held.empty() || s.busy >= kMaxBusyHandlerThreads) {
    // Behind the bound (or behind calls already held): the call waits for a
    // busy thread, or for the watcher once it has waited too long.
    // With fewer calls busy, the held calls wait because no thread could
    // start, or for a moment only: a thread that finished took a call
    // handed to another, which is on its way and takes the oldest held one.
    s.held.push_back({std::move(task), now, s.busy < kMaxBusyHandlerThreads && s.start_failing});
    if (s.watcher == nullptr && s.busy >= kMaxBusyHandlerThreads) {
      base::Status status = s.AppointWatcher(lock);
      if (!status.ok() && handover.start_failure.ok()) handover.start_failure = s.NoteFailure(status);
    }
    return handover;
  }
  if (s.Place(task, lock)) return handover;

  auto worker = std::make_shared<Worker>();
  worker->first = std::move(task);
  ++s.busy;
  base::Status started = s.Start(lock, worker);
  if (started.ok()) return handover;
  task = std::move(worker->first);
  --s.busy;
  if (handover.start_failure.ok()) handover.start_failure = s.NoteFailure(started);
  if (s.stopped) {
    handover.status = base::Error("handler threads are stopped", base::ErrorCode::kStopping);
  } else if (s.Place(task, lock)) {
    // A thread became free meanwhile.
  } else if (s.threads > s.starting) {
    s.held.push_back({std::move(task), now, true});  // taken by the first running thread to finish its call
  } else {
    handover.status = started;
  }
  return handover;
}

void HandlerThreads::WorkerMain(std::shared_ptr<State> state, std::shared_ptr<Worker> worker) {
  Task task = std::move(worker->first);
  // A thread started as the watcher has no call yet.
  if (!task) {
    std::unique_lock lock = state->Lock();
    if (!state->NextCall(worker, lock, task)) {
      if (--state->threads == 0) state->all_retired.notify_all();
      return;
    }
  }
  for (;;) {
    task();
    // Drop what the call holds outside the guard: it may hold the last
    // reference to the cache's owner, whose end takes the guard.
    task = nullptr;
    std::unique_lock lock = state->Lock();
    --state->busy;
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

void HandlerThreads::SetWaitLimit(std::chrono::nanoseconds wait_limit) {
  wait_limit = std::min<std::chrono::nanoseconds>(wait_limit, kMaxHandlerIdleTime);
  std::lock_guard lock(state_->mu);
  state_->wait_limit = wait_limit;
}

HandlerThreads::Counts HandlerThreads::Count() const {
  std::lock_guard lock(state_->mu);
  return Counts{state_->threads, state_->parked.size(), state_->waiting.size() + state_->held.size(), state_->started};
}

}  // namespace discord
