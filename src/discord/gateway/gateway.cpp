// The gateway's operations on a client: they reach its shard set, and the
// lookups go through its REST client.
#include "discord/gateway/gateway.h"

#include <algorithm>

#include "discord/client.h"
#include "discord/gateway/health.h"
#include "json/decode.h"

namespace discord {
namespace {

struct GatewayAnswer {
  std::string url;
};

struct SessionStartLimit {
  int64_t max_concurrency = 0;
};

struct GatewayBotAnswer {
  std::string url;
  int64_t shards = 0;
  SessionStartLimit session_start_limit;
};

std::string WithSlash(std::string address) {
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

int Clamped(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 0, 1 << 30)); }

}  // namespace
}  // namespace discord

template <>
struct json::Record<discord::GatewayAnswer> {
  static constexpr std::string_view kName = "gatewayAnswer", kPackage = "discord";
  static constexpr json::Member kMembers[] = {json::Field<&discord::GatewayAnswer::url>("url")};
};

template <>
struct json::Record<discord::SessionStartLimit> {
  static constexpr std::string_view kName = "sessionStartLimit", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::SessionStartLimit::max_concurrency>("max_concurrency")};
};

template <>
struct json::Record<discord::GatewayBotAnswer> {
  static constexpr std::string_view kName = "gatewayBotAnswer", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::GatewayBotAnswer::url>("url"),
      json::Field<&discord::GatewayBotAnswer::shards>("shards"),
      json::Field<&discord::GatewayBotAnswer::session_start_limit>("session_start_limit")};
};

namespace discord {
namespace {

// GET API base + path, its answer decoded into `answer`. Errors:
// SendRequest's, or "json unmarshal: <decoder message>".
template <class T>
base::Status GetInto(DiscordClient& client, std::string_view path, T& answer) {
  rest::RestResponse response = client.SendRequest("GET", client.Rest().ApiBase() + std::string(path));
  if (!response.ok()) return response.error.error();
  if (base::Status err = json::Unmarshal(response.body, answer); !err.ok()) {
    return base::Error("json unmarshal: " + err.text());
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::string> LookupGateway(DiscordClient& client) {
  GatewayAnswer answer;
  if (base::Status got = GetInto(client, "gateway", answer); !got.ok()) return got.error();
  return WithSlash(answer.url);
}

base::Result<gateway::GatewayBot> LookupGatewayBot(DiscordClient& client) {
  GatewayBotAnswer answer;
  if (base::Status got = GetInto(client, "gateway/bot", answer); !got.ok()) return got.error();
  return gateway::GatewayBot{.url = WithSlash(answer.url),
                             .shards = Clamped(answer.shards),
                             .max_concurrency = Clamped(answer.session_start_limit.max_concurrency)};
}

base::Status ConnectGateway(DiscordClient& client) { return client.shards_->Open(); }

base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes) {
  return client.shards_->First()->HandleMessage(kind, bytes);
}

bool StopGateway(DiscordClient& client, timeutil::MonoTime deadline) { return client.shards_->Stop(deadline); }

bool GatewayHealthy(const DiscordClient& client) { return client.shards_->Healthy(); }

}  // namespace discord
