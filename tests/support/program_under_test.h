// The program that the whole-program tests (tests/entry, tests/e2e,
// tests/reliability) start, and the command that starts it.
//
// By default: the replybot built beside the tests, run directly. Two
// environment variables point the same tests at another build:
//   REPLYBOT_PROGRAM   the program's file, e.g. build-win/replybot.exe;
//   REPLYBOT_LAUNCHER  the command that runs it, as words separated by
//                      blanks, e.g. "tools/windows/wine-run.sh <prefix>".
// The launcher must end in an exec of the program, so that the process the
// tests start (and signal) is the program itself.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string ProgramUnderTest(const std::string& built_here) {
  const char* v = std::getenv("REPLYBOT_PROGRAM");
  return v != nullptr && *v != '\0' ? v : built_here;
}

// The words of REPLYBOT_LAUNCHER; empty when the program runs directly.
inline std::vector<std::string> Launcher() {
  std::vector<std::string> words;
  const char* v = std::getenv("REPLYBOT_LAUNCHER");
  std::istringstream in(v != nullptr ? v : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The command line that runs program: the launcher's words, then program.
inline std::vector<std::string> LaunchCommand(const std::string& program) {
  std::vector<std::string> argv = Launcher();
  argv.push_back(program);
  return argv;
}

// True when the program is a Windows build (it ends in ".exe"): its error
// texts from the system are Windows's, or Wine's.
inline bool ProgramIsWindows(const std::string& program) {
  return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

}  // namespace testsupport
