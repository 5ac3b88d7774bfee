// A gate that threads wait at until it opens, once and for all. (Tests use
// this rather than std::latch: on mingw-w64, libstdc++'s latch can miss its
// wake-up and leave a waiter asleep for good.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class OneWayGate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate is open; false after a generous 30 s.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace testsupport
