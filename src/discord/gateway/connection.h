// Connection: one gateway connection and what its threads share; for the
// gateway's own files (session.h tells the whole story).
//
// The WebSocket connection is written by any of its threads (the writes are
// serialised underneath) and read by one: the opening, then the reader.
// The reader and the heartbeat sender report a loss here; the supervisor
// waits for it, gives the connection up, closes it and joins the two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "timeutil/clock.h"
#include "websocket/conn.h"

namespace discord::gateway {

// Why a connection was lost: the code its close frame carries, and whether
// the supervisor says "calling reconnect() now" (not after op 7).
struct Loss {
  int close_code;
  bool after_fault = true;
  // Discord closed it with 4011: the bot needs more shards.
  bool sharding_required = false;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<websocket::Conn> ws);
  // The threads must have been joined (JoinThreads).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  websocket::Conn& ws() { return *ws_; }

  // The code of the close frame Discord sent on this connection; 0 while
  // none came. Set by the connection's close handler as the read meets it.
  void NotePeerClose(int code) { peer_close_code_.store(code); }
  int peer_close_code() const { return peer_close_code_.load(); }

  // Reports the loss of this connection. Only the first report counts, and
  // none once the supervisor has given the connection up: for that one,
  // announce (may be empty) writes the line that says why, and then the
  // supervisor learns of the loss. Returns whether this report counted.
  bool ReportLoss(Loss loss, const std::function<void()>& announce);
  // Whether the connection has been reported lost or given up: its threads
  // have nothing more to do.
  bool Ending() const { return claimed_.load(); }

  // For the supervisor: waits until a loss is reported (and returns it) or
  // stop is set (and returns nothing). Wake ends a wait to look at stop
  // again.
  std::optional<Loss> WaitForLoss(const timeutil::StopSignal& stop);
  void Wake();

  // For the thread that gives the connection up: later reports are quiet,
  // and the stop signal is set, so that the heartbeat sender ends.
  void GiveUp();
  // Set by GiveUp; the heartbeat sender waits on it between beats.
  const timeutil::StopSignal& stopping() const { return stopping_; }

  // Starts the heartbeat sender and then the reader. On failure neither
  // runs (a sender already started is given up and joined).
  base::Status StartThreads(std::function<void()> heartbeat, std::function<void()> reader);
  // Waits until the reader has ended or the deadline passes.
  bool WaitReaderEnded(timeutil::MonoTime deadline);
  // Joins the threads; they end once the connection is given up and closed.
  void JoinThreads();

 private:
  const std::unique_ptr<websocket::Conn> ws_;
  timeutil::StopSignal stopping_;
  std::atomic<bool> claimed_{false};  // a report counted, or the connection was given up
  std::atomic<int> peer_close_code_{0};

  std::mutex mu_;  // guards loss_ and reader_ended_
  std::condition_variable cv_;
  std::optional<Loss> loss_;
  bool reader_ended_ = false;

  // Started by the thread that opened the connection; joined by the one
  // that closes it (the supervisor, or the opening when it fails).
  std::thread heartbeat_;
  std::thread reader_;
};

}  // namespace discord::gateway
