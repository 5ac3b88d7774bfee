#include "discord/gateway/shards.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "discord/gateway/health.h"

namespace discord::gateway {
namespace {

bool IsHealthy(const SessionHealth& h) {
  HealthFacts facts;
  facts.open = h.online;
  facts.interval = h.heartbeat_interval;
  facts.last_ack = h.last_ack;
  facts.next_attempt = h.next_attempt;
  return IsHealthy(facts, h.now);
}

}  // namespace

ShardSet::ShardSet(ShardSetInputs inputs, SessionSettings settings, ShardPlan plan)
    : inputs_(std::move(inputs)), settings_(std::move(settings)), clock_(timeutil::ClockOrReal(inputs_.clock)), plan_(plan) {
  // Until Open knows the shards, the first one is an unsharded session: the
  // bot's one connection for kNone, and what the client shows otherwise.
  sessions_ = MakeSessions(1, ShardSpan{0, 0}, settings_.gateway_url, nullptr, plan_.mode == ShardCount::kNone, 0);
}

ShardSet::~ShardSet() {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopping_;
  }
  if (!stopped) (void)Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::thread replacer;
  {
    std::lock_guard lock(mu_);
    replacer = std::move(replacer_);
  }
  // Bounded: the replacement's waits end with the stop, and a lookup in
  // progress within its own limit.
  if (replacer.joinable()) replacer.join();
}

std::vector<std::shared_ptr<Session>> ShardSet::MakeSessions(int count, ShardSpan span, const std::string& url,
                                                             const std::shared_ptr<IdentifyGate>& gate,
                                                             bool answer_4011, uint64_t generation) {
  std::vector<std::shared_ptr<Session>> made;
  made.reserve(static_cast<size_t>(span.size()));
  for (int shard = span.first; shard <= span.last; ++shard) {
    SessionSettings s = settings_;
    s.identify.shard_id = shard;
    s.identify.shard_count = count;
    s.gateway_url = url;
    SessionInputs in{
        .auth_text = inputs_.auth_text,
        .events = inputs_.events,
        .lookup = inputs_.lookup,
        .clock = clock_,
        .log_level = inputs_.log_level,
        .dial = inputs_.dial,
        .identify_gate = gate,
        .sharding_required = nullptr,
    };
    if (answer_4011) in.sharding_required = [this, generation] { return OnShardingRequired(generation); };
    made.push_back(std::make_shared<Session>(std::move(in), std::move(s)));
  }
  return made;
}

std::string ShardSet::AddressOf(const GatewayBot& bot) const {
  return settings_.gateway_url.empty() ? WithGatewayQuery(bot.url) : settings_.gateway_url;
}

base::Result<GatewayBot> ShardSet::AskDiscord() {
  base::Result<GatewayBot> bot = inputs_.lookup_bot();
  if (!bot.ok()) return bot;
  bot->shards = std::max(1, bot->shards);
  bot->max_concurrency = std::max(1, bot->max_concurrency);
  ClientLog(inputs_.log_level(), kLogInformational, "Discord recommends %d shards, %d identifies at a time",
            bot->shards, bot->max_concurrency);
  return bot;
}

base::Status ShardSet::Open() {
  ShardPlan plan;
  std::shared_ptr<Session> first;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return StoppingError();
    if (opened_) return AlreadyOpenError();
    plan = plan_;
    first = sessions_.front();
  }
  bool refused = false;
  if (plan.mode == ShardCount::kNone) {
    base::Status opened = first->Open();
    if (opened.ok()) {
      std::lock_guard lock(mu_);
      opened_ = true;
      return base::OkStatus();
    }
    if (!opened.Is(base::ErrorCode::kShardingRequired)) return opened;
    ClientLog(inputs_.log_level(), kLogInformational, "Discord asks for shards: %s", opened.error());
    refused = true;
    plan.mode = ShardCount::kAuto;
  }
  base::Result<GatewayBot> bot = AskDiscord();
  if (!bot.ok()) return bot.error();
  const int count = plan.mode == ShardCount::kFixed ? plan.count : bot->shards;
  base::Result<ShardSpan> span = Resolve(plan.mode == ShardCount::kFixed ? plan.range : ShardRange{}, count);
  if (!span.ok()) return span.error();

  auto gate = std::make_shared<IdentifyGate>(*clock_, bot->max_concurrency);
  // The refused identify counts for Discord's limit like any other.
  if (refused) gate->Note(first->ShardId());
  const std::string url = AddressOf(*bot);
  std::vector<std::shared_ptr<Session>> shards =
      MakeSessions(count, *span, url, gate, plan.mode == ShardCount::kAuto, 0);
  std::vector<std::shared_ptr<Session>> before;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return StoppingError();
    plan_.mode = plan.mode;
    count_ = count;
    span_ = *span;
    before = std::exchange(sessions_, shards);
  }
  before.clear();  // not running: the refused session, or the placeholder
  for (const std::shared_ptr<Session>& shard : shards) {
    if (base::Status opened = shard->Open(); !opened.ok()) return opened;
  }
  // Once Open returns, the process says it is ready, and the next process
  // of a fleet starts and identifies: not before this process's last
  // identify is as far behind as Discord's pace asks.
  const timeutil::MonoTime clear = gate->AllClearAt();
  if (const timeutil::MonoTime now = clock_->Now(); clear > now) {
    ClientLog(inputs_.log_level(), kLogInformational, "online; waiting %v before saying so, for Discord's pace",
              clear - now);
    if (clock_->Sleep(clear - now, &stop_)) {
      return StoppingError();
    }
  }
  std::lock_guard lock(mu_);
  opened_ = true;
  // A shard refused while the later ones were still opening.
  if (replace_asked_) StartReplacer();
  return base::OkStatus();
}

bool ShardSet::OnShardingRequired(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (stopping_) return true;  // it is being stopped anyway
  // A session that a replacement has already put aside: nothing to answer.
  if (generation != generation_) return true;
  replace_asked_ = true;
  if (opened_) StartReplacer();
  replace_cv_.notify_all();
  return true;
}

void ShardSet::StartReplacer() {
  if (replacer_running_) return;
  // A replacer that ended (it never does before the stop) is not started
  // again; its thread is joined by Stop or the destructor.
  if (replacer_.joinable()) return;
  try {
    replacer_ = std::thread([this] { RunReplacements(); });
    replacer_running_ = true;
  } catch (const std::system_error& e) {
    ClientLog(inputs_.log_level(), kLogError, "cannot start a thread to open more shards, %s",
              std::string_view(e.what()));
  }
}

void ShardSet::RunReplacements() {
  std::unique_lock lock(mu_);
  for (;;) {
    replace_cv_.wait(lock, [&] { return stopping_ || replace_asked_; });
    if (stopping_) break;
    replace_asked_ = false;
    lock.unlock();
    Replace();
    lock.lock();
  }
  replacer_running_ = false;
  replace_cv_.notify_all();
}

void ShardSet::Replace() {
  const int log_level = inputs_.log_level();
  base::Result<GatewayBot> bot = base::Error("not asked yet");
  std::chrono::seconds wait(1);
  for (;;) {
    bot = AskDiscord();
    if (bot.ok()) break;
    ClientLog(inputs_.log_level(), kLogError, "error asking Discord for the number of shards, %s", bot.error());
    if (clock_->Sleep(wait, &stop_)) return;
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(600));
  }
  const int before_count = count();
  // Discord's recommendation, and at least one shard more than the count it
  // has just refused.
  const int count = std::max(bot->shards, before_count + 1);
  const ShardSpan span{0, count - 1};
  auto gate = std::make_shared<IdentifyGate>(*clock_, bot->max_concurrency);
  // The refused identify was just now, in some bucket: every bucket waits
  // its spacing before the first new identify.
  for (int bucket = 0; bucket < gate->max_concurrency(); ++bucket) gate->Note(bucket);
  const std::string url = AddressOf(*bot);

  std::vector<std::shared_ptr<Session>> fresh;
  std::vector<std::shared_ptr<Session>> old;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++generation_;
    fresh = MakeSessions(count, span, url, gate, true, generation_);
    old = std::exchange(sessions_, fresh);
    plan_.mode = ShardCount::kAuto;
    count_ = count;
    span_ = span;
    replacing_ = true;
  }
  ClientLog(log_level, kLogInformational, "Discord asks for more shards: replacing %d shards with %d", before_count,
            count);
  // The old sessions end before the new ones begin: no event reaches two
  // sessions of the bot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const std::shared_ptr<Session>& s : old) s->BeginStop(deadline);
  for (const std::shared_ptr<Session>& s : old) (void)s->WaitStopped(deadline);
  old.clear();
  for (const std::shared_ptr<Session>& s : fresh) {
    if (base::Status begun = s->Begin(); !begun.ok() && !begun.Is(base::ErrorCode::kStopping)) {
      ClientLog(inputs_.log_level(), kLogError, "error starting shard %d, %s", s->ShardId(), begun.error());
    }
  }
  std::lock_guard lock(mu_);
  replacing_ = false;
}

bool ShardSet::Stop(timeutil::MonoTime deadline) {
  std::vector<std::shared_ptr<Session>> stopped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_.Set();
    replace_cv_.notify_all();
    stopped = sessions_;
  }
  for (const std::shared_ptr<Session>& s : stopped) s->BeginStop(deadline);
  bool ok = true;
  for (const std::shared_ptr<Session>& s : stopped) ok = s->WaitStopped(deadline) && ok;

  // The replacer ends at its next step; sessions it put in meanwhile are
  // stopped too.
  std::thread replacer;
  std::vector<std::shared_ptr<Session>> now;
  {
    std::unique_lock lock(mu_);
    if (!replace_cv_.wait_until(lock, deadline, [&] { return !replacer_running_; })) return false;
    replacer = std::move(replacer_);
    now = sessions_;
  }
  if (replacer.joinable()) replacer.join();
  for (const std::shared_ptr<Session>& s : now) {
    if (std::find(stopped.begin(), stopped.end(), s) != stopped.end()) continue;
    s->BeginStop(deadline);
    ok = s->WaitStopped(deadline) && ok;
  }
  return ok;
}

bool ShardSet::Healthy() const {
  std::lock_guard lock(mu_);
  if (!opened_) return false;
  // New shards that are about to begin count as reconnecting on schedule.
  if (replacing_) return true;
  return std::all_of(sessions_.begin(), sessions_.end(),
                     [](const std::shared_ptr<Session>& s) { return IsHealthy(s->Health()); });
}

std::shared_ptr<Session> ShardSet::First() const {
  std::lock_guard lock(mu_);
  return sessions_.front();
}

int ShardSet::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

ShardSpan ShardSet::span() const {
  std::lock_guard lock(mu_);
  return span_;
}

std::vector<SessionHealth> ShardSet::ShardHealth() const {
  std::lock_guard lock(mu_);
  std::vector<SessionHealth> all;
  all.reserve(sessions_.size());
  for (const std::shared_ptr<Session>& s : sessions_) all.push_back(s->Health());
  return all;
}

}  // namespace discord::gateway
