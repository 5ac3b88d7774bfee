// The program's entry: load the settings, bring the bot online, then wait
// while the client's own threads answer messages, until the program is
// asked to stop (SIGTERM, Ctrl+C, or the console's control events on
// Windows), when the session is ended cleanly. Command-line arguments are
// not read.
#include <cstdlib>
#include <string>

#include "bot/bot.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/stop_request.h"

int main() {
  // Before any other thread exists; a request during start-up is kept.
  platform::CatchStopRequests();
  if (base::Status err = config::ReadConfig(); !err.ok()) {
    // A configuration failure is reported on standard output, without a
    // time stamp, and ends the process with status 0.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  bot::Start();
  platform::WaitForStopRequest();
  // Nothing is saved at exit, and the client's threads must not meet the
  // process's clean-up: after a clean stop every thread of the client has
  // ended; otherwise the process ends at once.
  if (!bot::Stop()) std::_Exit(0);
  return 0;
}
