// Opening the gateway connection: LookupGateway and ConnectGateway.
#include <utility>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "discord/gateway/internal.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"
#include "json/decode.h"
#include "timeutil/duration.h"

namespace discord {
namespace {

using gateway::Link;
using websocket::Conn;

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
namespace {

// Forgets the connection being opened and closes it at once, without a
// close frame.
base::Error AbandonOpening(DiscordClient& client, const Link& link, base::Error error) {
  link.conn->CloseNow();
  (void)client.Gateway.Retire(link.generation);
  return error;
}

// One read of the opening, within the opening's read limit. A read that
// times out fails with `silence`.
base::Result<GatewayEnvelope> ReadAndHandle(DiscordClient& client, const Link& link, const std::string& silence) {
  const auto deadline = platform::Clock::now() + client.Gateway.opening_read_limit;
  base::Result<websocket::Message> msg = link.conn->ReadMessage(deadline);
  if (!msg.ok()) {
    if (msg.error().Is(base::ErrorCode::kTimeout)) return base::Error(silence, base::ErrorCode::kTimeout);
    return msg.error();
  }
  return HandleGatewayMessage(client, link, msg->kind, msg->data);
}

struct Opened {
  Link link;
  bool reconnect_requested = false;  // the first event was op 7
};

// The steps of ConnectGateway, run under the open/close exclusion.
base::Result<Opened> OpenLocked(DiscordClient& client) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  if (g.shutdown().IsSet()) return base::Error("the gateway client is stopping", base::ErrorCode::kStopping);
  if (g.Current().generation != 0) {
    return base::Error("web socket already opened", base::ErrorCode::kAlreadyOpen);
  }
  // Threads of connections given up earlier have ended by now, or are
  // ending; none of them is this thread's own.
  g.threads.JoinFinished();

  if (client.GatewayURL().empty()) {
    base::Result<std::string> address = LookupGateway(client);
    if (!address.ok()) return address.error();
    client.SetGatewayURL(*address + "?v=" + std::string(kApiVersion) + "&encoding=json");
  }
  const std::string url = client.GatewayURL();
  client.ClientLog(kLogInformational, "connecting to gateway %s", url);

  base::Result<std::unique_ptr<Conn>> dialed = Conn::Dial(url, {{"Accept-Encoding", "zlib"}}, g.dial);
  if (!dialed.ok()) {
    client.ClientLog(kLogError, "error connecting to gateway %s, %s", url, dialed.error());
    client.SetGatewayURL("");
    return dialed.error();
  }
  std::shared_ptr<Conn> conn(std::move(dialed.value()));
  // A close frame from Discord is not answered; the read that meets it fails.
  conn->SetCloseHandler([](int, const std::string&) {});
  Link link = g.Install(std::move(conn));
  link.opening = true;

  const std::string limit = timeutil::FormatDuration(g.opening_read_limit);
  base::Result<GatewayEnvelope> hello = ReadAndHandle(client, link, "gateway sent no Hello within " + limit);
  if (!hello.ok()) return AbandonOpening(client, link, hello.error());
  if (hello->op != gateway::kOpHello) {
    return AbandonOpening(client, link,
                          base::Error("expecting Op 10, got Op " + std::to_string(hello->op) + " instead"));
  }
  client.ClientLog(kLogInformational, "Op 10 Hello Packet received from Discord");
  client.SetLastAckTime();

  HelloData hello_data;
  if (base::Status err = json::Unmarshal(hello->d.bytes, hello_data); !err.ok()) {
    return AbandonOpening(client, link, base::Error("error unmarshalling helloOp, " + err.text()));
  }
  if (hello_data.heartbeat_interval <= 0) {
    // A heartbeat needs a positive period; no such session can be kept.
    return AbandonOpening(client, link,
                          base::Error("error in helloOp, heartbeat_interval must be a positive number of "
                                      "milliseconds, got " + std::to_string(hello_data.heartbeat_interval)));
  }

  const int64_t seq = client.LastSequence.load();
  const std::string session_id = client.GatewaySessionID();
  const bool resume = !session_id.empty() || seq != 0;
  if (resume) {
    client.ClientLog(kLogInformational, "sending resume packet to gateway");
    if (base::Status err = link.conn->WriteText(gateway::ResumePayload(client.AuthText, session_id, seq));
        !err.ok()) {
      return AbandonOpening(client, link,
                            base::Error("error sending gateway resume packet, " + url + ", " + err.text()));
    }
  } else if (base::Status err = gateway::SendIdentifyOn(client, link); !err.ok()) {
    return AbandonOpening(client, link,
                          base::Error("error sending identify packet to gateway, " + url + ", " + err.text()));
  }

  base::Result<GatewayEnvelope> first = ReadAndHandle(
      client, link, "gateway sent no event within " + limit + " of the " + (resume ? "resume" : "identify"));
  if (!first.ok()) return AbandonOpening(client, link, first.error());
  if (first->t != "READY" && first->t != "RESUMED") {
    client.ClientLog(kLogWarning, "Expected READY/RESUMED, instead got:\n%#v\n", *first);
  }
  client.ClientLog(kLogInformational, "First Packet:\n%#v\n", *first);
  client.ClientLog(kLogInformational, "We are now connected to Discord, emitting connect event");
  client.DeliverEvent(Connected{});

  // The sender and the reader hold the client and their Link; they end
  // once the connection is given up.
  link.opening = false;
  std::shared_ptr<DiscordClient> self = client.shared_from_this();
  base::Status started = g.threads.Start(
      [self, link, interval = hello_data.heartbeat_interval] { RunHeartbeatSender(*self, link, interval); });
  if (started.ok()) started = g.threads.Start([self, link] { RunGatewayReader(*self, link); });
  if (!started.ok()) {
    // A sender without a reader: the retirement below ends it.
    return AbandonOpening(client, link, base::Error("cannot start the gateway threads: " + started.text()));
  }
  g.health.Opened(link.generation, std::chrono::milliseconds(hello_data.heartbeat_interval));
  client.ClientLog(kLogInformational, "exiting");
  return Opened{link, first->op == gateway::kOpReconnect};
}

}  // namespace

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

base::Status ConnectGateway(DiscordClient& client) {
  base::Result<Opened> opened = [&] {
    std::lock_guard open(client.Gateway.open_close_mu);
    return OpenLocked(client);
  }();
  if (!opened.ok()) return opened.error();
  if (opened->reconnect_requested) {
    // Discord asked for a reconnection as the first event, while this
    // opening still held the exclusion that closing needs: act on it now.
    client.ClientLog(kLogInformational, "acting on the reconnect request received while connecting");
    if (gateway::CloseIfCurrent(client, opened->link, gateway::kCloseToResume, nullptr)) ReconnectGateway(client);
  }
  return base::OkStatus();
}

}  // namespace discord
