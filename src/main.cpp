// The program's entry: load the settings (config.json, then the shards from
// the environment), bring the bot online, then wait while the client's own
// threads answer messages, until the program is asked to stop (SIGTERM,
// Ctrl+C, or the console's control events on Windows), when the session is
// ended cleanly. Command-line arguments are not read.
//
// Under a service manager that asks for notifications
// (platform/service_manager.h) the program also says READY=1 once the
// session is open and STOPPING=1 as a stop begins; when the manager
// watches it, the main thread sends the keep-alive while the session is
// healthy (bot::Healthy), so that a bot wedged offline is restarted. With
// no manager, none of this happens. For managers that read a file instead
// (a Kubernetes probe), $REPLYBOT_HEALTH_FILE names one that exists exactly
// while the bot is online and healthy, rewritten at every look.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bot/bot.h"
#include "bot/shard_settings.h"
#include "config/config.h"
#include "logging/logger.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/service_manager.h"
#include "platform/stop_request.h"

namespace {

using std::chrono::milliseconds;

// While it waits, the main thread hands the memory that the allocator holds
// free back to the system (platform/memory.h) once the work that freed it
// is over. A period in which the process used almost no CPU is quiet; if
// the process has worked since the last hand-back, the memory it freed
// meanwhile goes back then. Handing back in the middle of a flood or of
// back-to-back reconnections would hold the allocator's locks for tens of
// milliseconds under busy threads. The idle bot (a heartbeat every 41 s,
// about 5 ms of CPU a minute) calls for it about every ten minutes, at
// about 0.1 ms each time.
constexpr auto kLookPeriod = std::chrono::seconds(10);
constexpr auto kQuietCpu = std::chrono::milliseconds(20);      // per period
constexpr auto kWorkWorthIt = std::chrono::milliseconds(50);  // since the last hand-back

class FreedMemoryUpkeep {
 public:
  // Called once per kLookPeriod.
  void Look() {
    const auto now = platform::ProcessCpuTime();
    const bool quiet = now - last_ < kQuietCpu;
    last_ = now;
    if (quiet && now - at_release_ >= kWorkWorthIt) {
      platform::ReleaseFreeMemory();
      at_release_ = platform::ProcessCpuTime();
    }
  }

 private:
  std::chrono::microseconds last_ = platform::ProcessCpuTime();
  std::chrono::microseconds at_release_ = last_;
};

// Sends a notification; a failure is written once, not again until a
// notification has gone through, so that a manager that went away does not
// fill the log.
class Notifier {
 public:
  explicit Notifier(const platform::ServiceManager& manager) : manager_(manager) {}
  void Send(std::string_view state) {
    base::Status sent = manager_.Notify(state);
    if (!sent.ok() && reported_ok_) logging::Standard().Print(sent.text());
    reported_ok_ = sent.ok();
  }

 private:
  const platform::ServiceManager& manager_;
  bool reported_ok_ = true;
};

// The file of $REPLYBOT_HEALTH_FILE: there, and fresh, exactly while the
// bot is healthy. Written anew at every healthy look (its time then says
// the program still looks), removed at an unhealthy one and at the stop;
// one left by an earlier run goes before the bot starts. A failure is
// written once per spell, as the notifier's are. No name: nothing at all.
class HealthFile {
 public:
  explicit HealthFile(const char* name) : name_(name != nullptr ? name : "") {
    if (!name_.empty()) Report(platform::RemoveFile(name_));
  }
  void Mark(bool healthy) {
    if (name_.empty()) return;
    Report(healthy ? platform::WriteFileAtomically(name_, "healthy\n") : platform::RemoveFile(name_));
  }
  void Remove() {
    if (!name_.empty()) Report(platform::RemoveFile(name_));
  }

 private:
  void Report(const base::Status& done) {
    if (!done.ok() && reported_ok_) logging::Standard().Print(done.text());
    reported_ok_ = done.ok();
  }
  const std::string name_;
  bool reported_ok_ = true;
};

// Waits for the stop request, looking every kLookPeriod, or at half the
// watchdog's period when that is shorter. Each look sends the keep-alive
// when the manager watches the program and the session is healthy: a
// keep-alive at every look, rather than one per half period, means that a
// moment's ill health delays the next one by one look only. The health
// file follows every look. The memory upkeep keeps to its own period
// whatever the looks' pace.
void WaitForStop(const platform::ServiceManager& manager, Notifier& notifier, HealthFile& health) {
  const std::optional<std::chrono::microseconds> watchdog = manager.watchdog_period();
  milliseconds look = kLookPeriod;
  if (watchdog) {
    look = std::clamp(std::chrono::duration_cast<milliseconds>(*watchdog / 2), milliseconds(1), look);
  }
  const int looks_per_upkeep = static_cast<int>((milliseconds(kLookPeriod) + look - milliseconds(1)) / look);
  FreedMemoryUpkeep memory;
  int looks = 0;
  while (!platform::WaitForStopRequest(look)) {
    const bool healthy = bot::Healthy();
    if (watchdog && healthy) notifier.Send("WATCHDOG=1");
    health.Mark(healthy);
    if (++looks == looks_per_upkeep) {
      looks = 0;
      memory.Look();
    }
  }
}

}  // namespace

int main() {
  // Before any other thread exists: the allocator's pools are chosen once,
  // and a stop request during start-up is kept.
  platform::TuneAllocator();
  // A console or connection whose reader has gone is an error to ignore or
  // handle, never the end of the process.
  platform::IgnoreBrokenPipeSignal();
  platform::CatchStopRequests();
  if (base::Status err = config::ReadConfig(); !err.ok()) {
    // A configuration failure is reported on standard output, without a
    // time stamp, and ends the process with status 0.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  if (base::Status err = bot::ReadShardSettings(); !err.ok()) {
    // Like the configuration's: a setting the program cannot use.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  const platform::ServiceManager manager = platform::ServiceManager::OfThisProcess();
  Notifier notifier(manager);
  HealthFile health(std::getenv("REPLYBOT_HEALTH_FILE"));
  bot::Start();
  notifier.Send("READY=1");
  health.Mark(bot::Healthy());
  WaitForStop(manager, notifier, health);
  health.Remove();
  notifier.Send("STOPPING=1");
  // Nothing is saved at exit, and the client's threads must not meet the
  // process's clean-up: after a clean stop every thread of the client has
  // ended; otherwise the process ends at once.
  if (!bot::Stop()) std::_Exit(0);
  return 0;
}
