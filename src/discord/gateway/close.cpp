// Giving connections up, on the supervisor: the close after a loss, the
// close at a stop, and Stop itself.
#include <algorithm>

#include "discord/gateway/connection.h"
#include "discord/notifications.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/session.h"

namespace discord::gateway {

using namespace std::chrono_literals;

// CloseGateway: the close frame with code, a second for Discord to see it
// (a stop cuts it short), and the network close; then the connection's
// threads are joined and the disconnected notification raised.
void Session::CloseGateway(Connection& c, int code) {
  Log(kLogInformational, "called");
  c.GiveUp();
  Log(kLogInformational, "setting the stop signal");
  Log(kLogInformational, "sending close frame");
  if (base::Status err = c.ws().WriteClose(code); !err.ok()) {
    Log(kLogInformational, "error closing websocket, %s", err.error());
  }
  (void)clock_->Sleep(1s, &stop_);
  Log(kLogInformational, "closing gateway websocket");
  c.ws().CloseNow();
  AfterClose(c);
}

// The close at a stop: 1000, so that Discord ends the session and shows the
// bot offline at once. Discord answers the close frame with its own and
// ends the connection, and the reader ends on that: the wait is for that,
// up to a second, rather than a whole second, so that a stop takes
// milliseconds when all is well.
void Session::CloseForStop(Connection& c) {
  c.GiveUp();
  Log(kLogInformational, "setting the stop signal");
  Log(kLogInformational, "sending close frame");
  if (base::Status err = c.ws().WriteClose(kCloseNormal); !err.ok()) {
    Log(kLogInformational, "error closing websocket, %s", err.error());
  }
  timeutil::MonoTime deadline;
  {
    std::lock_guard lock(mu_);
    deadline = stop_deadline_;
  }
  (void)c.WaitReaderEnded(std::min(deadline, std::chrono::steady_clock::now() + 1s));
  Log(kLogInformational, "closing gateway websocket");
  c.ws().CloseNow();
  AfterClose(c);
}

void Session::AfterClose(Connection& c) {
  // Both end now: the reader's read fails on the closed connection, and the
  // sender's wait ended with the stop signal.
  c.JoinThreads();
  {
    std::lock_guard lock(mu_);
    serving_.reset();
  }
  Log(kLogInformational, "emit disconnect event");
  inputs_.events->Notify(kDisconnectedEvent, Disconnected{});
}

bool Session::Stop(timeutil::MonoTime deadline) {
  BeginStop(deadline);
  return WaitStopped(deadline);
}

void Session::BeginStop(timeutil::MonoTime deadline) {
  Log(kLogInformational, "stopping the gateway");
  std::lock_guard lock(mu_);
  stop_deadline_ = deadline;
  stop_.Set();
  // An opening's reads and its wait to identify end at once, and the
  // opening gives up.
  if (opening_ != nullptr) {
    opening_->GiveUp();
    opening_->ws().CloseNow();
  }
  if (serving_ != nullptr) serving_->Wake();
}

bool Session::WaitStopped(timeutil::MonoTime deadline) {
  std::unique_lock lock(mu_);
  if (!supervisor_cv_.wait_until(lock, deadline, [&] { return !supervisor_running_; })) return false;
  std::thread ended = std::move(supervisor_);
  lock.unlock();
  if (ended.joinable()) ended.join();
  return true;
}

}  // namespace discord::gateway
