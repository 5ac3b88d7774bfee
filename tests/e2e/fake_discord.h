// The end-to-end test bed: the fake Discord (fake_discord.py) as a child
// process driven over its stdin/stdout, and the real program started against
// it through HTTPS_PROXY and SSL_CERT_FILE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// One event line of the fake: a flat JSON object. Strings are unescaped;
// numbers, booleans and null keep their literal text. "_i" holds the event's
// index in the stream.
using Event = std::map<std::string, std::string>;

// Parses one flat JSON object (values: strings, numbers, true/false/null).
// Returns nothing for anything else.
std::optional<Event> ParseFlatObject(const std::string& line);
// A JSON string literal for s (quotes included).
std::string Quote(const std::string& s);

using Predicate = std::function<bool(const Event&)>;
// Matches events whose listed fields all have the listed values.
Predicate Where(std::initializer_list<std::pair<std::string, std::string>> fields);

class FakeDiscord {
 public:
  // Starts /usr/bin/python3 fake_discord.py with the TLS certificate and key
  // it shows for the tunnelled hosts; waits for its port.
  FakeDiscord(const std::string& script, const std::string& cert_file, const std::string& key_file);
  ~FakeDiscord();  // SIGTERM, then waits for the child
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // 0 when the fake did not come up.
  int port() const { return port_; }

  // Sends one command (a JSON object text such as {"cmd":"drop"}; a
  // sequence number is added) and waits for its "done" event, which is
  // returned (with an "error" field when the fake could not carry it out).
  // An empty event means no answer within the time-out.
  Event Command(const std::string& json_object, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The first event at index >= since that matches, waiting for it up to
  // timeout.
  std::optional<Event> WaitFor(const Predicate& match, size_t since = 0,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // All events at index >= since that match, as they stand now.
  std::vector<Event> All(const Predicate& match, size_t since = 0);
  // The number of events so far: a mark for later waits.
  size_t Mark();
  // Every line the fake wrote, for failure messages.
  std::string Transcript();

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  int next_command_ = 1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string transcript_;
  bool eof_ = false;
};

// The real program in a fresh folder of its own, with config.json, talking
// to the fake through its proxy port and trusting ca_file only. exe is the
// program built here; REPLYBOT_PROGRAM and REPLYBOT_LAUNCHER choose another
// (program_under_test.h).
class Program {
 public:
  Program(const std::string& exe, const std::string& config_json, int proxy_port, const std::string& ca_file);
  ~Program();  // SIGKILL if still running; removes the folder
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the program has ended on its own within timeout
  // (-1 for death by a signal); nothing if it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Ends it now (SIGKILL) if it is still running.
  void Kill();
  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error split into lines (without their line feeds).
  std::vector<std::string> StderrLines() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True when /usr/bin/python3 can import the websockets package.
bool PythonWebsocketsAvailable();

}  // namespace e2e
