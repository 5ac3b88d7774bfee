// HandlerThreads: the threads that run a client's handler calls, kept for
// reuse so that handing a call over costs little.
//
// Threads: Run, Stop, Count and the setters may be called from any thread.
// Calls run only on the cache's own threads, never on the thread that calls
// Run, and threads are started only through the ThreadStarter. One mutex
// guards the cache's state; a parked thread sleeps on a condition variable
// of its own, so waking it for a call wakes that thread alone. A thread
// holds the cache's shared state, never the cache object, so it may finish
// its call after the cache is gone; a call must hold whatever it uses (the
// client's calls hold the client). A call's task is destroyed on its thread
// right after it returns, before the thread looks for the next call.
//
// At most kMaxBusyHandlerThreads calls run at once in the ordinary case.
// Run gives a call to a free thread: one that has just finished a call and
// waits a few µs for the next (spinning, while calls come close together),
// else a parked one (the most recently parked first, so under light load
// the same few threads serve and the others retire), else a new one. When
// that many calls are already running, the call is held: the first thread
// to finish its call takes the oldest held call before it looks for
// anything else. So that a slow call never holds the others up for long, a
// held call that has waited kHandlerCallWaitLimit, with no held call taken
// by a thread for as long, gets a thread of its own beyond the bound (while
// busy threads keep taking held calls, the calls wait for processors, which
// more threads would not add). While calls are held one thread, the watcher, waits
// (until the oldest one's time is up) to give it that thread: a parked
// thread, else a new one started for the purpose. When the oldest call's
// time is up the watcher runs it itself, and another thread (a parked one,
// else a new one) becomes the watcher if calls are still held. A thread
// parked for longer than the idle time retires.
//
// Under a limit on threads: when a new thread is needed and cannot start,
// the call waits for one of the running threads (the first to finish its
// call takes it); only when none is running is it given back to the caller.
// A start the watcher could not make is reported by the next Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace discord {

// Starts a new thread that runs task. On failure task must be left as it
// was, and the error says why. Called from the thread that calls Run, or
// from one of the cache's threads as it appoints the next watcher.
using ThreadStarter = std::function<base::Status(std::function<void()>& task)>;

// How long a parked thread waits for a call before it retires.
inline constexpr std::chrono::nanoseconds kDefaultHandlerIdleTime = std::chrono::seconds(5);
// How many handler calls run at once in the ordinary case. The calls are
// short (the bot's handler picks a reply and queues it; the REST client
// posts it from its own thread), so a few threads keep up with a flood on a
// small machine, while a thread per call waiting for a processor would only
// cost memory and context switches.
inline constexpr size_t kMaxBusyHandlerThreads = 4;
// How long a held call waits for one of those, with no held call taken
// meanwhile, before it gets a thread beyond the bound: a handler that is
// slow for once (a lock, a page fault, a long reply) holds the next call up
// by about this much at most.
inline constexpr std::chrono::nanoseconds kHandlerCallWaitLimit = std::chrono::microseconds(2000);
// Longer idle times are taken as this one.
inline constexpr std::chrono::nanoseconds kMaxHandlerIdleTime = std::chrono::hours(24);

class HandlerThreads {
 public:
  explicit HandlerThreads(ThreadStarter starter);
  // As Stop without the wait: the same calls are dropped, parked threads
  // retire, the others once their calls are done (this may itself run on a
  // handler thread, when a call held the last reference to the cache's
  // owner).
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // What Run did with a call.
  struct Handover {
    // Ok: the cache has the call (it runs, or waits for a busy thread).
    // Otherwise task is left as it was, and this says why: kStopping after
    // Stop, or the starter's error when no thread could start and none of
    // the cache's threads is running.
    base::Status status;
    // The starter's error the first time a start fails, since creation or
    // since a start last succeeded, whatever became of the call (or the
    // watcher's start that failed since the last Run); ok otherwise. The caller reports it: once for a spell of failures.
    base::Status start_failure;
  };
  // Hands task over as described above. task must not throw (the client's
  // calls catch everything).
  [[nodiscard]] Handover Run(std::function<void()>& task);

  // Stops handing out threads: every later Run fails with kStopping. Calls
  // that wait for a busy thread because none could start are dropped
  // without running (destroyed before Stop waits); every other call handed
  // over runs (those held behind the bound as busy threads finish: none is
  // started for them any more). Parked threads retire, and so do the others
  // once their calls are done. Waits until every thread has retired or the
  // deadline passes, and returns whether all have: when true, no call of this cache
  // is still running and none will run. Called from a handler thread of
  // this cache, it would wait for its own call and return false.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // Replaces how new threads are started; threads already started are kept.
  void SetStarter(ThreadStarter starter);
  // How long a parked thread waits for a call before it retires
  // (kDefaultHandlerIdleTime at first, at most kMaxHandlerIdleTime). Zero or
  // less: a thread retires as soon as no call waits for it, which makes one
  // thread per call. Threads already parked use the new value from their
  // next park.
  void SetIdleTime(std::chrono::nanoseconds idle_time);

  // How long a held call waits before it gets a thread beyond the bound
  // (kHandlerCallWaitLimit at first, at most kMaxHandlerIdleTime).
  void SetWaitLimit(std::chrono::nanoseconds wait_limit);

  struct Counts {
    size_t threads = 0;   // started and not yet retired, busy or not
    size_t parked = 0;    // sleeping until a call comes or the idle time ends
    size_t waiting = 0;   // calls not yet taken by a thread, held ones included
    uint64_t started = 0; // threads started since creation
  };
  Counts Count() const;

 private:
  struct State;
  struct Worker;
  static void WorkerMain(std::shared_ptr<State> state, std::shared_ptr<Worker> worker);

  std::shared_ptr<State> state_;
};

}  // namespace discord
