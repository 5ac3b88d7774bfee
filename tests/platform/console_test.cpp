#include "platform/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

// Points fd at a pipe whose reader has gone, the state of a console whose
// reader was closed (e.g. `replybot | head -1` after head ended), and
// restores the default reaction to SIGPIPE, which ends the process.
void ConsoleReaderGone(int fd) {
  int p[2];
  if (pipe(p) != 0) std::_Exit(3);
  close(p[0]);
  if (dup2(p[1], fd) < 0) std::_Exit(3);
  close(p[1]);
  signal(SIGPIPE, SIG_DFL);
}

bool PipeSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Each case runs in a child process: it writes twice into the dead console
// and then checks that SIGPIPE is neither left blocked nor pending (once
// unblocked, a pending one would end the child by the signal).
TEST(ConsoleDeathTest, AClosedConsoleDoesNotEndTheProcess) {
  struct Case {
    const char* name;
    int fd;
    std::function<void()> before;
    std::function<void(std::string_view)> write;
  } cases[] = {
      {"standard output", STDOUT_FILENO, [] {}, platform::WriteStdout},
      {"standard error", STDERR_FILENO, [] {}, platform::WriteStderr},
      // A writer that takes no care, covered by the start-up call.
      {"a plain write after IgnoreBrokenPipeSignal", STDOUT_FILENO, platform::IgnoreBrokenPipeSignal,
       [](std::string_view b) {
         if (write(STDOUT_FILENO, b.data(), b.size()) >= 0) std::_Exit(4);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ConsoleReaderGone(c.fd);
          c.before();
          c.write("a line\n");
          c.write("another line\n");
          if (PipeSignalBlocked()) std::_Exit(5);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
