#include "discord/rest/timer_queue.h"

#include <system_error>
#include <utility>

namespace discord::rest {

TimerQueue::TimerQueue(const timeutil::Clock& clock) : clock_(clock) {
  try {
    thread_ = std::thread([this] { Run(); });
    started_ = true;
  } catch (const std::system_error&) {
    // Left without a thread: After refuses, and its callers say so.
  }
}

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (wake_) wake_->Set();
  }
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  entries_ = {};
}

bool TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> task) {
  const timeutil::MonoTime due = clock_.Now() + std::max(delay, std::chrono::nanoseconds::zero());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_ || stopping_) return false;
    const bool sooner = entries_.empty() || due < entries_.top().due;
    entries_.push(Entry{due, next_order_++, std::move(task)});
    // The thread waits on the clock for a later entry: it must look again.
    if (sooner && wake_) wake_->Set();
  }
  idle_.notify_one();
  return true;
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      idle_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
      continue;
    }
    const timeutil::MonoTime now = clock_.Now();
    if (entries_.top().due <= now) {
      // priority_queue gives only a const top: the entry is copied out
      // before it is popped (its task is a small function object).
      std::function<void()> task = std::move(const_cast<Entry&>(entries_.top()).task);
      entries_.pop();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the guard is taken again
      lock.lock();
      continue;
    }
    auto wake = std::make_shared<timeutil::StopSignal>();
    wake_ = wake;
    const std::chrono::nanoseconds wait = entries_.top().due - now;
    lock.unlock();
    clock_.Sleep(wait, wake.get());
    lock.lock();
    wake_.reset();
  }
}

}  // namespace discord::rest
