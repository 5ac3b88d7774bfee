// The program under test (replybot) as a child process: in a working folder
// of the test's choosing or a fresh one of its own, with arguments, files
// and changes to the environment; standard input empty and standard output
// and error captured into files, so that nothing can block.
//
// Which program runs (program_under_test.h): by default the replybot built
// beside the tests, run directly. REPLYBOT_PROGRAM names another file (for
// example a Windows build, replybot.exe) and REPLYBOT_LAUNCHER the command
// that runs it (for example "wine"); the launcher must end in an exec of the
// program, so that the process started here, and signalled, is the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace testsupport {

// Fields have initialisers so that tests can name only those they set:
// Program p({.args = {"--help"}}).
struct ProgramOptions {
  // Empty: the program under test (REPLYBOT_PROGRAM, else the one built
  // here). The launcher is put in front of either.
  std::string program{};
  std::vector<std::string> args{};
  // Empty: a fresh folder of the program's own, removed afterwards.
  std::filesystem::path cwd{};
  // Files written into the working folder before the start (name, bytes).
  std::map<std::string, std::string> files{};
  // Environment: the test's own, less unset_env, plus env.
  std::vector<std::string> unset_env{};
  std::vector<std::pair<std::string, std::string>> env{};
  // Standard output and error go to a pipe whose reader has already gone
  // (a console closed under the program); Stdout()/Stderr() are then empty.
  bool closed_output = false;
};

// The options that start the bot against a fake Discord: config.json holds
// config_json, HTTPS_PROXY is proxy_url and SSL_CERT_FILE is ca_file, and
// every other proxy or trust setting of the test's environment is removed,
// and so is a service manager's (a test run from a service must not speak
// to that manager), as is the program's test hook for its opening limits.
ProgramOptions BotOptions(const std::string& config_json, const std::string& proxy_url, const std::string& ca_file);

// The program under test as built here (before REPLYBOT_PROGRAM).
std::string BuiltProgram();

class Program {
 public:
  // Starts it; started() says whether that worked.
  explicit Program(const ProgramOptions& options);
  ~Program();  // Kill()
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The working folder.
  const std::filesystem::path& dir() const { return cwd_; }
  // The exit status once the program has ended on its own within timeout
  // (-1 for death by a signal); nothing if it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Ends it now if it is still running: SIGKILL, or for a program run
  // through a launcher a stop request (SIGINT) first (see program.cpp).
  void Kill();
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error split into lines (without their line feeds).
  std::vector<std::string> StderrLines() const;

 private:
  TempDir output_{"out"};           // stdout and stderr
  std::unique_ptr<TempDir> own_cwd_;  // when the test gave no folder
  std::filesystem::path cwd_;
  pid_t pid_ = -1;
  bool launched_ = false;  // run through REPLYBOT_LAUNCHER
  std::optional<int> status_;
};

}  // namespace testsupport
