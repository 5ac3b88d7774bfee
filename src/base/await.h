// Await: runs an asynchronous call and blocks until its one outcome comes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

// start is called once with the callback that takes the outcome; the call
// hands its outcome to it exactly once, on any thread, before or after
// start returns. The wait has no limit of its own: the call's own limits
// end it.
template <class T, class Start>
T Await(Start&& start) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> outcome;  // guarded by mu
  };
  auto waiter = std::make_shared<Waiter>();
  std::forward<Start>(start)([waiter](T outcome) {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->outcome = std::move(outcome);
    waiter->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->outcome.has_value(); });
  return std::move(*waiter->outcome);
}

}  // namespace base
