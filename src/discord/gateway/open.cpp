// Opening a gateway connection: the session's OpenConnection (on the caller
// at start-up, on the supervisor afterwards), Open and Begin.
#include <system_error>
#include <utility>

#include "discord/gateway/connection.h"
#include "discord/notifications.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway/session.h"
#include "json/decode.h"
#include "timeutil/duration.h"

namespace discord {
namespace {

constexpr std::string_view kApiVersion = "9";

struct HelloData {
  int64_t heartbeat_interval = 0;
};

}  // namespace
}  // namespace discord

template <>
struct json::Record<discord::HelloData> {
  static constexpr std::string_view kName = "helloOp", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::HelloData::heartbeat_interval>("heartbeat_interval")};
};

namespace discord {
namespace gateway {

using websocket::Conn;

std::string WithGatewayQuery(const std::string& address) {
  return address + "?v=" + std::string(kApiVersion) + "&encoding=json";
}

base::Status Session::Enter(Phase next) {
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    if (stop_.IsSet()) return StoppingError();
    if (phase_ != Phase::kClosed) return AlreadyOpenError();
    phase_ = next;
    if (next == Phase::kReconnecting) next_attempt_ = clock_->Now();
    // A supervisor that ended by itself (reconnection off) is joined here.
    ended = std::move(supervisor_);
  }
  if (ended.joinable()) ended.join();
  return base::OkStatus();
}

base::Status Session::Open() {
  if (base::Status entered = Enter(Phase::kOpening); !entered.ok()) return entered;
  base::Result<std::shared_ptr<Connection>> opened = OpenConnection();
  if (!opened.ok()) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kOpening) phase_ = Phase::kClosed;
    return opened.error();
  }
  return base::OkStatus();
}

base::Status Session::Begin() {
  if (base::Status entered = Enter(Phase::kReconnecting); !entered.ok()) return entered;
  std::lock_guard lock(mu_);
  if (stop_.IsSet()) {
    phase_ = Phase::kStopped;
    return StoppingError();
  }
  try {
    supervisor_ = std::thread([this] { Supervise(nullptr); });
  } catch (const std::system_error& e) {
    phase_ = Phase::kClosed;
    return base::Error(std::string("cannot start a thread: ") + e.what());
  }
  supervisor_running_ = true;
  return base::OkStatus();
}

// Forgets the connection being opened and closes it at once, without a
// close frame; its threads, if started, end and are joined. Discord's close
// 4011 is told apart, for the owner of the shards.
base::Error Session::AbandonOpening(Connection& c, base::Error error) {
  c.GiveUp();
  c.ws().CloseNow();
  c.JoinThreads();
  {
    std::lock_guard lock(mu_);
    if (opening_.get() == &c) opening_.reset();
  }
  if (c.peer_close_code() == kCloseShardingRequired) {
    return base::Error(error.text(), base::ErrorCode::kShardingRequired);
  }
  return error;
}

bool Session::WaitForTurn() {
  if (inputs_.identify_gate == nullptr) return true;
  const timeutil::MonoTime turn = inputs_.identify_gate->Reserve(ShardId());
  const timeutil::MonoTime now = clock_->Now();
  if (turn <= now) return !stop_.IsSet();
  Log(kLogInformational, "waiting %v for the turn to identify", turn - now);
  // A wait for the turn is on schedule, for the health rule.
  NoteNextAttempt(turn);
  return !clock_->Sleep(turn - now, &stop_);
}

bool Session::ClaimIdentify(const timeutil::StopSignal& until) {
  if (inputs_.identify_gate == nullptr) return true;
  for (;;) {
    const std::chrono::nanoseconds wait = inputs_.identify_gate->TryIdentify(ShardId());
    if (wait <= std::chrono::nanoseconds::zero()) return true;
    Log(kLogInformational, "waiting %v to identify", wait);
    if (clock_->Sleep(wait, &until)) return false;
  }
}

// One read of the opening, within the opening's read limit. A read that
// times out fails with `silence`.
base::Result<GatewayEnvelope> Session::ReadAndHandle(Connection& c, const std::string& silence) {
  const auto deadline = platform::Clock::now() + settings_.opening_read_limit;
  base::Result<websocket::Message> msg = c.ws().ReadMessage(deadline);
  if (!msg.ok()) {
    if (msg.error().Is(base::ErrorCode::kTimeout)) return base::Error(silence, base::ErrorCode::kTimeout);
    return msg.error();
  }
  return Handle(&c, msg->kind, msg->data);
}

base::Result<std::shared_ptr<Connection>> Session::OpenConnection() {
  Log(kLogInformational, "called");
  if (stop_.IsSet()) return StoppingError();

  if (GatewayURL().empty()) {
    base::Result<std::string> address = inputs_.lookup();
    if (!address.ok()) return address.error();
    SetGatewayURL(WithGatewayQuery(*address));
  }
  const std::string url = GatewayURL();
  // An opening that will identify waits for its shard's turn before it
  // dials (resumes have no turn).
  if (SessionId().empty() && last_sequence_.load() == 0 && !WaitForTurn()) {
    return StoppingError();
  }
  Log(kLogInformational, "connecting to gateway %s", url);

  const websocket::Headers headers = {{"Accept-Encoding", "zlib"}};
  base::Result<std::unique_ptr<Conn>> dialed =
      inputs_.dial ? inputs_.dial(url, headers, settings_.dial) : Conn::Dial(url, headers, settings_.dial);
  if (!dialed.ok()) {
    Log(kLogError, "error connecting to gateway %s, %s", url, dialed.error());
    SetGatewayURL("");
    return dialed.error();
  }
  auto c = std::make_shared<Connection>(std::move(dialed.value()));
  // A close frame from Discord is not answered; the read that meets it
  // fails. Its code is kept, for a refusal that asks for more shards.
  c->ws().SetCloseHandler([raw = c.get()](int code, const std::string&) { raw->NotePeerClose(code); });
  {
    // From here on Stop cuts this opening's reads short.
    std::lock_guard lock(mu_);
    if (stop_.IsSet()) {
      c->ws().CloseNow();
      return StoppingError();
    }
    opening_ = c;
  }

  const std::string limit = timeutil::FormatDuration(settings_.opening_read_limit);
  base::Result<GatewayEnvelope> hello = ReadAndHandle(*c, "gateway sent no Hello within " + limit);
  if (!hello.ok()) return AbandonOpening(*c, hello.error());
  if (hello->op != kOpHello) {
    return AbandonOpening(*c, base::Error("expecting Op 10, got Op " + std::to_string(hello->op) + " instead"));
  }
  Log(kLogInformational, "Op 10 Hello Packet received from Discord");
  SetLastAck();

  HelloData hello_data;
  if (base::Status err = json::Unmarshal(hello->d.bytes, hello_data); !err.ok()) {
    return AbandonOpening(*c, base::Error("error unmarshalling helloOp, " + err.text()));
  }
  if (hello_data.heartbeat_interval <= 0) {
    // A heartbeat needs a positive period; no such session can be kept.
    return AbandonOpening(*c, base::Error("error in helloOp, heartbeat_interval must be a positive number of "
                                          "milliseconds, got " + std::to_string(hello_data.heartbeat_interval)));
  }
  const std::chrono::milliseconds interval(hello_data.heartbeat_interval);
  {
    std::lock_guard lock(state_mu_);
    interval_ = interval;
  }

  const int64_t seq = last_sequence_.load();
  const std::string session_id = SessionId();
  const bool resume = !session_id.empty() || seq != 0;
  if (resume) {
    Log(kLogInformational, "sending resume packet to gateway");
    if (base::Status err = c->ws().WriteText(ResumePayload(inputs_.auth_text, session_id, seq)); !err.ok()) {
      return AbandonOpening(*c, base::Error("error sending gateway resume packet, " + url + ", " + err.text()));
    }
  } else if (base::Status err = SendIdentify(c.get()); !err.ok()) {
    if (err.Is(base::ErrorCode::kStopping)) return AbandonOpening(*c, err.error());
    return AbandonOpening(*c, base::Error("error sending identify packet to gateway, " + url + ", " + err.text()));
  }

  base::Result<GatewayEnvelope> first =
      ReadAndHandle(*c, "gateway sent no event within " + limit + " of the " + (resume ? "resume" : "identify"));
  if (!first.ok()) return AbandonOpening(*c, first.error());
  if (first->t != "READY" && first->t != "RESUMED") {
    Log(kLogWarning, "Expected READY/RESUMED, instead got:\n%#v\n", *first);
  }
  Log(kLogInformational, "First Packet:\n%#v\n", *first);
  Log(kLogInformational, "We are now connected to Discord, emitting connect event");
  inputs_.events->Notify(kConnectedEvent, Connected{});

  // A first event that was op 7 has been reported as the loss of this
  // connection already: the supervisor closes it as soon as it serves it.
  if (base::Status started = StartThreads(c, interval); !started.ok()) {
    if (started.error().Is(base::ErrorCode::kStopping)) return AbandonOpening(*c, started.error());
    return AbandonOpening(*c, base::Error("cannot start the gateway threads: " + started.text()));
  }
  Log(kLogInformational, "exiting");
  return c;
}

// Starts the connection's heartbeat sender and reader and hands the
// connection to the supervisor, starting it when there is none yet (the
// opening at start-up). Made under mu_ together with the hand-over, so that
// Stop finds either an opening to cut or a supervisor to join.
base::Status Session::StartThreads(const std::shared_ptr<Connection>& c, std::chrono::milliseconds interval) {
  Connection* raw = c.get();
  if (base::Status started = c->StartThreads([this, raw, interval] { RunHeartbeatSender(*raw, interval); },
                                             [this, raw] { RunGatewayReader(*raw); });
      !started.ok()) {
    return started;
  }
  std::lock_guard lock(mu_);
  if (stop_.IsSet()) return StoppingError();
  if (!supervisor_running_) {
    try {
      supervisor_ = std::thread([this, c] { Supervise(c); });
    } catch (const std::system_error& e) {
      return base::Error(std::string("cannot start a thread: ") + e.what());
    }
    supervisor_running_ = true;
  }
  opening_.reset();
  serving_ = c;
  phase_ = Phase::kOnline;
  return base::OkStatus();
}

}  // namespace gateway
}  // namespace discord
