/*
 * Keeps the connection threads in a list and the current connection in a Link, each behind its own
 * mutex. A thread's last step is to mark itself finished under the list's mutex, so joins work on
 * entries already moved out, with that mutex released. Install replaces the Link; Retire empties
 * it first and sets its stop signal afterwards.
 */
#include "discord/gateway/gateway_state.h"

#include <system_error>
#include <utility>

namespace discord::gateway {

UpkeepThreads::~UpkeepThreads() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // Joining under mu_ would deadlock: a thread that is still ending needs it to set its mark.
    entries.swap(entries_);
  }
  for (Entry& e : entries) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();  // the last owner goes away on this very thread
    } else if (e.thread.joinable()) {
      e.thread.join();
    }
  }
}

base::Status UpkeepThreads::Start(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Held until the entry is stored, so a body that returns at once cannot mark itself before
  // JoinAll can see it.
  std::lock_guard lock(mu_);
  try {
    // The body is wrapped so that the mark is the last thing it does; the
    // wait below is woken under the guard, which outlives every entry's
    // thread (joined or detached before the object goes).
    std::thread t([this, finished, body = std::move(body)] {
      body();
      // Without the guard, the mark could fall between JoinAll's check and its sleep, and the
      // wake-up would be lost.
      std::lock_guard done(mu_);
      finished->store(true);
      finished_cv_.notify_all();
    });
    entries_.push_back(Entry{std::move(t), std::move(finished)});
  } catch (const std::system_error& e) {
    return base::Error(std::string("cannot start a thread: ") + e.what());
  }
  return base::OkStatus();
}

std::vector<UpkeepThreads::Entry> UpkeepThreads::TakeFinished() {
  std::vector<Entry> done;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id()) {
      done.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void UpkeepThreads::JoinFinished() {
  std::vector<Entry> done;
  {
    std::lock_guard lock(mu_);
    done = TakeFinished();
  }
  for (Entry& e : done) e.thread.join();
}

bool UpkeepThreads::JoinAll(timeutil::MonoTime deadline) {
  const auto self = std::this_thread::get_id();
  auto all_finished = [&] {
    for (const Entry& e : entries_) {
      // A caller that is itself one of these threads would otherwise wait for itself until the
      // deadline.
      if (!e.finished->load() && e.thread.get_id() != self) return false;
    }
    return true;
  };
  std::vector<Entry> done;
  bool all;
  {
    std::unique_lock lock(mu_);
    // After a timeout with two of three finished, two are joined, one entry stays and the result
    // is false.
    all = finished_cv_.wait_until(lock, deadline, all_finished);
    done = TakeFinished();
  }
  for (Entry& e : done) e.thread.join();
  return all;
}

size_t UpkeepThreads::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

GatewayState::GatewayState()
    : clock(std::shared_ptr<const timeutil::Clock>(&timeutil::RealClock(), [](const timeutil::Clock*) {})),
      shutdown_(std::make_shared<timeutil::StopSignal>()) {}

Link GatewayState::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool GatewayState::IsCurrent(const Link& link) const {
  if (link.generation == 0 || link.stop == nullptr || link.stop->IsSet()) return false;
  std::lock_guard lock(mu_);
  // Catches a link in the gap where Retire has emptied current_ but not yet set the signal.
  return current_.generation == link.generation;
}

Link GatewayState::Install(std::shared_ptr<websocket::Conn> conn) {
  std::lock_guard lock(mu_);
  current_ = Link{std::move(conn), std::make_shared<timeutil::StopSignal>(), next_generation_++, false};
  return current_;
}

std::optional<Link> GatewayState::Retire(std::optional<uint64_t> generation) {
  Link retired;
  {
    std::lock_guard lock(mu_);
    if (current_.generation == 0) return std::nullopt;
    // With 3 given while 4 is current nothing is retired; without a number, whichever is current
    // goes.
    if (generation && *generation != current_.generation) return std::nullopt;
    retired = std::exchange(current_, Link{});
  }
  retired.stop->Set();
  return retired;
}

}  // namespace discord::gateway
