// The program's entry: load the settings, bring the bot online, then wait
// for ever while the client's own threads answer messages. Command-line
// arguments are not read.
#include <future>
#include <string>

#include "bot/bot.h"
#include "config/config.h"
#include "platform/console.h"

int main() {
  // A console or connection whose reader has gone is an error to ignore or
  // handle, never the end of the process.
  platform::IgnoreBrokenPipeSignal();
  if (base::Status err = config::ReadConfig(); !err.ok()) {
    // A configuration failure is reported on standard output, without a
    // time stamp, and ends the process with status 0.
    platform::WriteStdout(err.text() + "\n");
    return 0;
  }
  bot::Start();
  // Nothing ever fulfils this promise: the main thread waits for good.
  std::promise<void> never;
  never.get_future().wait();
}
