// Session: the gateway session of one client. It opens the connection to
// Discord's gateway, keeps it alive, and after each loss closes it, backs
// off and opens the next one, resuming; until it is stopped.
//
// Who owns what
// - The supervisor thread owns the session's connections. It loops: serve
//   the connection until it is lost, close it (close frame, one second for
//   Discord to see it, network close), back off, open the next one. After
//   start-up only the supervisor opens, and only it closes a connection it
//   serves. The first opening (Open, from ConnectGateway at start-up) runs
//   on the caller's thread, so that its failure reaches the caller; once it
//   has succeeded, the supervisor is started with that connection.
// - Each connection (connection.h) has a gateway reader and a heartbeat
//   sender, started at the end of its opening and joined by the supervisor
//   when it closes the connection, before the next one is opened. They
//   work on their own connection only. When one of them finds it broken (a
//   failed read or beat, missing acknowledgements, Discord's op 7), it
//   reports "lost, because ..." to the connection and ends: it never
//   closes, reopens or waits for a reconnection. The first report counts;
//   later ones, and any after the supervisor has given the connection up,
//   are quiet. So one loss makes one reconnection, and no thread ever
//   touches a connection other than its own.
// - Stop sets the stop signal, cuts the stream of an opening in progress
//   (the one close made from another thread: an opening that fails closes
//   without a close frame anyway), wakes the supervisor and joins it
//   within a deadline.
//   The supervisor closes the connection it serves with 1000, waits up to
//   a second for Discord's answer, and ends; a back-off wait ends at once.
//   A dial or a gateway lookup in progress cannot be cut; it ends within
//   its own limit and the opening then gives up.
// - Guards: mu_ for the lifecycle (the connection being opened or served,
//   the phase, the supervisor thread); state_mu_ for what outlives a
//   connection (session id, gateway address, acknowledgement, interval);
//   the last sequence number is atomic; each connection guards its own
//   loss report.
// - The session's threads hold no reference to the client: its owner
//   stops the session (or destroys it, which stops it) before the events
//   sink, the lookup, the dial and the identify gate go. Nothing may stop
//   or destroy the session from a handler that runs on one of its threads
//   (synchronous delivery).
// - One session is one shard of the bot (its identify settings say which);
//   a shard set (shards.h) runs several side by side. Each keeps its own
//   connection, sequence, session id, address, heartbeats and back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "discord/client_log.h"
#include "discord/event_sink.h"
#include "discord/gateway/identify_gate.h"
#include "discord/gateway/inflate_shelf.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway_envelope.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord::gateway {

class Connection;

// What a session is set up with; fixed before the first opening.
struct SessionSettings {
  IdentifySettings identify;
  // The dial: proxies from the environment and one limit (45 s) over
  // connecting, TLS and the upgrade.
  websocket::DialSettings dial;
  // Limit on each read of an opening (the Hello, the first event).
  std::chrono::milliseconds opening_read_limit{45'000};
  // ReconnectOnError. Off: after a loss the session closes the connection
  // and stays closed.
  bool reconnect_on_error = true;
  // The gateway address with its query to start from; empty: looked up.
  std::string gateway_url;
};

// The errors of a session, or a set of them, once stopped ("the gateway
// client is stopping", kStopping) and while one is open ("web socket
// already opened", kAlreadyOpen).
base::Error StoppingError();
base::Error AlreadyOpenError();

// A looked-up gateway address with the query of the API version and
// encoding: address + "?v=9&encoding=json".
std::string WithGatewayQuery(const std::string& address);

// Opens a WebSocket connection to url with the extra headers (the real one
// is websocket::Conn::Dial).
using Dialer = std::function<base::Result<std::unique_ptr<websocket::Conn>>(
    const std::string& url, const websocket::Headers& headers, const websocket::DialSettings& settings)>;

// What a session needs of its client, and no more.
struct SessionInputs {
  // "Bot " and the token: identify and resume carry it; no line shows it.
  std::string auth_text;
  // Every decoded dispatch and the connected and disconnected
  // notifications go here. Must outlive the session.
  EventSink* events = nullptr;
  // The gateway lookup (GET gateway): the address, with a "/" at its end.
  std::function<base::Result<std::string>()> lookup;
  // Schedules, waits and the time of acknowledgements. Null: real time.
  std::shared_ptr<const timeutil::Clock> clock;
  // The client's ClientLogLevel, read for each line.
  std::function<int()> log_level;
  // How connections are opened. Null: websocket::Conn::Dial.
  Dialer dial;
  // Discord's limit on identifies, shared by the shards of the process.
  // Null: identifies are sent at once (a bot of one unsharded connection).
  std::shared_ptr<IdentifyGate> identify_gate;
  // Called (on the supervisor) when Discord refuses the session with close
  // 4011 ("Sharding required."), after an identify or on the connection
  // served. True: the caller takes it from here (it will stop this session
  // and open more shards), and the session makes no further attempt until
  // it is stopped. Null, or false: the session reconnects on its back-off
  // schedule as after any refusal.
  std::function<bool()> sharding_required;
};

// What a watchdog may read about the session (Session::Health).
struct SessionHealth {
  // When Discord last acknowledged a heartbeat (or, before the first, sent
  // its Hello; at first the session's creation), on the session's monotonic
  // clock.
  timeutil::MonoTime last_ack;
  // The interval of the last Hello; zero before the first.
  std::chrono::milliseconds heartbeat_interval{0};
  // Between the loss of a connection and the next one online: closing,
  // backing off or opening again.
  bool reconnecting = false;
  // A connection's opening has completed and it is still served.
  bool online = false;
  // When the reconnection's latest attempt began, or its next one (or its
  // turn to identify) is due; none before the first reconnection.
  std::optional<timeutil::MonoTime> next_attempt;
  // The session's clock when this was read.
  timeutil::MonoTime now;
};

class Session {
 public:
  Session(SessionInputs inputs, SessionSettings settings);
  // Stops the session and joins its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // For ConnectGateway: opens the first connection on the calling thread (the
  // lookup when there is no address, the dial, the Hello, identify or
  // resume, the first event) and then hands it to the supervisor. Errors:
  // "web socket already opened" (ErrorCode::kAlreadyOpen) while the session
  // runs, "the gateway client is stopping" (kStopping) once stopped, the
  // lookup's and the dial's errors, the read errors (e.g. "websocket: close
  // 4004: ..."), "gateway sent no Hello within 45s", "gateway sent no event
  // within 45s of the identify" (or "resume"; the limit is
  // opening_read_limit, printed as it is), "expecting Op 10, got Op %d
  // instead", "error unmarshalling helloOp, %s", "error sending identify
  // packet to gateway, %s, %s", "error sending gateway resume packet, %s,
  // %s" and "cannot start the gateway threads: ...".
  // Discord's close 4011 gives ErrorCode::kShardingRequired.
  base::Status Open();

  // For a shard started while the bot runs: the supervisor starts at once
  // and opens the first connection as a reconnection does (attempts with
  // back-off until one succeeds or the session stops). Errors:
  // kAlreadyOpen when the session is not closed, kStopping once stopped,
  // "cannot start a thread: ...".
  base::Status Begin();

  // Stops for good: nothing reconnects from now on, an opening in progress
  // is cut short, the connection served is closed with 1000 (the bot shows
  // offline at once) after which the session waits up to a second for
  // Discord's answer, and the supervisor is joined. Returns whether all of
  // it was done by the deadline. BeginStop and WaitStopped are its two
  // halves, so that the shards of a process close side by side.
  bool Stop(timeutil::MonoTime deadline);
  void BeginStop(timeutil::MonoTime deadline);
  bool WaitStopped(timeutil::MonoTime deadline);

  // Decodes one gateway message and acts on it as the reader does,
  // answering on the connection served (none: answers fail with "no
  // websocket connection exists").
  base::Result<GatewayEnvelope> HandleMessage(websocket::MessageKind kind, std::string_view bytes);

  // ---- What the session knows; any thread may read it.
  SessionHealth Health() const;
  // "s" of the most recent dispatch; 0 at first; never reset.
  int64_t LastSequence() const { return last_sequence_.load(); }
  // "session_id" of the most recent READY; empty before the first. Stored
  // by the session as it delivers the READY, before any handler runs.
  std::string SessionId() const;
  void SetSessionId(std::string id);
  // Which shard this is: identify's "shard" index (0 when unsharded).
  int ShardId() const { return settings_.identify.shard_id; }
  // The UTC time of last_ack.
  timeutil::WallTime LastAckTime() const;
  // The gateway address with its query; empty until looked up, cleared
  // when a dial fails.
  std::string GatewayURL() const;

 private:
  enum class Phase { kClosed, kOpening, kOnline, kReconnecting, kStopped };

  // Writes a client line when level is at or below the client's level;
  // a shard of several says which it is ("shard 2/4: ") before the message.
  template <class... A>
  void Log(int level, LogFormat fmt, const A&... args) const {
    discord::ClientLogMarked(inputs_.log_level(), level, shard_mark_, fmt, args...);
  }

  // Where the session's decoded dispatches go: READY's session id is kept
  // here first, then everything goes on to the client's sink.
  class Sink final : public EventSink {
   public:
    explicit Sink(Session& session) : session_(session) {}
    void Deliver(const Event& event) override;
    void DeliverRawEnvelope(const GatewayEnvelope& envelope) override;

   private:
    Session& session_;
  };

  // Opening (open.cpp): one connection's opening, at start-up (after Open's
  // checks) and for each reconnection, on the calling thread. On success
  // the connection is served, its reader and heartbeat sender run and (at
  // start-up) the supervisor has started.
  base::Result<std::shared_ptr<Connection>> OpenConnection();
  // The first step of Open and Begin: refuses a stopped or open session,
  // moves to `next` and joins a supervisor that ended by itself.
  base::Status Enter(Phase next);
  base::Result<GatewayEnvelope> ReadAndHandle(Connection& c, const std::string& silence);
  base::Error AbandonOpening(Connection& c, base::Error error);
  base::Status StartThreads(const std::shared_ptr<Connection>& c, std::chrono::milliseconds interval);
  // Waits for the identify gate's turn before an identify's dial; false
  // when the session stopped meanwhile.
  bool WaitForTurn();
  // Waits until the gate lets this shard identify (none: at once); false
  // when until is set first.
  bool ClaimIdentify(const timeutil::StopSignal& until);
  // After Discord's close 4011: tells the owner (sharding_required); true
  // when it takes over, and the supervisor then waits for the stop.
  bool HandOverForMoreShards();

  // Handling one message (handle.cpp); c is the connection it came on, or
  // null.
  base::Result<GatewayEnvelope> Handle(Connection* c, websocket::MessageKind kind, std::string_view bytes);
  base::Result<GatewayEnvelope> Decode(websocket::MessageKind kind, std::string_view bytes);
  base::Status SendIdentify(Connection* c);

  // Upkeep (upkeep.cpp): the supervisor's loop and back-off, and the two
  // threads of each connection.
  void Supervise(std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> ReconnectGateway();
  void RunGatewayReader(Connection& c);
  void RunHeartbeatSender(Connection& c, std::chrono::milliseconds interval);

  // Closing, on the supervisor (close.cpp): after a loss, and at a stop.
  void CloseGateway(Connection& c, int code);
  void CloseForStop(Connection& c);
  void AfterClose(Connection& c);

  void SetLastAck();
  timeutil::MonoTime LastAckMonotonic() const;
  void SetGatewayURL(std::string url);
  void SetPhase(Phase phase);
  // The reconnection's next attempt begins at `at` (now, or after a wait).
  void NoteNextAttempt(timeutil::MonoTime at);

  const SessionInputs inputs_;
  const SessionSettings settings_;
  const std::shared_ptr<const timeutil::Clock> clock_;
  const std::string shard_mark_;  // "shard 2/4: " for a shard of several, else empty
  Sink sink_{*this};

  std::atomic<int64_t> last_sequence_{0};

  // Decoding's memory for zlib messages, kept between messages.
  InflateShelf inflate_shelf_;

  mutable std::mutex state_mu_;  // guards the members up to the next guard
  std::string session_id_;
  std::string gateway_url_;
  timeutil::WallTime last_ack_;
  timeutil::MonoTime last_ack_mono_;
  std::chrono::milliseconds interval_{0};

  // Set once by Stop; never reset. Ends back-off and close waits at once.
  timeutil::StopSignal stop_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable supervisor_cv_;  // signalled when the supervisor ends
  Phase phase_ = Phase::kClosed;
  std::optional<timeutil::MonoTime> next_attempt_;
  std::shared_ptr<Connection> opening_;  // an opening's connection, which Stop may cut
  std::shared_ptr<Connection> serving_;  // the connection served
  std::thread supervisor_;               // started by the opening at start-up or by Begin; joined by Stop or the next Open
  bool supervisor_running_ = false;
  timeutil::MonoTime stop_deadline_;     // Stop's, for the supervisor's wait for Discord's answer
};

}  // namespace discord::gateway
