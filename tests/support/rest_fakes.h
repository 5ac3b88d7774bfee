// A clock and a transport that tests control: the clock's time moves only
// when someone sleeps on it, and the transport answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/transport.h"
#include "discord/rest/rate_limit.h"
#include "timeutil/clock.h"

namespace resttest {

using discord::rest::Instant;
using discord::rest::Nanos;

class FakeClock final : public timeutil::Clock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}
  Instant Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  timeutil::WallTime WallNow() const override {
    return timeutil::WallTime(std::chrono::duration_cast<timeutil::WallTime::duration>(Now().time_since_epoch()));
  }
  bool Sleep(Nanos d, const timeutil::StopSignal*) const override {
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(d);
    if (d > Nanos(0)) now_ += d;
    return false;
  }
  void Advance(Nanos d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  std::vector<Nanos> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;  // guards now_ and sleeps_
  mutable Instant now_;
  mutable std::vector<Nanos> sleeps_;
};

// One scripted answer, or a transport failure when error is set.
struct Answer {
  int status = 200;
  std::vector<http::Header> headers;
  std::string body;
  std::string error;  // non-empty: fail before any head with this text
};

struct SeenRequest {
  std::string method, url, body;
  bool has_body = false;
  std::vector<http::Header> headers;
  Instant at;  // the clock's reading when it was sent
};

class ScriptedTransport final : public http::Transport {
 public:
  explicit ScriptedTransport(FakeClock& clock) : clock_(clock) {}
  void Push(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Runs before each answer's head is handed over (e.g. to advance time).
  std::function<void()> before_head;

  // Answers on the calling thread, before returning.
  void Start(const http::Request& req, http::HeadHandler on_head, Done done) override {
    Answer a;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back({req.method, req.url, std::string(req.body.value_or("")), req.body.has_value(), req.headers,
                       clock_.Now()});
      if (script_.empty()) return done(base::Error("script ran out"));
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (!a.error.empty()) return done(base::Error(a.error));
    if (before_head) before_head();
    http::Response resp;
    resp.head.status = a.status;
    resp.head.status_text = http::StatusText(a.status);
    resp.head.version = "HTTP/2";
    for (auto& h : a.headers) resp.head.headers.Add(h.name, h.value);
    if (!on_head(resp.head)) return done(std::move(resp));
    resp.body = std::move(a.body);
    done(std::move(resp));
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;  // guards script_ and seen_
  std::deque<Answer> script_;
  std::vector<SeenRequest> seen_;
};

}  // namespace resttest
