// Inside the socket layer: a call that cannot be interrupted (getaddrinfo)
// run on a thread of its own, so that its caller can give up at a deadline.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/socket.h"

namespace platform {

// call()'s answer, or nothing when the deadline passed first. An answer that
// comes after that is destroyed on the call's own thread, which then ends;
// T owns what it holds.
template <class T, class Call>
std::optional<T> CallWithDeadline(Call call, Deadline deadline) {
  // The call's thread and the waiting caller own this together; if the
  // caller leaves at its deadline, the thread drops the late answer.
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    std::optional<T> answer;  // guarded by mu
    bool abandoned = false;   // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)]() mutable {
    T answer = call();
    std::lock_guard lock(shared->mu);
    if (shared->abandoned) return;
    shared->answer = std::move(answer);
    shared->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(shared->mu);
  auto done = [&] { return shared->answer.has_value(); };
  if (!deadline) {
    shared->done_cv.wait(lock, done);
  } else if (!shared->done_cv.wait_until(lock, *deadline, done)) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::move(shared->answer);
}

}  // namespace platform
