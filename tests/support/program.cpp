#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "program_under_test.h"

extern char** environ;

namespace testsupport {

std::string BuiltProgram() { return REPLYBOT_BUILT_PROGRAM; }

ProgramOptions BotOptions(const std::string& config_json, const std::string& proxy_url, const std::string& ca_file) {
  ProgramOptions o;
  o.files["config.json"] = config_json;
  o.unset_env = {"HTTPS_PROXY",   "https_proxy",  "HTTP_PROXY",    "http_proxy",    "NO_PROXY",
                 "no_proxy",      "ALL_PROXY",    "all_proxy",     "SSL_CERT_FILE", "SSL_CERT_DIR",
                 "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",  "REPLYBOT_TEST_OPEN_TIMEOUT_MS"};
  o.env = {{"HTTPS_PROXY", proxy_url}, {"SSL_CERT_FILE", ca_file}};
  return o;
}

Program::Program(const ProgramOptions& options) {
  if (options.cwd.empty()) {
    own_cwd_ = std::make_unique<TempDir>("program");
    cwd_ = own_cwd_->path();
  } else {
    cwd_ = options.cwd;
  }
  for (const auto& [name, bytes] : options.files) WriteFile(cwd_ / name, bytes);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const auto& set) { return set.first == name; });
    const bool dropped = std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
    if (!replaced && !dropped) env.push_back(kv);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  launched_ = !Launcher().empty();
  std::vector<std::string> command =
      LaunchCommand(options.program.empty() ? ProgramUnderTest(BuiltProgram()) : options.program);
  command.insert(command.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  const std::string out = (output_.path() / "stdout").string(), err = (output_.path() / "stderr").string();
  const std::string cwd = cwd_.string();
  // A pipe without reader: its reading end is closed before the program
  // starts, so its first write meets it.
  int gone[2] = {-1, -1};
  if (options.closed_output) {
    if (pipe2(gone, O_CLOEXEC) != 0) return;
    close(gone[0]);
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int o = gone[1] >= 0 ? gone[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = gone[1] >= 0 ? gone[1] : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    // execvpe: a launcher ("wine") is found on PATH; a program path with a
    // slash is taken as it is.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (gone[1] >= 0) close(gone[1]);
}

Program::~Program() { Kill(); }

std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A program run through a launcher (Wine) is asked to stop first: SIGINT,
// which Wine hands to the Windows program as Ctrl+C, so that it closes its
// sockets itself; SIGKILL only if it has not ended within 10 s. When a
// process was ended by SIGKILL or SIGTERM instead, Wine 8's server was seen
// to keep its sockets that still held unread bytes (an idle HTTPS
// connection the peer had closed) and to poll them in a busy loop for the
// rest of its life, taking a core from every later test.
void Program::Kill() {
  if (pid_ <= 0 || status_) return;
  if (launched_) {
    kill(pid_, SIGINT);
    if (WaitExit(std::chrono::seconds(10))) {
      status_ = -1;
      return;
    }
  }
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = -1;
}

std::string Program::Stdout() const { return output_.Read("stdout"); }
std::string Program::Stderr() const { return output_.Read("stderr"); }

std::vector<std::string> Program::StderrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
