// The session's making and ending, and what it tells about itself.
#include "discord/gateway/session.h"

#include <utility>

#include "discord/events.h"
#include "discord/gateway/connection.h"

namespace discord::gateway {
namespace {

std::string ShardMark(const IdentifySettings& identify) {
  if (identify.shard_count <= 1) return "";
  return "shard " + std::to_string(identify.shard_id) + "/" + std::to_string(identify.shard_count) + ": ";
}

}  // namespace

base::Error StoppingError() { return base::Error("the gateway client is stopping", base::ErrorCode::kStopping); }
base::Error AlreadyOpenError() { return base::Error("web socket already opened", base::ErrorCode::kAlreadyOpen); }

void Session::Sink::Deliver(const Event& event) {
  if (event.name() == "READY") {
    if (const ReadyEvent* ready = event.As<ReadyEvent>()) session_.SetSessionId(ready->session_id);
  }
  session_.inputs_.events->Deliver(event);
}

void Session::Sink::DeliverRawEnvelope(const GatewayEnvelope& envelope) {
  session_.inputs_.events->DeliverRawEnvelope(envelope);
}

Session::Session(SessionInputs inputs, SessionSettings settings)
    : inputs_(std::move(inputs)),
      settings_(std::move(settings)),
      clock_(timeutil::ClockOrReal(inputs_.clock)),
      shard_mark_(ShardMark(settings_.identify)),
      gateway_url_(settings_.gateway_url),
      last_ack_(clock_->WallNow()),
      last_ack_mono_(clock_->Now()) {}

Session::~Session() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = supervisor_running_;
  }
  // Bounded while all is well; a dial or lookup in progress ends within its
  // own limit, and the supervisor is joined after it.
  if (running) (void)Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The handle is moved out under mu_ but joined without it: Supervise locks mu_ as it ends, so
  // joining under the lock would deadlock. This also covers a Stop that ran out of time, since
  // destroying a joinable std::thread terminates the process.
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    ended = std::move(supervisor_);
  }
  if (ended.joinable()) ended.join();
}

SessionHealth Session::Health() const {
  SessionHealth h;
  {
    std::lock_guard lock(state_mu_);
    h.last_ack = last_ack_mono_;
    h.heartbeat_interval = interval_;
  }
  std::lock_guard lock(mu_);
  h.reconnecting = phase_ == Phase::kReconnecting;
  h.online = phase_ == Phase::kOnline;
  h.next_attempt = next_attempt_;
  // Read after last_ack, so on the monotonic clock the difference is never negative.
  h.now = clock_->Now();
  return h;
}

void Session::NoteNextAttempt(timeutil::MonoTime at) {
  std::lock_guard lock(mu_);
  next_attempt_ = at;
}

std::string Session::SessionId() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

void Session::SetSessionId(std::string id) {
  std::lock_guard lock(state_mu_);
  session_id_ = std::move(id);
}

timeutil::WallTime Session::LastAckTime() const {
  std::lock_guard lock(state_mu_);
  return last_ack_;
}

timeutil::MonoTime Session::LastAckMonotonic() const {
  std::lock_guard lock(state_mu_);
  return last_ack_mono_;
}

// The heartbeat sender measures silence on the monotonic time, which wall clock adjustments cannot
// disturb; the wall time serves LastAckTime.
void Session::SetLastAck() {
  const timeutil::MonoTime mono = clock_->Now();
  const timeutil::WallTime wall = clock_->WallNow();
  std::lock_guard lock(state_mu_);
  last_ack_ = wall;
  last_ack_mono_ = mono;
}

std::string Session::GatewayURL() const {
  std::lock_guard lock(state_mu_);
  return gateway_url_;
}

void Session::SetGatewayURL(std::string url) {
  std::lock_guard lock(state_mu_);
  gateway_url_ = std::move(url);
}

// Takes mu_ itself, so it must not be called with mu_ held; Supervise assigns phase_ directly at
// its end for that reason.
void Session::SetPhase(Phase phase) {
  std::lock_guard lock(mu_);
  phase_ = phase;
}

}  // namespace discord::gateway
