// The program's entry: load the settings, bring the bot online, then wait
// for ever while the client's own threads answer messages. Command-line
// arguments are not read.
#include <chrono>
#include <string>
#include <thread>

#include "bot/bot.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/memory.h"

namespace {

// How often the waiting main thread hands freed memory back to the system.
// A reconnection or a burst of replies frees its memory within seconds;
// handing it back within half a minute keeps the resident size at the
// idle figure plus what at most one such burst left, at a cost of well
// under a millisecond per wake-up.
constexpr auto kReleasePeriod = std::chrono::seconds(30);

}  // namespace

int main() {
  // Before any other thread exists: the allocator's pools are chosen once.
  platform::TuneAllocator();
  if (base::Status err = config::ReadConfig(); !err.ok()) {
    // A configuration failure is reported on standard output, without a
    // time stamp, and ends the process with status 0.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  bot::Start();
  // The main thread has nothing else to do and never returns; it only wakes
  // now and then to give freed memory back.
  for (;;) {
    std::this_thread::sleep_for(kReleasePeriod);
    platform::ReleaseFreeMemory();
  }
}
