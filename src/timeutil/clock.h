// Time as the client's upkeep and rate limits see it, behind one seam so
// that tests can run schedules without sleeping.
//
// Schedules and spans (heartbeat periods, missing acknowledgements,
// rate-limit waits, back-off) use Now(), a monotonic clock that never
// steps; WallNow() is only for instants that people or peers read. A step
// of the system clock therefore neither stops the heartbeat nor fakes a
// missing acknowledgement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace timeutil {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A one-shot signal: set once, never reset; waiters wake when it is set.
class StopSignal {
 public:
  void Set();
  bool IsSet() const;
  // Waits until the signal is set or the real-time deadline passes;
  // returns whether it is set.
  bool WaitUntil(MonoTime deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual MonoTime Now() const = 0;
  // The current UTC time.
  virtual WallTime WallNow() const = 0;
  // Waits for d (not at all when d <= 0), or less when stop is set first;
  // stop may be null. Returns whether stop is set.
  virtual bool Sleep(std::chrono::nanoseconds d, const StopSignal* stop = nullptr) const = 0;
};

// Real time; one instance for the whole program.
const Clock& RealClock();
// clock, or RealClock() (held, never freed) when it is null: for owners
// that take an optional clock.
std::shared_ptr<const Clock> ClockOrReal(std::shared_ptr<const Clock> clock);

}  // namespace timeutil
