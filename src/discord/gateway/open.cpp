// Opening a gateway connection: the session's OpenConnection (on the caller
// at start-up, on the supervisor afterwards), Open, and LookupGateway.
#include <system_error>
#include <utility>

#include "discord/client.h"
#include "discord/gateway/connection.h"
#include "discord/gateway/gateway.h"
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

struct GatewayAnswer {
  std::string url;
};

}  // namespace
}  // namespace discord

template <>
struct json::Record<discord::HelloData> {
  static constexpr std::string_view kName = "helloOp", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::HelloData::heartbeat_interval>("heartbeat_interval")};
};

template <>
struct json::Record<discord::GatewayAnswer> {
  static constexpr std::string_view kName = "gatewayAnswer", kPackage = "discord";
  static constexpr json::Member kMembers[] = {json::Field<&discord::GatewayAnswer::url>("url")};
};

namespace discord {
namespace gateway {

using websocket::Conn;

base::Status Session::Open() {
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    if (stop_.IsSet()) return base::Error("the gateway client is stopping", base::ErrorCode::kStopping);
    if (phase_ != Phase::kClosed) return base::Error("web socket already opened", base::ErrorCode::kAlreadyOpen);
    phase_ = Phase::kOpening;
    // A supervisor that ended by itself (reconnection off) is joined here.
    ended = std::move(supervisor_);
  }
  if (ended.joinable()) ended.join();
  base::Result<std::shared_ptr<Connection>> opened = OpenConnection();
  if (!opened.ok()) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::kOpening) phase_ = Phase::kClosed;
    return opened.error();
  }
  return base::OkStatus();
}

// Forgets the connection being opened and closes it at once, without a
// close frame; its threads, if started, end and are joined.
base::Error Session::AbandonOpening(Connection& c, base::Error error) {
  c.GiveUp();
  c.ws().CloseNow();
  c.JoinThreads();
  std::lock_guard lock(mu_);
  if (opening_.get() == &c) opening_.reset();
  return error;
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
  if (stop_.IsSet()) return base::Error("the gateway client is stopping", base::ErrorCode::kStopping);

  if (GatewayURL().empty()) {
    base::Result<std::string> address = inputs_.lookup();
    if (!address.ok()) return address.error();
    SetGatewayURL(*address + "?v=" + std::string(kApiVersion) + "&encoding=json");
  }
  const std::string url = GatewayURL();
  Log(kLogInformational, "connecting to gateway %s", url);

  base::Result<std::unique_ptr<Conn>> dialed = Conn::Dial(url, {{"Accept-Encoding", "zlib"}}, settings_.dial);
  if (!dialed.ok()) {
    Log(kLogError, "error connecting to gateway %s, %s", url, dialed.error());
    SetGatewayURL("");
    return dialed.error();
  }
  // A close frame from Discord is not answered; the read that meets it fails.
  (*dialed)->SetCloseHandler([](int, const std::string&) {});
  auto c = std::make_shared<Connection>(std::move(dialed.value()));
  {
    // From here on Stop cuts this opening's reads short.
    std::lock_guard lock(mu_);
    if (stop_.IsSet()) {
      c->ws().CloseNow();
      return base::Error("the gateway client is stopping", base::ErrorCode::kStopping);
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
  if (stop_.IsSet()) return base::Error("the gateway client is stopping", base::ErrorCode::kStopping);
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

base::Result<std::string> LookupGateway(DiscordClient& client) {
  rest::RestResponse response = client.SendRequest("GET", client.Rest().ApiBase() + "gateway");
  if (!response.ok()) return response.error.error();
  GatewayAnswer answer;
  if (base::Status err = json::Unmarshal(response.body, answer); !err.ok()) {
    return base::Error("json unmarshal: " + err.text());
  }
  std::string address = answer.url;
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

}  // namespace discord
