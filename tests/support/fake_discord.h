// The fake Discord (fake_discord.py beside this file) as a child process,
// driven over its stdin/stdout: commands in, events out. The program reaches
// it through HTTPS_PROXY (the fake is the proxy too) and trusts its
// certificate through SSL_CERT_FILE (program.h: BotOptions).
//
// Threads: one reader thread per fake, owned and joined by it, collects
// the events; every other call may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One event line of the fake: a flat JSON object. Strings are unescaped;
// numbers, booleans and null keep their literal text. "_i" holds the event's
// index in the stream.
using Event = std::map<std::string, std::string>;

// Parses one flat JSON object (values: strings, numbers, true/false/null).
// Returns nothing for anything else.
std::optional<Event> ParseFlatObject(const std::string& line);
// A JSON string literal for s (quotes included), for commands and configs.
std::string JsonQuote(const std::string& s);

using Predicate = std::function<bool(const Event&)>;
// Matches events whose listed fields all have the listed values.
Predicate Where(std::initializer_list<std::pair<std::string, std::string>> fields);

class FakeDiscord {
 public:
  // Starts /usr/bin/python3 fake_discord.py with the TLS certificate and key
  // it shows for the tunnelled hosts; waits for its port. With h2 its REST
  // side offers HTTP/2 too, as Discord does (needs python3-h2).
  FakeDiscord(const std::string& cert_file, const std::string& key_file, bool h2 = false);
  ~FakeDiscord();  // SIGTERM, then waits for the child
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // 0 when the fake did not come up.
  int port() const { return port_; }
  // The proxy address to give the program: http://127.0.0.1:<port>.
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

// True when /usr/bin/python3 can import the websockets package.
bool PythonWebsocketsAvailable();

}  // namespace testsupport
