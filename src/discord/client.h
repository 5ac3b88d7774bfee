// DiscordClient: the one client object of the bot, its event handlers and
// the delivery of events to them.
//
// Delivery (DeliverEvent): the client's own handling comes first (READY
// stores its "session_id" in GatewaySessionID), then the catch-all handlers,
// then the handlers registered under the event's name, each list in order
// of registration. How each call runs is chosen per handler when it is
// registered (Delivery) and for every handler by SyncDelivery:
// - Delivery::kThread (the default, and a handler may block): the call runs
//   on a handler thread and the delivering thread never waits for it
//   (HandlerThreads: kept threads, a bounded number of them). When a thread
//   cannot be started (the system is short of threads or memory), the call
//   waits for a running handler thread, or runs on the delivering thread
//   while none is running, so no event is lost; one error line tells of it
//   until a thread starts again. After Threads().Stop, such calls run on
//   the delivering thread (with an informational line).
// - Delivery::kSync, or SyncDelivery on: the call runs on the delivering
//   thread, before the next event is read, so events reach it in the order
//   Discord sent them. For a handler that never blocks: it only hands its
//   work over (the bot's replies go to a queue per channel) and returns.
//
// Threads: registrations and deliveries may run on any threads at the same
// time. The handler table has one guard, a shared_mutex: deliveries read it
// together, a registration or removal waits until none is reading. Handler
// calls take a snapshot of the table and run without the guard held, so a
// handler may register or remove handlers itself.
//
// The gateway sessions, one per shard (gateway/shards.h), are the client's
// own: they deliver to the client and look the gateway up through it, and
// are opened by ConnectGateway and stopped by StopGateway
// (gateway/gateway.h). The client shows what its first shard knows,
// read-only; a bot of one connection has just that one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discord/client_log.h"
#include "discord/event.h"
#include "discord/event_sink.h"
#include "discord/gateway/session.h"
#include "discord/gateway/shards.h"
#include "discord/gateway_envelope.h"
#include "discord/handler_threads.h"
#include "discord/message.h"
#include "discord/notifications.h"
#include "discord/rest/rest_client.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord {

class DiscordClient;
struct ReadyEvent;

// Removes the registration it was returned for; later calls do nothing.
using RemoveHandler = std::function<void()>;

// Handler signatures: every handler gets the client and the record.
template <class T>
using Handler = std::function<void(DiscordClient&, const T&)>;
using MessageCreateHandler = Handler<MessageEvent>;
using AnyEventHandler = Handler<Event>;

// The stack of each handler thread: enough for a REST request with TLS.
inline constexpr size_t kHandlerStackBytes = 256 * 1024;

// Where a handler's calls run (see above).
enum class Delivery {
  kThread,  // on a handler thread: the handler may block
  kSync,    // on the delivering thread, in order: the handler never blocks
};

class DiscordClient final : public EventSink, public std::enable_shared_from_this<DiscordClient> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only by NewDiscordClient.
  DiscordClient(Key, std::string auth_text, gateway::SessionSettings gateway,
                std::shared_ptr<const timeutil::Clock> clock, gateway::ShardPlan shards);
  // Stops the gateway session first: its threads deliver to this client.
  ~DiscordClient();
  DiscordClient(const DiscordClient&) = delete;
  DiscordClient& operator=(const DiscordClient&) = delete;

  // ---- Settings. Fixed at creation except where noted; the bot changes none.

  // "Bot " followed by the token: the authorisation of every REST request
  // and the token of identify and resume. Never written to a log line.
  const std::string AuthText;
  // The highest level of log line written: 0 error, 1 warning,
  // 2 informational, 3 debug.
  std::atomic<int> ClientLogLevel{0};
  // Off: each handler call as its registration says. On: every call on the
  // delivering thread.
  std::atomic<bool> SyncDelivery{false};

  // ---- The gateway session, read-only (gateway/session.h): that of the
  // process's first shard.

  // "session_id" of the most recent READY; empty before the first. Never cleared.
  std::string GatewaySessionID() const;
  // "s" of the most recent dispatch; 0 at creation; never reset.
  int64_t LastSequence() const;
  // When Discord last acknowledged a heartbeat (UTC); creation time at first.
  std::chrono::system_clock::time_point LastAckTime() const;
  // The gateway address with its query; empty until looked up, cleared when
  // a dial fails.
  std::string GatewayURL() const;
  // The last acknowledgement, the heartbeat interval and whether the
  // session is reconnecting, for a watchdog.
  gateway::SessionHealth GatewayHealth() const;

  // ---- REST: settings and rate-limit state (rest/rest_client.h).

  // Sends one request with Discord's rate limits and retries.
  rest::RestResponse SendRequest(std::string_view method, std::string_view url,
                                 const rest::BodyWriter* body = nullptr);
  // Posts content into a channel and returns the created message.
  base::Result<MessageEvent> PostMessage(std::string_view channel_id, std::string_view content);
  rest::RestClient& Rest() { return *rest_; }
  const rest::RestClient& Rest() const { return *rest_; }
  // Replaces the REST settings and state; for tests, before any request.
  void SetRestClient(std::unique_ptr<rest::RestClient> rest) { rest_ = std::move(rest); }

  // ---- Log lines.

  // Writes a line when level <= ClientLogLevel (see client_log.h).
  template <class... A>
  void ClientLog(int level, LogFormat fmt, const A&... args) const {
    discord::ClientLog(ClientLogLevel.load(std::memory_order_relaxed), level, fmt, args...);
  }

  // ---- Handlers.

  // Files handler for "MESSAGE_CREATE", its calls delivered as `delivery`
  // says. Each registration appends: handlers run in registration order,
  // and one registered twice runs twice.
  RemoveHandler OnMessageCreate(MessageCreateHandler handler, Delivery delivery = Delivery::kThread);
  // Files a handler for events delivered under name whose record is a T;
  // records of other kinds do not reach it.
  template <class T>
  RemoveHandler On(std::string_view name, Handler<T> handler, Delivery delivery = Delivery::kThread) {
    return AddHandler(
        name,
        [h = std::move(handler)](DiscordClient& c, const Event& e) {
          if (const T* record = e.As<T>()) h(c, *record);
        },
        delivery);
  }
  RemoveHandler OnReady(Handler<ReadyEvent> handler);
  // Every event and notification.
  RemoveHandler OnAnyEvent(AnyEventHandler handler);
  RemoveHandler OnConnected(Handler<Connected> handler);
  RemoveHandler OnDisconnected(Handler<Disconnected> handler);
  RemoveHandler OnRateLimit(Handler<RateLimit> handler);
  // The envelope of every dispatch, delivered after the dispatch itself.
  RemoveHandler OnRawEnvelope(Handler<GatewayEnvelope> handler);

  // ---- Delivery.

  void DeliverEvent(const Event& event);
  template <class T>
  void DeliverEvent(std::string name, T record) {
    DeliverEvent(Event::Make<T>(std::move(name), std::make_shared<const T>(std::move(record))));
  }
  template <class T>
  void DeliverEvent(std::string name, std::shared_ptr<const T> record) {
    DeliverEvent(Event::Make<T>(std::move(name), std::move(record)));
  }
  // The notifications, each under its own name (event.h).
  void DeliverEvent(Connected n);
  void DeliverEvent(Disconnected n);
  void DeliverEvent(RateLimit n);
  void DeliverEvent(const GatewayEnvelope& raw_envelope);
  // The same as the gateway's event sink (event_sink.h).
  void Deliver(const Event& event) override { DeliverEvent(event); }
  void DeliverRawEnvelope(const GatewayEnvelope& envelope) override { DeliverEvent(envelope); }

  // Replaces how new handler threads are started (tests use it to make
  // starting fail or to count starts). The default starts a detached
  // thread with kHandlerStackBytes.
  void SetThreadStarter(ThreadStarter starter);
  // The handler threads: their idle time, their counts, and Stop for the
  // end of the process. Calls delivered after Stop run on the delivering
  // thread.
  HandlerThreads& Threads() { return threads_; }

 private:
  friend std::shared_ptr<DiscordClient> NewDiscordClient(std::string auth_text, gateway::SessionSettings gateway,
                                                        std::shared_ptr<const timeutil::Clock> clock,
                                                        gateway::ShardPlan shards);
  // The gateway's operations on the sessions (gateway/gateway.h).
  friend base::Status ConnectGateway(DiscordClient& client);
  friend base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                            std::string_view bytes);
  friend bool StopGateway(DiscordClient& client, timeutil::MonoTime deadline);
  friend bool GatewayHealthy(const DiscordClient& client);

  // Where the sessions deliver: to the handlers alone, since each session
  // has kept its own READY's session id already.
  class GatewaySink final : public EventSink {
   public:
    explicit GatewaySink(DiscordClient& client) : client_(client) {}
    void Deliver(const Event& event) override { client_.CallHandlers(event); }
    void DeliverRawEnvelope(const GatewayEnvelope& envelope) override { client_.DeliverEvent(envelope); }

   private:
    DiscordClient& client_;
  };

  using StoredHandler = std::shared_ptr<const AnyEventHandler>;
  struct Entry {
    uint64_t id;
    StoredHandler handler;
    Delivery delivery;
  };

  RemoveHandler AddHandler(std::string_view name, AnyEventHandler handler, Delivery delivery = Delivery::kThread);
  // Delivery without the client's own handling: the handlers' calls.
  void CallHandlers(const Event& event);
  bool Listening(std::string_view name) const;
  void RemoveEntry(const std::string& name, uint64_t id);
  void Call(const StoredHandler& handler, const Event& event, bool sync);
  static void RunHandler(DiscordClient& client, const AnyEventHandler& handler, const Event& event);

  // Guards handlers_ and next_id_.
  mutable std::shared_mutex handlers_mu_;
  std::map<std::string, std::vector<Entry>, std::less<>> handlers_;
  uint64_t next_id_ = 1;

  HandlerThreads threads_;  // has its own guard

  std::unique_ptr<rest::RestClient> rest_;

  GatewaySink gateway_sink_{*this};
  // Last, so that they go first: their threads use the members above.
  std::unique_ptr<gateway::ShardSet> shards_;
};

// Makes a client with every member at its value at creation and
// LastAckTime = now. gateway: each session's settings (identify, dial,
// opening limits, ReconnectOnError); clock: the gateway's time (null: real
// time); shards: how many shards, and which of them this process runs
// (default: one unsharded connection). Does no network work and cannot
// fail.
std::shared_ptr<DiscordClient> NewDiscordClient(std::string auth_text, gateway::SessionSettings gateway = {},
                                                std::shared_ptr<const timeutil::Clock> clock = nullptr,
                                                gateway::ShardPlan shards = {});

}  // namespace discord
