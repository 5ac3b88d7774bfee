// A clock that tests move by hand: every wait returns at once and moves the
// clock on by its length, so schedules, the one-second close wait and the
// back-off are checked exactly and without sleeping.
//
// With block_from, a wait that a stop signal can end and that lasts
// block_from or longer (a heartbeat period of an hour) lasts until that
// signal is set instead, so a connection stays quiet; shorter ones (the
// close wait, the back-off) still return at once.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "timeutil/clock.h"

namespace gatewaytest {

using namespace std::chrono_literals;

class ManualClock : public timeutil::Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds block_from = std::chrono::nanoseconds::max())
      : block_from_(block_from) {}

  timeutil::MonoTime Now() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  timeutil::WallTime WallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool Sleep(std::chrono::nanoseconds d, const timeutil::StopSignal* stop) const override {
    if (stop && stop->IsSet()) return true;
    if (stop && d >= block_from_) return stop->WaitUntil(std::chrono::steady_clock::now() + 1h);
    std::lock_guard lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<timeutil::WallTime::duration>(d);
    waits_.push_back(d);
    return false;
  }

  // A step of the system clock alone: the monotonic time does not move.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<timeutil::WallTime::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Waits (generously) until n waits have been made.
  std::vector<std::chrono::nanoseconds> WaitForWaits(size_t n) const {
    for (int i = 0; i < 2000 && waits().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return waits();
  }

 private:
  const std::chrono::nanoseconds block_from_;
  mutable std::mutex mu_;  // guards mono_, wall_ and waits_
  mutable timeutil::MonoTime mono_ = timeutil::MonoTime{} + 1000h;
  mutable timeutil::WallTime wall_ = timeutil::WallTime{} + 24h * 365 * 50;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace gatewaytest
