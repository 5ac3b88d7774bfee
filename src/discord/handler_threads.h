// HandlerThreads: the threads that run a client's handler calls, kept for
// reuse. It is a cache of threads, not a queue: every call starts at once on
// a thread of its own and never waits for another call.
//
//   - A parked (idle) thread takes the next call; the most recently parked
//     goes first, so under light load the same few threads serve every call
//     and the others stay idle long enough to retire.
//   - With no thread parked, a new one is started through the starter.
//     There is no cap: when every thread is busy, another one starts.
//   - A thread parked for longer than the idle time retires, so an idle bot
//     returns to its few threads.
//
// Threads: Run, Stop, Count and the setters may be called from any thread.
// One mutex guards the cache's state; each thread parks on a condition
// variable of its own, so handing a call over wakes exactly one thread.
// Threads are started only through the ThreadStarter (the client's starts a
// detached platform thread). A thread holds the cache's shared state, never
// the cache object, so it may finish its call after the cache is gone; the
// call itself must hold whatever it uses (the client's calls hold the client).
// A call's task is destroyed on its thread right after it returns, before the
// thread parks, so a parked thread holds nothing of the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace discord {

// Starts a new thread that runs task. On failure task must be left as it
// was, and the error says why.
using ThreadStarter = std::function<base::Status(std::function<void()>& task)>;

// How long a parked thread waits for a call before it retires.
inline constexpr std::chrono::nanoseconds kDefaultHandlerIdleTime = std::chrono::seconds(5);
// Longer idle times are taken as this one.
inline constexpr std::chrono::nanoseconds kMaxHandlerIdleTime = std::chrono::hours(24);

class HandlerThreads {
 public:
  explicit HandlerThreads(ThreadStarter starter);
  // Stops handing out threads and wakes the parked ones so that they retire;
  // does not wait for running calls (it may itself run on a handler thread,
  // when a call held the last reference to the cache's owner).
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs task at once on a thread of its own: a parked thread, or a new one.
  // task must not throw (the client's calls catch everything). On success
  // task has been moved to that thread. Fails, with task left as it was,
  // when a new thread was needed and the starter failed (the starter's
  // error), or after Stop (ErrorCode::kStopping); the caller then decides
  // where the task runs.
  base::Status Run(std::function<void()>& task);

  // Stops handing out threads: every later Run fails with kStopping. Parked
  // threads are woken and retire; calls already running go on. Waits until
  // every thread has retired or the deadline passes, and returns whether all
  // have: when true, no call of this cache is still running and none will
  // run. Called from a handler thread of this cache, it would wait for its
  // own call and return false at the deadline.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // Replaces how new threads are started; threads already started are kept.
  void SetStarter(ThreadStarter starter);
  // How long a parked thread waits for a call before it retires
  // (kDefaultHandlerIdleTime at first, at most kMaxHandlerIdleTime). Zero or
  // less: a thread retires as soon as its call returns, which makes one
  // thread per call. Threads already parked use the new value from their
  // next park.
  void SetIdleTime(std::chrono::nanoseconds idle_time);

  struct Counts {
    size_t threads = 0;   // started and not yet retired, busy or parked
    size_t parked = 0;    // waiting for a call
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
