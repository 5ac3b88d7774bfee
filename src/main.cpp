// The program's entry: load the settings, bring the bot online, then wait
// while the client's own threads answer messages, until the program is
// asked to stop (SIGTERM, Ctrl+C, or the console's control events on
// Windows), when the session is ended cleanly. Command-line arguments are
// not read.
#include <chrono>
#include <cstdlib>
#include <string>

#include "bot/bot.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/stop_request.h"

namespace {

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

void WaitForStopKeepingFreedMemoryDown() {
  auto last = platform::ProcessCpuTime();
  auto at_release = last;
  while (!platform::WaitForStopRequest(kLookPeriod)) {
    const auto now = platform::ProcessCpuTime();
    const bool quiet = now - last < kQuietCpu;
    last = now;
    if (quiet && now - at_release >= kWorkWorthIt) {
      platform::ReleaseFreeMemory();
      at_release = platform::ProcessCpuTime();
    }
  }
}

}  // namespace

int main() {
  // Before any other thread exists: the allocator's pools are chosen once,
  // and a stop request during start-up is kept.
  platform::TuneAllocator();
  platform::CatchStopRequests();
  if (base::Status err = config::ReadConfig(); !err.ok()) {
    // A configuration failure is reported on standard output, without a
    // time stamp, and ends the process with status 0.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  bot::Start();
  WaitForStopKeepingFreedMemoryDown();
  // Nothing is saved at exit, and the client's threads must not meet the
  // process's clean-up: after a clean stop every thread of the client has
  // ended; otherwise the process ends at once.
  if (!bot::Stop()) std::_Exit(0);
  return 0;
}
