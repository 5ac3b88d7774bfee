/*
 * Runs a script as a child process and turns the lines it prints into events that tests can wait
 * for. A reader thread splits the child's output into lines, parses each as a flat JSON object and
 * appends it to a shared list; waiting calls scan that list by index and sleep on a condition
 * variable between arrivals. Commands go the other way, down the child's input, each carrying a
 * number that its "done" event must repeat. One mutex guards the list, the transcript, the
 * end-of-output flag and the command counter.
 */
#include "fake_discord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script_process.h"

namespace testsupport {
namespace {

// The leading byte carries the length and top bits, each later byte six more bits: U+00E9 becomes
// 0xC0|3, 0x80|0x29, which is C3 A9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A cursor over one line. It keeps a reference, so the line must outlive it, and a failed call
// leaves the cursor where it stopped, so the caller gives up the whole parse.
struct FlatParser {
  const std::string& s;
  size_t i = 0;

  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool Hex4(unsigned& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  bool String(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            i += 2;
            unsigned lo;
            if (!Hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              AppendUtf8(out, 0xFFFD);
              cp = lo;
            }
          }
          // A surrogate left without its partner has no valid UTF-8 form, so it is replaced too.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Literal(std::string& out) {
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ') ++i;
    out = s.substr(start, i - start);
    // Refuses nested values: for [1,2] the scan stops at the comma with "[1", and the bracket
    // gives it away.
    return !out.empty() && out.find_first_of("[{\"") == std::string::npos;
  }
};

// End of output and a read error both return false, which ends the reader's loop.
bool ReadAll(int fd, std::string& line_buffer, std::string& chunk) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  chunk.assign(buf, static_cast<size_t>(n));
  line_buffer += chunk;
  return true;
}

}  // namespace

std::optional<Event> ParseFlatObject(const std::string& line) {
  FlatParser p{line};
  Event ev;
  p.Space();
  if (p.i >= line.size() || line[p.i] != '{') return std::nullopt;
  ++p.i;
  p.Space();
  if (p.i < line.size() && line[p.i] == '}') return ev;
  while (true) {
    p.Space();
    std::string key, value;
    if (!p.String(key)) return std::nullopt;
    p.Space();
    if (p.i >= line.size() || line[p.i] != ':') return std::nullopt;
    ++p.i;
    p.Space();
    bool ok = (p.i < line.size() && line[p.i] == '"') ? p.String(value) : p.Literal(value);
    if (!ok) return std::nullopt;
    // Strings and numbers are both stored as text, so 1 and "1" compare equal in Where; a repeated
    // key keeps its last value.
    ev[key] = value;
    p.Space();
    if (p.i >= line.size()) return std::nullopt;
    if (line[p.i] == '}') return ev;
    if (line[p.i] != ',') return std::nullopt;
    ++p.i;
  }
}

std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Predicate Where(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // The predicate owns a copy, because the initializer list's array does not outlive the call.
  std::vector<std::pair<std::string, std::string>> want(fields);
  return [want](const Event& ev) {
    for (const auto& [k, v] : want) {
      auto it = ev.find(k);
      if (it == ev.end() || it->second != v) return false;
    }
    return true;
  };
}

FakeDiscord::FakeDiscord(const std::string& cert_file, const std::string& key_file, bool h2) {
  std::vector<std::string> args = {"--cert", cert_file, "--key", key_file};
  if (h2) args.push_back("--h2");
  const ScriptProcess script = StartScript(REPLYBOT_FAKE_DISCORD_SCRIPT, args);
  pid_ = script.pid;
  to_child_ = script.to_child;
  from_child_ = script.from_child;
  if (pid_ < 0) return;
  // The reader must run before the wait below, since it alone fills the list being waited on.
  reader_ = std::thread([this] { ReadLoop(); });
  if (auto ev = WaitFor(Where({{"ev", "listening"}}))) port_ = std::atoi((*ev)["port"].c_str());
}

FakeDiscord::~FakeDiscord() {
  if (pid_ > 0) {
    // Ending the child comes first: its output then closes, which lets the reader leave its
    // blocking read and be joined. The read descriptor is closed only after that join.
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (to_child_ >= 0) close(to_child_);
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void FakeDiscord::ReadLoop() {
  std::string buffer, chunk;
  while (ReadAll(from_child_, buffer, chunk)) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::lock_guard<std::mutex> lock(mu_);
      // Lines that do not parse are still kept here, though they yield no event.
      transcript_ += line + "\n";
      if (auto ev = ParseFlatObject(line)) {
        (*ev)["_i"] = std::to_string(events_.size());
        events_.push_back(std::move(*ev));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

Event FakeDiscord::Command(const std::string& json_object, std::chrono::milliseconds timeout) {
  int n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = next_command_++;
  }
  size_t brace = json_object.find('{');
  if (brace == std::string::npos) return {};
  // With number 3, {"cmd":"drop"} is sent as {"n":3,"cmd":"drop"}.
  std::string line = json_object.substr(0, brace + 1) + "\"n\":" + std::to_string(n) + "," +
                     json_object.substr(brace + 1) + "\n";
  size_t done = 0;
  // A pipe may accept only part of the line, so the rest is written in further rounds.
  while (done < line.size()) {
    ssize_t w = write(to_child_, line.data() + done, line.size() - done);
    if (w <= 0) return {};
    done += static_cast<size_t>(w);
  }
  auto ev = WaitFor(Where({{"ev", "done"}, {"n", std::to_string(n)}}), 0, timeout);
  return ev ? *ev : Event{};
}

std::optional<Event> FakeDiscord::WaitFor(const Predicate& match, size_t since, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // Kept across wake-ups, so each event is tested once; events are only ever appended, so an index
  // stays valid.
  size_t i = since;
  while (true) {
    for (; i < events_.size(); ++i) {
      if (match(events_[i])) return events_[i];
    }
    // Checked after the scan, so events that arrived before the output ended are still found.
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may have been added just as the time ran out, so the new ones get a last look.
      for (; i < events_.size(); ++i) {
        if (match(events_[i])) return events_[i];
      }
      return std::nullopt;
    }
  }
}

std::vector<Event> FakeDiscord::All(const Predicate& match, size_t since) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (size_t i = since; i < events_.size(); ++i) {
    if (match(events_[i])) out.push_back(events_[i]);
  }
  return out;
}

// Take the mark before the action whose events are awaited; one taken afterwards could already lie
// past them.
size_t FakeDiscord::Mark() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

std::string FakeDiscord::Transcript() {
  std::lock_guard<std::mutex> lock(mu_);
  return transcript_;
}

bool PythonWebsocketsAvailable() {
  return std::system("/usr/bin/python3 -c 'import websockets.server, websockets.frames' >/dev/null 2>&1") == 0;
}

}  // namespace testsupport
