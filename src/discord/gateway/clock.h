// Time as the gateway upkeep sees it: the heartbeat period, the check for
// missing acknowledgements, the one-second wait of a close and the
// reconnection back-off all go through a GatewayClock, so that tests can run
// the whole schedule fast. The program uses real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace discord::gateway {

// A one-shot signal: set once, never reset; waiters wake when it is set.
class StopSignal {
 public:
  void Set();
  bool IsSet() const;
  // Waits until the signal is set or the real-time deadline passes;
  // returns whether it is set.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

class GatewayClock {
 public:
  virtual ~GatewayClock() = default;
  // The current time (UTC).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Waits for d, or less when stop (which may be null) is set first.
  // Returns whether stop is set.
  virtual bool Wait(std::chrono::nanoseconds d, const StopSignal* stop) const = 0;
};

// Real time.
std::shared_ptr<const GatewayClock> RealClock();

// Real time running `speed` times faster: every wait lasts d / speed and
// Now() advances speed times as fast as the real clock. For tests.
std::shared_ptr<const GatewayClock> FastClock(double speed);

}  // namespace discord::gateway
