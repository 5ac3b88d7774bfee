#include "http/transport.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace http {

base::Result<Response> Transport::Do(const Request& req, HeadHandler on_head) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<Response>> outcome;  // guarded by mu
  };
  auto waiter = std::make_shared<Waiter>();
  Start(req, std::move(on_head), [waiter](base::Result<Response> outcome) {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->outcome = std::move(outcome);
    waiter->cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->outcome.has_value(); });
  return std::move(*waiter->outcome);
}

}  // namespace http
