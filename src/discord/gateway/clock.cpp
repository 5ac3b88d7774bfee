/*
 * Provides a one-shot stop signal and a clock whose speed can be scaled. Wait turns the requested
 * duration into a real deadline on the steady clock, then blocks on the signal or, without one,
 * just sleeps. Now applies the same factor the other way round, so waits and timestamps agree.
 */
#include "discord/gateway/clock.h"

#include <thread>

namespace discord::gateway {

void StopSignal::Set() {
  {
    // The flag changes under the mutex, so a waiter between its check and its sleep cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return set_; });
  return set_;
}

namespace {

class ScaledClock : public GatewayClock {
 public:
  explicit ScaledClock(double speed)
      : speed_(speed), start_sys_(std::chrono::system_clock::now()), start_(std::chrono::steady_clock::now()) {}

  std::chrono::system_clock::time_point Now() const override {
    // At other speeds time counts from construction: at speed 10, two real seconds later reads as
    // start_sys_ plus 20 seconds.
    if (speed_ == 1.0) return std::chrono::system_clock::now();
    auto real = std::chrono::steady_clock::now() - start_;
    return start_sys_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * speed_);
  }

  bool Wait(std::chrono::nanoseconds d, const StopSignal* stop) const override {
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(d / speed_);
    auto deadline = std::chrono::steady_clock::now() + real;
    if (stop != nullptr) return stop->WaitUntil(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
  }

 private:
  double speed_;
  std::chrono::system_clock::time_point start_sys_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::shared_ptr<const GatewayClock> RealClock() {
  static const std::shared_ptr<const GatewayClock> clock = std::make_shared<ScaledClock>(1.0);
  return clock;
}

std::shared_ptr<const GatewayClock> FastClock(double speed) { return std::make_shared<ScaledClock>(speed); }

}  // namespace discord::gateway
