#include "discord/gateway/connection.h"

#include <string>
#include <system_error>
#include <utility>

namespace discord::gateway {

Connection::Connection(std::unique_ptr<websocket::Conn> ws) : ws_(std::move(ws)) {}

Connection::~Connection() {
  if (heartbeat_.joinable() || reader_.joinable()) {
    // Not joined by its owner (a path that forgot to): end and join them
    // here rather than leave them running on a connection that goes.
    GiveUp();
    ws_->CloseNow();
    JoinThreads();
  }
}

bool Connection::ReportLoss(Loss loss, const std::function<void()>& announce) {
  if (claimed_.exchange(true)) return false;
  if (announce) announce();
  {
    std::lock_guard lock(mu_);
    loss_ = loss;
  }
  cv_.notify_all();
  return true;
}

std::optional<Loss> Connection::WaitForLoss(const timeutil::StopSignal& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return loss_.has_value() || stop.IsSet(); });
  if (stop.IsSet()) return std::nullopt;
  return loss_;
}

void Connection::Wake() {
  // Under the guard, so that a supervisor that has just found nothing to do
  // is already waiting when the notification comes.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Connection::GiveUp() {
  claimed_.store(true);
  stopping_.Set();
}

base::Status Connection::StartThreads(std::function<void()> heartbeat, std::function<void()> reader) {
  try {
    heartbeat_ = std::thread(std::move(heartbeat));
  } catch (const std::system_error& e) {
    return base::Error(std::string("cannot start a thread: ") + e.what());
  }
  try {
    reader_ = std::thread([this, reader = std::move(reader)] {
      reader();
      std::lock_guard lock(mu_);
      reader_ended_ = true;
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    GiveUp();  // the sender ends at its next wait
    heartbeat_.join();
    return base::Error(std::string("cannot start a thread: ") + e.what());
  }
  return base::OkStatus();
}

bool Connection::WaitReaderEnded(timeutil::MonoTime deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return reader_ended_; });
}

void Connection::JoinThreads() {
  if (heartbeat_.joinable()) heartbeat_.join();
  if (reader_.joinable()) reader_.join();
}

}  // namespace discord::gateway
