// Keeping the session alive: the supervisor's loop and its back-off, and
// the gateway reader and the heartbeat sender of each connection.
#include <algorithm>

#include "discord/gateway/connection.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway/session.h"

namespace discord::gateway {
namespace {

// How the reader gives up a connection whose read failed. A close frame
// that Discord sent first is answered with 1000; when the read failed
// without one (the connection dropped, a protocol error, a message over the
// limit), the client closes in order to resume, with a code that keeps the
// session.
int CloseCodeAfterReadError(const base::Error& error) {
  return error.Is(base::ErrorCode::kPeerClosed) ? kCloseNormal : kCloseToResume;
}

}  // namespace

void Session::Supervise(std::shared_ptr<Connection> c) {
  // Begun without a connection: the first one is opened as a reconnection.
  if (c == nullptr) c = ReconnectGateway();
  while (c != nullptr) {
    std::optional<Loss> loss = c->WaitForLoss(stop_);
    if (!loss) {
      CloseForStop(*c);
      break;
    }
    SetPhase(Phase::kReconnecting);
    CloseGateway(*c, loss->close_code);
    c.reset();
    if (loss->sharding_required && HandOverForMoreShards()) break;
    if (loss->after_fault) Log(kLogInformational, "calling reconnect() now");
    c = ReconnectGateway();
  }
  std::lock_guard lock(mu_);
  phase_ = stop_.IsSet() ? Phase::kStopped : Phase::kClosed;
  supervisor_running_ = false;
  supervisor_cv_.notify_all();
}

// Opens the next connection, waiting 1, 2, 4 ... 512, then 600 seconds
// between attempts. Returns it once it is served, or nothing when
// ReconnectOnError is off or the session stops.
std::shared_ptr<Connection> Session::ReconnectGateway() {
  Log(kLogInformational, "called");
  if (!settings_.reconnect_on_error) return nullptr;
  std::chrono::seconds wait(1);
  for (;;) {
    Log(kLogInformational, "trying to reconnect to gateway");
    NoteNextAttempt(clock_->Now());
    base::Result<std::shared_ptr<Connection>> opened = OpenConnection();
    if (opened.ok()) {
      Log(kLogInformational, "successfully reconnected to gateway");
      return *opened;
    }
    if (stop_.IsSet()) return nullptr;
    Log(kLogError, "error reconnecting to gateway, %s", opened.error());
    if (opened.error().Is(base::ErrorCode::kShardingRequired) && HandOverForMoreShards()) return nullptr;
    NoteNextAttempt(clock_->Now() + wait);
    if (clock_->Sleep(wait, &stop_)) return nullptr;
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(600));
  }
}

bool Session::HandOverForMoreShards() {
  if (!inputs_.sharding_required || !inputs_.sharding_required()) return false;
  // The owner stops this session and opens more shards; until then the
  // session makes no attempt that Discord would only refuse again. Waiting
  // for the new shards counts as reconnecting on schedule.
  Log(kLogInformational, "Discord asks for more shards; waiting for them to replace this session");
  NoteNextAttempt(clock_->Now());
  while (!stop_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
  return true;
}

void Session::RunGatewayReader(Connection& c) {
  Log(kLogInformational, "called");
  for (;;) {
    base::Result<websocket::Message> msg = c.ws().ReadMessage();
    if (!msg.ok()) {
      Loss loss{CloseCodeAfterReadError(msg.error())};
      loss.sharding_required = c.peer_close_code() == kCloseShardingRequired;
      const bool reported = c.ReportLoss(loss, [&] {
        Log(kLogWarning, "error reading from gateway %s websocket, %s", GatewayURL(), msg.error());
      });
      if (!reported) Log(kLogInformational, "connection closed or replaced, reader exiting");
      return;
    }
    if (c.Ending()) {
      // Lost (op 7, a failed beat) or given up meanwhile: what comes after
      // the loss is not for this session any more.
      Log(kLogInformational, "stop signal set, reader exiting");
      return;
    }
    base::Result<GatewayEnvelope> handled = Handle(&c, msg->kind, msg->data);
    if (!handled.ok() && handled.error().Is(base::ErrorCode::kTooBig)) {
      // A zlib message that inflates beyond the limit is refused like a
      // WebSocket message over it: the connection is closed with 1009.
      (void)c.ReportLoss(Loss{kCloseTooBig}, [&] {
        Log(kLogWarning, "error reading from gateway %s websocket, %s", GatewayURL(), handled.error());
      });
      return;
    }
    if (c.Ending()) return;  // op 7
  }
}

void Session::RunHeartbeatSender(Connection& c, std::chrono::milliseconds interval) {
  Log(kLogInformational, "called");
  const timeutil::Clock& clock = *clock_;
  auto next = clock.Now();
  for (;;) {
    if (c.Ending()) return;  // a lost connection gets no more beats
    const timeutil::MonoTime last_ack = LastAckMonotonic();
    const int64_t seq = last_sequence_.load();
    Log(kLogDebug, "sending gateway websocket heartbeat seq %d", seq);
    base::Status err = c.ws().WriteText(HeartbeatPayload(seq));
    const auto since = clock.Now() - last_ack;
    if (!err.ok() || since > 5 * interval) {
      const bool reported = c.ReportLoss(Loss{kCloseToResume}, [&] {
        if (!err.ok()) {
          Log(kLogError, "error sending heartbeat to gateway %s, %s", GatewayURL(), err.error());
        } else {
          Log(kLogError, "haven't gotten a heartbeat ACK in %v, triggering a reconnection", since);
        }
      });
      // Not reported: the reader found the loss first, or the connection
      // was given up meanwhile; nothing for this thread to do.
      if (!reported) Log(kLogInformational, "connection closed or replaced, heartbeat sender exiting");
      return;
    }
    // A periodic tick: beats keep to their schedule, and ticks missed while
    // busy are dropped rather than sent in a burst.
    const auto now = clock.Now();
    do {
      next += interval;
    } while (next <= now);
    if (clock.Sleep(next - now, &c.stopping())) {
      Log(kLogInformational, "stop signal set, heartbeat sender exiting");
      return;
    }
  }
}

}  // namespace discord::gateway
