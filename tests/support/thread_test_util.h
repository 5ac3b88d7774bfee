// Helpers for tests that hold, release and count handler threads. Every wait
// has the generous bound kPatience, which a pass never comes near.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "discord/client.h"
#include "discord/handler_threads.h"
#include "eventually.h"
#include "one_way_gate.h"
#include "platform/thread.h"

namespace discord::testing_threads {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 30s;

// A one-way gate for holding handler threads.
using Gate = testsupport::OneWayGate;

// A count that threads raise and a test waits on.
class Tally {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  size_t Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Waits until the count is at least n; false after kPatience.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

using testsupport::Eventually;

// Starts real threads as the client does and counts those started and those
// whose work has ended (a handler thread's work ends when it retires).
class CountingStarter {
 public:
  ThreadStarter Starter() {
    return [this](std::function<void()>& task) -> base::Status {
      auto inner = std::make_shared<std::function<void()>>(std::move(task));
      std::function<void()> counted = [this, inner] {
        (*inner)();
        ended_.Add();
      };
      base::Status started = platform::StartDetachedThread(counted, kHandlerStackBytes);
      if (!started.ok()) {
        task = std::move(*inner);
        return started;
      }
      starts_.fetch_add(1);
      return started;
    };
  }
  size_t Starts() const { return starts_.load(); }
  size_t Ended() { return ended_.Get(); }
  // Waits until every thread started has ended.
  bool WaitForAllEnded() { return ended_.WaitFor(starts_.load()); }

 private:
  std::atomic<size_t> starts_{0};
  Tally ended_;
};

}  // namespace discord::testing_threads
