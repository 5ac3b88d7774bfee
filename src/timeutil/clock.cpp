#include "timeutil/clock.h"

#include <thread>

namespace timeutil {

void StopSignal::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool StopSignal::WaitUntil(MonoTime deadline) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting and after each wake-up, so an earlier Set returns at
  // once and a spurious wake-up does not end the wait.
  cv_.wait_until(lock, deadline, [&] { return set_; });
  return set_;
}

namespace {

class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool Sleep(std::chrono::nanoseconds d, const StopSignal* stop) const override {
    if (stop != nullptr) {
      if (d <= std::chrono::nanoseconds::zero()) return stop->IsSet();
      return stop->WaitUntil(Now() + d);
    }
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    return false;
  }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

std::shared_ptr<const Clock> ClockOrReal(std::shared_ptr<const Clock> clock) {
  if (clock != nullptr) return clock;
  return std::shared_ptr<const Clock>(&RealClock(), [](const Clock*) {});
}

}  // namespace timeutil
