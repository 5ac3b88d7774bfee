// The gateway connection of a client, and who may change it.
//
// Who owns what
// - GatewayState owns the client's current connection: the WebSocket
//   connection, its stop signal and its generation (a number that grows by
//   one with every connection). The three change together under one guard,
//   and only in two places: ConnectGateway installs a new connection
//   (Install) and CloseGateway retires the current one (Retire). Both run
//   under the open/close exclusion, so they never overlap.
// - Every thread that works for one connection holds a Link to it: the
//   thread inside ConnectGateway while it opens, then the connection's
//   gateway reader and heartbeat sender. A thread writes on its Link's
//   connection, never on whatever happens to be current.
// - A thread learns that its connection is stale when its Link's stop
//   signal is set or its generation is no longer the current one
//   (IsCurrent). A stale thread ends quietly: it logs nothing, closes
//   nothing and reconnects nothing.
// - Giving a connection up: the reader (a failed read, op 7) and the
//   heartbeat sender (a failed beat, missing acknowledgements) close their
//   own Link's connection, and the check that it is still current is made
//   under the exclusion, together with the close. Only the thread whose
//   close retired the connection goes on to reconnect; a thread that finds
//   it already retired ends. So one loss makes one reconnection, and no
//   stale thread ever closes a replacement.
// - The reader and the heartbeat sender are threads of the client
//   (UpkeepThreads): each marks itself finished as it ends; finished threads
//   are joined by the next opening, and all of them when the client stops.
// - Stopping (the program is asked to end): the shutdown signal is set, so
//   that nothing reconnects and back-off waits end at once; the current
//   connection is closed with 1000 and every gateway thread joined within a
//   bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "discord/gateway/health.h"
#include "discord/gateway/payloads.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord::gateway {

// What a thread working for one connection holds.
struct Link {
  std::shared_ptr<websocket::Conn> conn;
  std::shared_ptr<timeutil::StopSignal> stop;
  uint64_t generation = 0;  // 0: no connection
  // Held by ConnectGateway's own thread while the connection is being
  // opened: a reconnect request then waits until the opening is over.
  bool opening = false;
};

// The threads of the client's connections. Each runs a body and is marked
// finished when the body returns; its std::thread is joined later by
// another thread (never by itself).
class UpkeepThreads {
 public:
  UpkeepThreads() = default;
  UpkeepThreads(const UpkeepThreads&) = delete;
  UpkeepThreads& operator=(const UpkeepThreads&) = delete;
  // Joins what can be joined; a thread still running at this point (only
  // possible for the thread that destroys the last owner) is detached.
  ~UpkeepThreads();

  // Starts body on a new thread. Fails with the system's reason.
  base::Status Start(std::function<void()> body);
  // Joins every thread whose body has returned (other than the caller).
  void JoinFinished();
  // Waits until every thread but the caller has finished, or the deadline
  // passes; joins the finished ones. Returns whether all have finished.
  bool JoinAll(timeutil::MonoTime deadline);
  // Threads started and not joined yet.
  size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Entry> TakeFinished();  // with mu_ held

  mutable std::mutex mu_;  // guards entries_
  std::condition_variable finished_cv_;
  std::vector<Entry> entries_;
};

class GatewayState {
 public:
  GatewayState();
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;

  // ---- Settings, fixed before the first opening (the bot changes none but
  // ReconnectOnError, which it never changes either).
  IdentifySettings identify;
  // On: after losing a connection the client reconnects by itself.
  std::atomic<bool> ReconnectOnError{true};
  // Schedules, waits and the UTC time of acknowledgements.
  std::shared_ptr<const timeutil::Clock> clock;
  websocket::DialSettings dial;
  // Limit on each read of the opening (the Hello, the first event).
  std::chrono::milliseconds opening_read_limit{45'000};

  // ---- The current connection.

  // The current connection, or a Link with generation 0 when there is none.
  Link Current() const;
  // Whether link's connection is still the current one and not stopping.
  bool IsCurrent(const Link& link) const;
  // Makes conn the current connection with a fresh stop signal and the next
  // generation. Only under the open/close exclusion, with none current.
  Link Install(std::shared_ptr<websocket::Conn> conn);
  // Forgets the current connection and sets its stop signal, when there is
  // one and (with a generation given) it is that generation's. Returns what
  // was retired. Only under the open/close exclusion.
  std::optional<Link> Retire(std::optional<uint64_t> generation);

  // Held for the whole of ConnectGateway and for the close steps of
  // CloseGateway, so that the two never overlap.
  std::mutex open_close_mu;

  // The threads of every connection.
  UpkeepThreads threads;

  // Openings and reconnection attempts, for the health query (health.h).
  HealthRecord health;

  // Set once when the client is stopped; never reset.
  const timeutil::StopSignal& shutdown() const { return *shutdown_; }
  void RequestShutdown() { shutdown_->Set(); }

 private:
  mutable std::mutex mu_;  // guards current_ and next_generation_
  Link current_;
  uint64_t next_generation_ = 1;
  std::shared_ptr<timeutil::StopSignal> shutdown_;
};

}  // namespace discord::gateway
