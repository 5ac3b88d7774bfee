/*
 * Runs a Python script as a child process and talks to it over two pipes, one line per message
 * with space-separated fields. A reader thread turns the script's lines into counters, flags and
 * stored requests, waking callers that wait on them. With a handler, each request gets a thread
 * that computes the answer and writes it back under the request's id; with a fixed answer, the
 * script gets it on its command line and no such threads start. Shutdown runs in order: the script
 * ends, then the reader, then the handler threads, and only then are the pipes closed.
 */
#include "h2_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "script_process.h"

namespace resttest {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;  // a field is never empty, so the line splits cleanly
}

// Expects the lower-case digits Hex writes: "4a" gives 4 << 4 | 10 = 74, the letter J. The "-"
// that stands for an empty field has no full pair, so it decodes to an empty string.
std::string Unhex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

}  // namespace

H2Server::H2Server(const std::string& cert_file, const std::string& key_file, Handler handler,
                   H2Behaviour behaviour)
    : handler_(std::move(handler)) {
  Launch({"--cert", cert_file, "--key", key_file}, behaviour);
}

H2Server::H2Server(const std::string& cert_file, const std::string& key_file, const ServerResponse& answer,
                   H2Behaviour behaviour) {
  std::string headers;
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
  Launch({"--cert", cert_file, "--key", key_file, "--answer", std::to_string(answer.status), Hex(headers),
          Hex(answer.body)},
         behaviour);
}

void H2Server::Launch(std::vector<std::string> args, const H2Behaviour& behaviour) {
  args.insert(args.end(), {"--max-streams", std::to_string(behaviour.max_streams), "--settings-delay-ms",
                           std::to_string(behaviour.settings_delay.count()), "--answer-delay-ms",
                           std::to_string(behaviour.answer_delay_lo.count()),
                           std::to_string(behaviour.answer_delay_hi.count())});
  // A count of zero leaves its flag off the command line altogether.
  auto count_flag = [&args](const char* flag, int n) {
    if (n > 0) args.insert(args.end(), {flag, std::to_string(n)});
  };
  count_flag("--goaway-after", behaviour.goaway_after);
  count_flag("--goaway-refuse-after", behaviour.goaway_refuse_after);
  count_flag("--silent-first-on-conn", behaviour.silent_first_on_conn);
  count_flag("--silent-conn", behaviour.silent_conn);
  count_flag("--reset-after", behaviour.reset_after);
  if (behaviour.lower_streams_after > 0) {
    args.insert(args.end(), {"--lower-streams-after", std::to_string(behaviour.lower_streams_after),
                             "--lower-streams-to", std::to_string(behaviour.lower_streams_to)});
  }
  if (behaviour.ping_delay.count() > 0) {
    args.insert(args.end(), {"--ping-delay-ms", std::to_string(behaviour.ping_delay.count())});
  }
  if (behaviour.shut_idle.count() > 0) {
    args.insert(args.end(), {"--shut-idle-ms", std::to_string(behaviour.shut_idle.count())});
  }
  if (behaviour.drop_idle.count() > 0) {
    args.insert(args.end(), {"--drop-idle-ms", std::to_string(behaviour.drop_idle.count())});
  }
  const testsupport::ScriptProcess script = testsupport::StartScript(REST_H2_SCRIPT, args);
  pid_ = script.pid;
  to_child_ = script.to_child;
  from_child_ = script.from_child;
  // Without a child there is no reader to start, and port_ stays 0, so started() is false.
  if (pid_ < 0) return;
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock<std::mutex> lock(mu_);
  // The end of the output also ends the wait, so a script that dies at startup does not cost the
  // full 20 seconds.
  listening_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return listening_ || output_ended_; });
}

H2Server::~H2Server() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  // Once the reader is gone nothing adds to handlers_, so the loop below needs no lock. The
  // handler threads may still be writing answers, so to_child_ stays open until they are joined.
  if (reader_.joinable()) reader_.join();  // its output has ended: no new handlers
  for (std::thread& t : handlers_) t.join();
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::vector<ServerRequest> H2Server::requests() {
  const long asked = ++sync_asked_;
  const bool written = WriteLine("sync " + std::to_string(asked) + "\n");
  std::unique_lock<std::mutex> lock(mu_);
  if (written) {
    // A higher number will do as well: it was taken after this call took its own, so its
    // confirmation covers at least as much output. On a timeout or a failed write the caller gets
    // what has arrived so far.
    synced_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return synced_ >= asked || output_ended_; });
  }
  return requests_;
}

void H2Server::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one: after "conn 1\nre", "conn 1" is handled and
    // "re" waits in buffer for the rest.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      OnLine(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  output_ended_ = true;
  listening_cv_.notify_all();
  synced_cv_.notify_all();
}

void H2Server::OnLine(const std::string& line) {
  std::istringstream fields(line);
  std::string kind;
  fields >> kind;
  if (kind == "listening") {
    int port = 0;
    fields >> port;
    // Set before listening_, so a constructor woken by that flag already finds the port.
    port_ = port;
    std::lock_guard<std::mutex> lock(mu_);
    listening_ = true;
    listening_cv_.notify_all();
  } else if (kind == "conn") {
    int n = 0;
    fields >> n;
    connections_ = n;
  } else if (kind == "refused") {
    ++refused_;
  } else if (kind == "ping") {
    ++pings_;
  } else if (kind == "reset") {
    ++resets_;
  } else if (kind == "synced") {
    long n = 0;
    fields >> n;
    std::lock_guard<std::mutex> lock(mu_);
    if (n > synced_) synced_ = n;
    synced_cv_.notify_all();
  } else if (kind == "ended") {
    std::lock_guard<std::mutex> lock(mu_);
    idle_ended_ = true;
    idle_ended_cv_.notify_all();
  } else if (kind == "req") {
    long id = 0;
    ServerRequest req;
    std::string method, path, headers, body;
    fields >> id >> req.connection >> method >> path >> headers >> body;
    // Rebuilt in the shape of an HTTP/1.1 head, so that ServerRequest's Line() and Header() work
    // on it: GET and /a start it with "GET /a HTTP/2".
    req.head = Unhex(method) + " " + Unhex(path) + " HTTP/2\r\n" + Unhex(headers) + "\r\n";
    req.body = Unhex(body);
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    // The request is stored before its handler starts. The thread takes copies of req and id,
    // which end with this call, and leaves the reader free to take further requests while a
    // handler blocks.
    if (handler_) handlers_.emplace_back([this, req, id] { Answer(req, id); });
  }
}

bool H2Server::WaitForIdleEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_ended_cv_.wait_for(lock, timeout, [this] { return idle_ended_; });
}

// Runs on the request's own thread, so answers may go out in any order; the id tells the script
// which request each belongs to. Compression is left to the script through the 1 or 0 field, and
// the reason, close_after and drop_after are not passed on.
void H2Server::Answer(const ServerRequest& req, long id) {
  ServerResponse resp = handler_(req);
  std::string headers;
  for (const auto& [name, value] : resp.headers) headers += name + ": " + value + "\r\n";
  WriteLine("resp " + std::to_string(id) + " " + std::to_string(resp.status) + " " + (resp.gzip ? "1" : "0") + " " +
            Hex(headers) + " " + Hex(resp.body) + "\n");
}

bool H2Server::WriteLine(const std::string& line) {
  // Held for the whole line, since a pipe may take it in several writes and another thread's line
  // could otherwise land in the middle.
  std::lock_guard<std::mutex> lock(write_mu_);
  if (to_child_ < 0) return false;
  for (size_t done = 0; done < line.size();) {
    ssize_t w = write(to_child_, line.data() + done, line.size() - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

double H2Server::CpuSeconds() const {
  // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The name may itself hold spaces or parentheses, so counting starts after the last ")". The
  // first field read is then number 3, and the loop skips 3 to 13. The two times are in clock
  // ticks: 250 in total at 100 ticks a second gives 2.5.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool H2ServerAvailable() {
  return std::system("/usr/bin/python3 -c 'import h2.connection' >/dev/null 2>&1") == 0;
}

}  // namespace resttest
