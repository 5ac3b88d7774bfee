// ShardSet: the gateway sessions of one process, one per shard (session.h),
// side by side: one REST client and one set of handlers behind them all
// (the events sink and the lookups are the client's).
//
// What it runs (shard_plan.h):
// - kNone: one unsharded session, exactly as a bot of one connection. When
//   Discord refuses it with close 4011 ("Sharding required."), at start-up
//   or later, the set asks Discord for its recommendation and runs that
//   many shards instead (as kAuto from then on).
// - kAuto: Discord's recommended count (GET gateway/bot); a 4011 later
//   means the bot has grown: the set asks again and runs the new count.
// - kFixed: the operator's count, and of it the process's range. A 4011 is
//   the operator's to answer (more shards for the whole fleet): the shard
//   retries on its back-off schedule like any refused session.
// Sharded sessions share one IdentifyGate with Discord's max_concurrency
// (from GET gateway/bot): per bucket one identify every 5 s.
//
// Replacing the shards (after a 4011 that the set answers) closes every old
// session with 1000 before the new ones begin, so that no event is handed
// to two sessions of the bot at once; the new sessions identify afresh.
//
// Threads: Open and Stop run on the owner's thread. A 4011 is reported on a
// session's supervisor; the replacement runs on the set's own thread,
// started at the first such report and joined by Stop. The set's guard
// covers the list of sessions and the replacement's state; no session call
// that waits is made under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "discord/event_sink.h"
#include "discord/gateway/identify_gate.h"
#include "discord/gateway/session.h"
#include "discord/gateway/shard_plan.h"
#include "timeutil/clock.h"

namespace discord::gateway {

// The answer of GET gateway/bot that the set uses.
struct GatewayBot {
  std::string url;          // the gateway address, with a "/" at its end
  int shards = 1;           // Discord's recommended count
  int max_concurrency = 1;  // session_start_limit.max_concurrency
};

struct ShardSetInputs {
  // "Bot " and the token, for every session.
  std::string auth_text;
  // Every session's events go here. Must outlive the set.
  EventSink* events = nullptr;
  // GET gateway: the address, with a "/" at its end.
  std::function<base::Result<std::string>()> lookup;
  // GET gateway/bot.
  std::function<base::Result<GatewayBot>()> lookup_bot;
  // Null: real time.
  std::shared_ptr<const timeutil::Clock> clock;
  std::function<int()> log_level;
  // Null: websocket::Conn::Dial.
  Dialer dial;
};

class ShardSet {
 public:
  ShardSet(ShardSetInputs inputs, SessionSettings settings, ShardPlan plan);
  // Stops every session and joins every thread.
  ~ShardSet();
  ShardSet(const ShardSet&) = delete;
  ShardSet& operator=(const ShardSet&) = delete;

  // For ConnectGateway at start-up, on the calling thread: opens the
  // process's shards one after another (each as Session::Open, waiting for
  // its turn to identify), and returns once all are online and, when
  // sharded, Discord's pace allows the next identify (so that the next
  // process of a fleet, started once this one is ready, may identify at
  // once). The first
  // failure is returned and the process is not online: the lookups' errors
  // ("json unmarshal: ..."), the range's ("shards 4-7 are not all among
  // ..."), and every error of Session::Open.
  base::Status Open();

  // Closes every shard with 1000 side by side and joins every thread of the
  // set; nothing reconnects or replaces shards afterwards. Returns whether
  // all of it was done by the deadline.
  bool Stop(timeutil::MonoTime deadline);

  // Every shard healthy (health.h); false before the first opening.
  bool Healthy() const;

  // The process's first shard (the lowest index): what the client shows of
  // its gateway. Calls f with it under the set's guard; f must not wait.
  template <class F>
  auto WithFirst(F f) const {
    std::lock_guard lock(mu_);
    return f(*sessions_.front());
  }
  // The same shard, held: for a call that may wait (handling a message).
  std::shared_ptr<Session> First() const;

  // The shards now: how many the bot has, and which this process runs.
  int count() const;
  ShardSpan span() const;
  std::vector<SessionHealth> ShardHealth() const;

 private:
  // Sessions for shards span of count, on the gate given (null: unsharded).
  // answer_4011: their refusals are the set's to answer (for generation).
  std::vector<std::shared_ptr<Session>> MakeSessions(int count, ShardSpan span, const std::string& url,
                                                      const std::shared_ptr<IdentifyGate>& gate, bool answer_4011,
                                                      uint64_t generation);
  // Asks Discord for the shard count, address and limit.
  base::Result<GatewayBot> AskDiscord();
  // The sessions' address with its query: the settings' own, else Discord's.
  std::string AddressOf(const GatewayBot& bot) const;
  // A session's report of a 4011: the set answers it when the session is
  // of the current generation. Always true: the session waits for its stop.
  bool OnShardingRequired(uint64_t generation);
  // Under mu_: the replacer thread, at its first need.
  void StartReplacer();
  void RunReplacements();
  // Asks Discord for the count, closes the sessions, begins the new ones.
  void Replace();

  const ShardSetInputs inputs_;
  const SessionSettings settings_;
  const std::shared_ptr<const timeutil::Clock> clock_;

  // Set by Stop; never reset. Ends the replacement's waits.
  timeutil::StopSignal stop_;

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable replace_cv_;  // a replacement asked for, or the stop
  ShardPlan plan_;
  int count_ = 1;
  ShardSpan span_{0, 0};
  std::vector<std::shared_ptr<Session>> sessions_;  // never empty
  uint64_t generation_ = 0;     // of sessions_, counted by the replacements
  bool opened_ = false;         // Open succeeded
  bool replace_asked_ = false;  // a 4011 to answer
  bool replacing_ = false;      // new sessions are in, not begun yet
  bool stopping_ = false;
  std::thread replacer_;        // started at the first 4011 answered; joined by Stop
  bool replacer_running_ = false;
};

}  // namespace discord::gateway
