#include "discord/client.h"

#include <exception>
#include <optional>
#include <utility>

#include "discord/events.h"
#include "discord/gateway/gateway.h"
#include "platform/thread.h"

namespace discord {

DiscordClient::DiscordClient(Key, std::string auth_text, gateway::SessionSettings gateway,
                             std::shared_ptr<const timeutil::Clock> clock, gateway::ShardPlan shards)
    : AuthText(std::move(auth_text)),
      threads_([](std::function<void()>& task) {
        return platform::StartDetachedThread(task, kHandlerStackBytes);
      }),
      rest_(std::make_unique<rest::RestClient>(
          AuthText, [this] { return ClientLogLevel.load(std::memory_order_relaxed); },
          [this](const RateLimit& r) { DeliverEvent(r); })),
      shards_(std::make_unique<gateway::ShardSet>(
          gateway::ShardSetInputs{
              .auth_text = AuthText,
              .events = &gateway_sink_,
              .lookup = [this] { return LookupGateway(*this); },
              .lookup_bot = [this] { return LookupGatewayBot(*this); },
              .clock = std::move(clock),
              .log_level = [this] { return ClientLogLevel.load(std::memory_order_relaxed); },
              .dial = nullptr,
          },
          std::move(gateway), shards)) {}

DiscordClient::~DiscordClient() { shards_.reset(); }

rest::RestResponse DiscordClient::SendRequest(std::string_view method, std::string_view url,
                                              const rest::BodyWriter* body) {
  return rest_->SendRequest(method, url, body);
}

base::Result<MessageEvent> DiscordClient::PostMessage(std::string_view channel_id, std::string_view content) {
  return rest_->PostMessage(channel_id, content);
}

std::shared_ptr<DiscordClient> NewDiscordClient(std::string auth_text, gateway::SessionSettings gateway,
                                                std::shared_ptr<const timeutil::Clock> clock,
                                                gateway::ShardPlan shards) {
  return std::make_shared<DiscordClient>(DiscordClient::Key(), std::move(auth_text), std::move(gateway),
                                         std::move(clock), shards);
}

std::string DiscordClient::GatewaySessionID() const {
  return shards_->WithFirst([](const gateway::Session& s) { return s.SessionId(); });
}
int64_t DiscordClient::LastSequence() const {
  return shards_->WithFirst([](const gateway::Session& s) { return s.LastSequence(); });
}
std::chrono::system_clock::time_point DiscordClient::LastAckTime() const {
  return shards_->WithFirst([](const gateway::Session& s) { return s.LastAckTime(); });
}
std::string DiscordClient::GatewayURL() const {
  return shards_->WithFirst([](const gateway::Session& s) { return s.GatewayURL(); });
}
gateway::SessionHealth DiscordClient::GatewayHealth() const {
  return shards_->WithFirst([](const gateway::Session& s) { return s.Health(); });
}


RemoveHandler DiscordClient::AddHandler(std::string_view name, AnyEventHandler handler, Delivery delivery) {
  auto stored = std::make_shared<const AnyEventHandler>(std::move(handler));
  uint64_t id;
  {
    std::unique_lock lock(handlers_mu_);
    id = next_id_++;
    auto it = handlers_.find(name);
    if (it == handlers_.end()) it = handlers_.emplace(std::string(name), std::vector<Entry>()).first;
    it->second.push_back(Entry{id, std::move(stored), delivery});
  }
  // The removal holds the client weakly: it may outlive it.
  return [weak = weak_from_this(), key = std::string(name), id] {
    if (auto self = weak.lock()) self->RemoveEntry(key, id);
  };
}

void DiscordClient::RemoveEntry(const std::string& name, uint64_t id) {
  std::unique_lock lock(handlers_mu_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
}

RemoveHandler DiscordClient::OnMessageCreate(MessageCreateHandler handler, Delivery delivery) {
  return On<MessageEvent>("MESSAGE_CREATE", std::move(handler), delivery);
}

RemoveHandler DiscordClient::OnReady(Handler<ReadyEvent> handler) {
  return On<ReadyEvent>("READY", std::move(handler));
}

RemoveHandler DiscordClient::OnAnyEvent(AnyEventHandler handler) {
  return AddHandler(kCatchAllEvent, std::move(handler));
}

RemoveHandler DiscordClient::OnConnected(Handler<Connected> handler) {
  return On<Connected>(kConnectedEvent, std::move(handler));
}

RemoveHandler DiscordClient::OnDisconnected(Handler<Disconnected> handler) {
  return On<Disconnected>(kDisconnectedEvent, std::move(handler));
}

RemoveHandler DiscordClient::OnRateLimit(Handler<RateLimit> handler) {
  return On<RateLimit>(kRateLimitEvent, std::move(handler));
}

RemoveHandler DiscordClient::OnRawEnvelope(Handler<GatewayEnvelope> handler) {
  return On<GatewayEnvelope>(kRawEnvelopeEvent, std::move(handler));
}

void DiscordClient::SetThreadStarter(ThreadStarter starter) { threads_.SetStarter(std::move(starter)); }

void DiscordClient::DeliverEvent(Connected n) { DeliverEvent(std::string(kConnectedEvent), n); }
void DiscordClient::DeliverEvent(Disconnected n) { DeliverEvent(std::string(kDisconnectedEvent), n); }
void DiscordClient::DeliverEvent(RateLimit n) { DeliverEvent(std::string(kRateLimitEvent), std::move(n)); }
void DiscordClient::DeliverEvent(const GatewayEnvelope& raw_envelope) {
  // Every dispatch comes here, up to megabytes of "d": copy it only for a
  // listener.
  if (!Listening(kRawEnvelopeEvent)) return;
  DeliverEvent(std::string(kRawEnvelopeEvent), raw_envelope);
}

bool DiscordClient::Listening(std::string_view name) const {
  std::shared_lock lock(handlers_mu_);
  for (std::string_view n : {kCatchAllEvent, name}) {
    auto it = handlers_.find(n);
    if (it != handlers_.end() && !it->second.empty()) return true;
  }
  return false;
}

void DiscordClient::DeliverEvent(const Event& event) {
  // The client's own handling, before any handler sees the event. (The
  // gateway's sessions keep their READY's session id themselves, each its
  // own, and deliver through CallHandlers; a READY delivered here is the
  // first shard's.)
  if (event.name() == "READY") {
    if (const ReadyEvent* ready = event.As<ReadyEvent>()) {
      shards_->WithFirst([&](gateway::Session& s) { s.SetSessionId(ready->session_id); });
    }
  }
  CallHandlers(event);
}

void DiscordClient::CallHandlers(const Event& event) {
  // A snapshot of the handlers to call, so that none runs under the guard.
  // The bot's one handler makes it a single entry: kept inline, no
  // allocation per event.
  struct Pending {
    StoredHandler handler;
    bool sync;
  };
  const bool all_sync = SyncDelivery.load(std::memory_order_relaxed);
  std::optional<Pending> first;
  std::vector<Pending> more;
  {
    std::shared_lock lock(handlers_mu_);
    auto collect = [&](std::string_view name) {
      auto it = handlers_.find(name);
      if (it == handlers_.end()) return;
      for (const Entry& e : it->second) {
        Pending p{e.handler, all_sync || e.delivery == Delivery::kSync};
        if (!first) {
          first.emplace(std::move(p));
        } else {
          more.push_back(std::move(p));
        }
      }
    };
    collect(kCatchAllEvent);
    if (event.name() != kCatchAllEvent) collect(event.name());
    if (!first) return;  // nobody listens: no trace
  }
  Call(first->handler, event, first->sync);
  for (const Pending& p : more) Call(p.handler, event, p.sync);
}

void DiscordClient::RunHandler(DiscordClient& client, const AnyEventHandler& handler, const Event& event) {
  // A handler's exception stops at its call: it must not end the process
  // or the delivering thread.
  try {
    handler(client, event);
  } catch (const std::exception& e) {
    client.ClientLog(kLogError, "handler for %s failed, %s", event.name(), std::string_view(e.what()));
  } catch (...) {
    client.ClientLog(kLogError, "handler for %s failed", event.name());
  }
}

void DiscordClient::Call(const StoredHandler& handler, const Event& event, bool sync) {
  // On the delivering thread the client is alive for the call: the caller
  // holds it, or it is the gateway session, which the client's destruction
  // waits for. No reference is taken there, so that a gateway thread never
  // ends up destroying the client it works for.
  if (sync) return RunHandler(*this, *handler, event);

  // A handler thread holds the client while its call runs. None is handed
  // out once the last owner has let go (the client is being destroyed).
  std::shared_ptr<DiscordClient> self = weak_from_this().lock();
  if (self == nullptr) {
    ClientLog(kLogInformational, "the client is going away; a %s handler is not called", event.name());
    return;
  }
  std::function<void()> task = [self = std::move(self), handler, event] { RunHandler(*self, *handler, event); };
  HandlerThreads::Handover handed = threads_.Run(task);
  if (!handed.start_failure.ok()) {  // once for a spell of failed starts
    ClientLog(kLogError,
              "error starting a thread for a %s handler, %s; until one starts, calls wait for a running "
              "handler thread, or run on this thread while none is running",
              event.name(), handed.start_failure.error());
  }
  if (handed.status.ok()) return;
  if (handed.status.Is(base::ErrorCode::kStopping)) {
    ClientLog(kLogInformational, "handler threads are stopped; calling a %s handler on this thread", event.name());
  }
  task();
}

}  // namespace discord
