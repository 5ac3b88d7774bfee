// HandlerThreads: the threads that run a client's handler calls when the
// handler may block (Delivery::kThread), kept for reuse so that handing a
// call over costs a wake-up rather than a thread start.
//
// Run gives a call to the most recently parked thread, else to a new thread
// while fewer than kMaxHandlerThreads exist, else holds it; a thread that
// finishes its call takes the oldest held call before it parks. So the
// deliverer never waits for a handler, at most kMaxHandlerThreads run at
// once, and under light load the same few threads serve while the others
// retire after the idle time.
//
// When a thread cannot be started (the system is short of threads or
// memory), the call is held for one of the running threads; only when none
// is running is it given back to the caller. The first failure of a spell
// is reported by Run, once, until a start succeeds again.
//
// Threads: every member may be called from any thread. One mutex guards the
// state; a parked thread sleeps on a condition variable of its own, so a
// call wakes that thread alone. A thread holds the shared state, never the
// cache object, so it may finish its call after the cache is gone; a call
// must hold whatever it uses (the client's calls hold the client). A call's
// task is destroyed on its thread right after it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace discord {

// Starts a new thread that runs task. On failure task must be left as it
// was, and the error says why. Called from the thread that calls Run.
using ThreadStarter = std::function<base::Status(std::function<void()>& task)>;

// How long a parked thread waits for a call before it retires.
inline constexpr std::chrono::nanoseconds kDefaultHandlerIdleTime = std::chrono::seconds(5);
// Longer idle times are taken as this one.
inline constexpr std::chrono::nanoseconds kMaxHandlerIdleTime = std::chrono::hours(24);
// The most handler threads at once. Beyond them calls wait for one to
// finish: a few slow handlers do not hold up the others, and a flood of
// blocking handlers costs a queue entry per call, not a thread.
inline constexpr size_t kMaxHandlerThreads = 16;

class HandlerThreads {
 public:
  explicit HandlerThreads(ThreadStarter starter);
  // As Stop without the wait: parked threads retire, the others once the
  // calls given and held are done (this may itself run on a handler thread,
  // when a call held the last reference to the cache's owner).
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // What Run did with a call.
  struct Handover {
    // Ok: the cache has the call (it runs, or waits for a thread).
    // Otherwise task is left as it was, and this says why: kStopping after
    // Stop, or the starter's error when no thread could start and none of
    // the cache's threads is running.
    base::Status status;
    // The starter's error the first time a start fails, since creation or
    // since a start last succeeded, whatever became of the call; ok
    // otherwise. The caller reports it: once for a spell of failures.
    base::Status start_failure;
  };
  // Hands task over as described above. task must not throw (the client's
  // calls catch everything).
  [[nodiscard]] Handover Run(std::function<void()>& task);

  // Stops handing out threads: every later Run fails with kStopping. Every
  // call handed over before runs: those held are taken by the running
  // threads, which then retire; parked threads retire at once. Waits until
  // every thread has retired or the deadline passes, and returns whether
  // all have: when true, no call of this cache is still running and none
  // will run. Called from a handler thread of this cache, it would wait for
  // its own call and return false.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // Replaces how new threads are started; threads already started are kept.
  void SetStarter(ThreadStarter starter);
  // How long a parked thread waits for a call before it retires
  // (kDefaultHandlerIdleTime at first, at most kMaxHandlerIdleTime). Zero or
  // less: a thread retires as soon as no call waits for it. Threads already
  // parked use the new value from their next park.
  void SetIdleTime(std::chrono::nanoseconds idle_time);

  struct Counts {
    size_t threads = 0;   // started and not yet retired, busy or not
    size_t parked = 0;    // sleeping until a call comes or the idle time ends
    size_t waiting = 0;   // calls held for a thread
    uint64_t started = 0; // threads started since creation
  };
  Counts Count() const;

 private:
  struct State;
  struct Worker;
  static void WorkerMain(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker);

  std::shared_ptr<State> state_;
};

}  // namespace discord
