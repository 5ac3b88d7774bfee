// The gateway session's opening, upkeep, reconnection and stop against a
// scripted WebSocket server, on a manual clock (manual_clock.h), so that
// heartbeat schedules, the one-second close wait and the reconnection
// back-off are checked exactly and without sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "http/transport.h"
#include "eventually.h"
#include "manual_clock.h"
#include "websocket_server.h"

namespace {

using namespace std::chrono_literals;
using gatewaytest::ManualClock;
using testsupport::Eventually;

// Heartbeats an hour apart: with ManualClock(kQuiet) a connection says
// nothing after its first beat.
constexpr auto kQuiet = 1h;
constexpr int kQuietIntervalMs = 3600000;

// Collects what a test server thread sees, for the test thread to wait on.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits (generously) until n items are there; returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

std::string Text(std::string_view s) { return wstest::Frame(0x81, s); }

// The opening as Discord plays it: Hello, then READY or RESUMED (or, when
// given, first_event instead).
void Open(wstest::Peer& p, Log& log, int interval_ms, const std::string& first_event = "") {
  p.Upgrade();
  p.Send(Text(R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval_ms) + "}}"));
  auto hello_answer = p.ReadFrame();
  if (!hello_answer) return;
  log.Add(hello_answer->payload);
  bool resume = hello_answer->payload.find("\"op\":6") != std::string::npos;
  if (!first_event.empty()) {
    p.Send(Text(first_event));
    return;
  }
  p.Send(Text(resume ? R"({"op":0,"s":8,"t":"RESUMED","d":{}})"
                     : R"({"op":0,"s":7,"t":"READY","d":{"v":9,"session_id":"sid-1","user":{"id":"1"},"guilds":[]}})"));
}

// Records the frames the client sends until it closes; close frames as
// "close <code>".
void Record(wstest::Peer& p, Log& log) {
  while (auto f = p.ReadFrame()) {
    if (f->opcode == 8) {
      int code = f->payload.size() >= 2 ? (static_cast<unsigned char>(f->payload[0]) << 8) |
                                               static_cast<unsigned char>(f->payload[1])
                                         : 1005;
      log.Add("close " + std::to_string(code));
      return;
    }
    log.Add(f->payload);
  }
}

// Session settings that start from url, with a change made by tweak.
discord::gateway::SessionSettings Settings(const std::string& url,
                                           const std::function<void(discord::gateway::SessionSettings&)>& tweak = {}) {
  discord::gateway::SessionSettings s;
  s.gateway_url = url;
  if (tweak) tweak(s);
  return s;
}

std::shared_ptr<discord::DiscordClient> NewClient(const std::shared_ptr<ManualClock>& clock, const std::string& url,
                                                  const std::function<void(discord::gateway::SessionSettings&)>& tweak = {}) {
  return discord::NewDiscordClient("Bot t", Settings(url, tweak), clock);
}

void NoReconnection(discord::gateway::SessionSettings& s) { s.reconnect_on_error = false; }

// Ends a test's client: nothing reconnects, every gateway thread is joined.
void Stop(discord::DiscordClient& client) {
  EXPECT_TRUE(discord::StopGateway(client, std::chrono::steady_clock::now() + 20s));
}

const std::string kIdentifyMark = "\"op\":2";
const std::string kResumeMark = "\"op\":6";

TEST(UpkeepTest, IdentifiesBeatsAtOnceAndClosesToResumeAfterMoreThanFiveIntervalsWithoutAck) {
  Log log;
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p, log, 1000);
    Record(p, log);  // never acknowledges
  });
  auto clock = std::make_shared<ManualClock>();
  auto client = NewClient(clock, server.Url("/?v=9&encoding=json"), NoReconnection);  // stop after the close
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  EXPECT_EQ(client->GatewaySessionID(), "sid-1");
  EXPECT_EQ(client->LastSequence(), 7);

  // identify, beats at 0, 1, ... 6 intervals after the Hello, then a close
  // that keeps the session for a resume.
  std::vector<std::string> got = log.WaitFor(9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_NE(got[0].find(kIdentifyMark), std::string::npos);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(got[i], "{\"op\":1,\"d\":7}\n") << i;
  EXPECT_EQ(got[8], "close 1012");
  // Six periods between the beats, then the one-second close wait.
  std::vector<std::chrono::nanoseconds> waits = clock->WaitForWaits(7);
  ASSERT_GE(waits.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(waits[i], 1s) << i;
  EXPECT_EQ(waits[6], 1s);
  Stop(*client);
}

TEST(UpkeepTest, SystemClockStepsNeitherStopBeatsNorFakeAMissingAck) {
  Log log;
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p, log, 1000);
    Record(p, log);  // never acknowledges
  });
  // Each period wait steps the system clock by ten minutes, forwards and
  // backwards in turn, while the monotonic clock moves by the period alone.
  class SteppingClock : public ManualClock {
   public:
    bool Sleep(std::chrono::nanoseconds d, const timeutil::StopSignal* stop) const override {
      const_cast<SteppingClock*>(this)->StepWall((++steps_ % 2) ? 10min : -10min);
      return ManualClock::Sleep(d, stop);
    }

   private:
    mutable int steps_ = 0;
  };
  auto clock = std::make_shared<SteppingClock>();
  auto client = NewClient(clock, server.Url("/"), NoReconnection);
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  // As without the steps: seven beats, the seventh more than five intervals
  // after the Hello, then the close.
  std::vector<std::string> got = log.WaitFor(9);
  ASSERT_EQ(got.size(), 9u);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(got[i], "{\"op\":1,\"d\":7}\n") << i;
  EXPECT_EQ(got[8], "close 1012");
  Stop(*client);
}

TEST(UpkeepTest, Op7ClosesWith1012AndResumesWithSessionAndSequence) {
  Log log;
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        Open(p, log, kQuietIntervalMs);
        if (log.items().size() == 1) {  // the first connection
          if (auto beat = p.ReadFrame()) log.Add(beat->payload);
          p.Send(Text(R"({"op":0,"s":41,"t":"RESUMED","d":{}})"));
          p.Send(Text(R"({"op":7,"d":null})"));
          // Read no more after op 7: this dispatch is not handled.
          p.Send(Text(R"({"op":0,"s":42,"t":"RESUMED","d":{}})"));
        }
        Record(p, log);
      },
      2);
  auto clock = std::make_shared<ManualClock>(kQuiet);
  auto client = NewClient(clock, server.Url("/?v=9&encoding=json"));
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  // first connection: identify, beat, close 1012; second: resume, beat.
  std::vector<std::string> got = log.WaitFor(5);
  ASSERT_GE(got.size(), 5u);
  EXPECT_NE(got[0].find(kIdentifyMark), std::string::npos);
  EXPECT_EQ(got[1], "{\"op\":1,\"d\":7}\n");
  EXPECT_EQ(got[2], "close 1012");
  EXPECT_EQ(got[3], "{\"op\":6,\"d\":{\"token\":\"Bot t\",\"session_id\":\"sid-1\",\"seq\":41}}\n");
  EXPECT_EQ(got[4], "{\"op\":1,\"d\":8}\n");
  Stop(*client);
}

// How the client closes a connection it gives up, and that it resumes
// after each: a close from Discord is answered with 1000; a close the
// client makes in order to resume uses 1012, never 1000 or 1001.
TEST(UpkeepTest, ClosesThatMeanToResumeKeepTheSession) {
  struct Case {
    const char* name;
    std::function<void(wstest::Peer&)> fault;  // after the first opening
    std::string close;                        // what the client sends, if it can
  } cases[] = {
      {"the stream ends without a close frame", [](wstest::Peer& p) { p.ShutdownWrite(); }, "close 1012"},
      {"Discord closes with 4000", [](wstest::Peer& p) { p.Send(wstest::Frame(0x88, wstest::ClosePayload(4000))); },
       "close 1000"},
  };
  for (const Case& c : cases) {
    Log log;
    wstest::TestServer server(
        [&](wstest::Peer& p) {
          Open(p, log, kQuietIntervalMs);
          if (log.items().size() == 1) {
            if (auto beat = p.ReadFrame()) log.Add(beat->payload);
            c.fault(p);
          }
          Record(p, log);
        },
        2);
    auto client = NewClient(std::make_shared<ManualClock>(kQuiet), server.Url("/"));
    ASSERT_TRUE(discord::ConnectGateway(*client).ok()) << c.name;
    std::vector<std::string> got = log.WaitFor(4);
    ASSERT_GE(got.size(), 4u) << c.name;
    EXPECT_EQ(got[2], c.close) << c.name;
    EXPECT_EQ(got[3], "{\"op\":6,\"d\":{\"token\":\"Bot t\",\"session_id\":\"sid-1\",\"seq\":7}}\n") << c.name;
    Stop(*client);
  }
}

// Discord asks for a reconnection (op 7) as the first event after the
// identify: the opening still succeeds, and the session then closes that
// connection with 1012 and opens the next, without a beat on the first.
TEST(UpkeepTest, Op7AsTheFirstEventIsActedOnOnceTheOpeningIsOver) {
  Log log;
  int conn = 0;  // the server's thread only
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        ++conn;
        Log own;
        Open(p, own, kQuietIntervalMs, conn == 1 ? R"({"op":7,"d":null})" : "");
        for (const std::string& item : own.items()) log.Add(std::to_string(conn) + " " + item);
        Log rest;
        Record(p, rest);
        for (const std::string& item : rest.items()) log.Add(std::to_string(conn) + " " + item);
      },
      2);
  auto client = NewClient(std::make_shared<ManualClock>(kQuiet), server.Url("/"));
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  std::vector<std::string> got = log.WaitFor(3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_NE(got[0].find("1 {\"op\":2"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "1 close 1012");
  // No READY came, so the next opening identifies again.
  EXPECT_NE(got[2].find("2 {\"op\":2"), std::string::npos) << got[2];
  Stop(*client);
}

// A REST transport whose gateway lookups (counted from 1) answer with the
// address given when good(n), else with a closed port.
class LookupTransport : public http::Transport {
 public:
  LookupTransport(std::function<bool(int)> good, std::string address)
      : good_(std::move(good)), address_(std::move(address)) {}
  void Start(const http::Request& req, http::HeadHandler on_head, Done done) override {
    http::Response r;
    r.head.status = 200;
    r.head.status_text = "200 OK";
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.url);
      const bool good = good_(static_cast<int>(urls_.size()));
      r.body = std::string(R"({"url":")") + (good ? address_ : "ws://127.0.0.1:1") + "\"}";
    }
    on_head(r.head);
    done(std::move(r));
  }
  size_t lookups() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

 private:
  std::mutex mu_;
  const std::function<bool(int)> good_;
  const std::string address_;
  std::vector<std::string> urls_;  // guarded by mu_
};

void UseLookup(discord::DiscordClient& client, std::shared_ptr<LookupTransport> transport) {
  client.SetRestClient(std::make_unique<discord::rest::RestClient>(
      client.AuthText, [] { return 0; }, [](const discord::RateLimit&) {}, discord::rest::RestSettings{},
      std::move(transport)));
}

// Op 7, then a dial that fails (the address is forgotten), then 13 lookups
// that name a closed port: 14 failed attempts, with the waits of the
// back-off between them, before the third connection resumes.
TEST(UpkeepTest, ReconnectionBacksOffUpTo600Seconds) {
  Log log;
  int conn = 0;  // the server's thread only
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        if (++conn == 2) {
          (void)p.ReadHead();
          p.Close();  // no 101: the dial fails
          return;
        }
        Open(p, log, kQuietIntervalMs);
        if (conn == 1) {
          if (auto beat = p.ReadFrame()) log.Add(beat->payload);
          p.Send(Text(R"({"op":7,"d":null})"));
        }
        Record(p, log);
      },
      3);
  auto clock = std::make_shared<ManualClock>(kQuiet);
  std::string good = server.Url("/");
  good.pop_back();  // the lookup adds the "/"
  auto transport = std::make_shared<LookupTransport>([](int n) { return n == 1 || n > 14; }, good);
  auto client = NewClient(clock, "");
  UseLookup(*client, transport);
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());

  // identify, beat, close 1012, and the resume on the third connection.
  std::vector<std::string> got = log.WaitFor(4);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[2], "close 1012");
  EXPECT_NE(got[3].find(kResumeMark), std::string::npos) << got[3];
  EXPECT_EQ(transport->lookups(), 15u);  // the first, then one after each failed dial
  const std::vector<std::chrono::nanoseconds> want = {
      1s,  // the close wait
      1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s, 600s, 600s};
  EXPECT_EQ(clock->waits(), want);
  EXPECT_EQ(client->GatewayURL(), good + "/?v=9&encoding=json");
  // Reconnecting until the third connection has been handed to the
  // supervisor, just after its resume went out.
  EXPECT_TRUE(Eventually([&] { return !client->GatewayHealth().reconnecting; }));
  Stop(*client);
}

// A stop while the session reconnects ends it at once, whatever the
// reconnection waits for; the session says it is reconnecting until then.
TEST(UpkeepTest, StopDuringAReconnectionEndsItAtOnce) {
  struct Case {
    const char* name;
    bool silent;  // the next connection is silent after its upgrade; else its dial fails
  } cases[] = {
      {"the next connection is silent after the upgrade", true},
      {"backing off after a failed dial", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    int conn = 0;  // the server's thread only
    wstest::TestServer server(
        [&](wstest::Peer& p) {
          if (++conn == 1) {
            Open(p, log, kQuietIntervalMs);
            if (auto beat = p.ReadFrame()) log.Add(beat->payload);
            p.Close();  // dropped: the session reconnects
          } else if (c.silent) {
            p.Upgrade();
            log.Add("upgraded");
            p.Drain();  // says nothing until the client goes
          } else {
            (void)p.ReadHead();
            p.Close();  // no 101: the dial fails
          }
        },
        2);
    // Failing that, only the stop ends a Hello that never comes or a
    // back-off wait of 2 s or more.
    auto clock = std::make_shared<ManualClock>(c.silent ? std::chrono::nanoseconds(kQuiet) : 2s);
    auto client = NewClient(clock, server.Url("/"), [](discord::gateway::SessionSettings& s) {
      s.opening_read_limit = 1h;
    });
    UseLookup(*client, std::make_shared<LookupTransport>([](int) { return false; }, ""));
    ASSERT_TRUE(discord::ConnectGateway(*client).ok());
    if (c.silent) {
      ASSERT_EQ(log.WaitFor(3).size(), 3u);  // identify, beat, upgraded
    } else {
      ASSERT_GE(clock->WaitForWaits(2).size(), 2u);  // the close wait, the first back-off wait
    }
    EXPECT_TRUE(client->GatewayHealth().reconnecting);

    EXPECT_TRUE(discord::StopGateway(*client, std::chrono::steady_clock::now() + 20s));
    EXPECT_FALSE(client->GatewayHealth().reconnecting);
    base::Status again = discord::ConnectGateway(*client);
    EXPECT_TRUE(again.Is(base::ErrorCode::kStopping)) << again.text();
  }
}

// The limits that a user and Discord see unless they are set (the silence
// texts print the read limit as it is: "45s").
TEST(UpkeepTest, OpeningLimitsAre45SecondsUnlessSet) {
  const discord::gateway::SessionSettings defaults;
  EXPECT_EQ(defaults.dial.limit, 45s);
  EXPECT_EQ(defaults.opening_read_limit, 45s);
}

TEST(UpkeepTest, OpeningFailures) {
  enum class Then { kSendText, kSendClose, kSilentAfterUpgrade, kSilentAfterIdentify };
  struct Case {
    const char* name;
    Then then;
    std::string first;  // what the server sends after the upgrade
    std::string error;
  } cases[] = {
      {"dispatch before hello", Then::kSendText, R"({"op":0,"t":"READY","d":{}})", "expecting Op 10, got Op 0 instead"},
      {"fractional interval", Then::kSendText, R"({"op":10,"d":{"heartbeat_interval":41250.5}})",
       "error unmarshalling helloOp, json: cannot unmarshal number 41250.5 into struct field helloOp.heartbeat_interval of type int64"},
      {"zero interval", Then::kSendText, R"({"op":10,"d":{"heartbeat_interval":0}})",
       "error in helloOp, heartbeat_interval must be a positive number of milliseconds, got 0"},
      {"close instead", Then::kSendClose, wstest::ClosePayload(4004, "Authentication failed."),
       "websocket: close 4004: Authentication failed."},
      // The texts give the limit as it is set.
      {"silent after the upgrade", Then::kSilentAfterUpgrade, "", "gateway sent no Hello within 300ms"},
      {"silent after the identify", Then::kSilentAfterIdentify, R"({"op":10,"d":{"heartbeat_interval":41250}})",
       "gateway sent no event within 300ms of the identify"},
  };
  for (const Case& c : cases) {
    wstest::TestServer server(
        [&](wstest::Peer& p) {
          p.Upgrade();
          if (c.then == Then::kSendText || c.then == Then::kSilentAfterIdentify) p.Send(Text(c.first));
          if (c.then == Then::kSendClose) p.Send(wstest::Frame(0x88, c.first));
          p.Drain();  // says nothing more until the client goes
        },
        2);
    auto client = NewClient(std::make_shared<ManualClock>(kQuiet), server.Url("/"),
                            [](discord::gateway::SessionSettings& s) { s.opening_read_limit = 300ms; });
    // Twice: a failed opening holds nothing open, so the next one starts
    // from scratch and fails the same way.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      base::Status err = discord::ConnectGateway(*client);
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_EQ(err.text(), c.error) << c.name << ", attempt " << attempt;
      EXPECT_EQ(client->GatewayURL(), server.Url("/")) << c.name;  // kept after a good dial
    }
  }
}

TEST(UpkeepTest, StopClosesWith1000AndNothingReconnects) {
  Log log;
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        Open(p, log, kQuietIntervalMs);
        Record(p, log);
        p.Send(wstest::Frame(0x88, wstest::ClosePayload(1000)));  // Discord's answer
      },
      2);
  auto client = NewClient(std::make_shared<ManualClock>(kQuiet), server.Url("/"));
  EXPECT_EQ(client->GatewayHealth().heartbeat_interval, 0ms);
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  ASSERT_EQ(log.WaitFor(2).size(), 2u);  // identify, first beat
  discord::gateway::SessionHealth health = client->GatewayHealth();
  EXPECT_EQ(health.heartbeat_interval, std::chrono::milliseconds(kQuietIntervalMs));
  EXPECT_FALSE(health.reconnecting);

  // A second opening while the session runs is refused.
  EXPECT_TRUE(discord::ConnectGateway(*client).Is(base::ErrorCode::kAlreadyOpen));

  EXPECT_TRUE(discord::StopGateway(*client, std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(log.WaitFor(3).back(), "close 1000");
  base::Status again = discord::ConnectGateway(*client);
  EXPECT_TRUE(again.Is(base::ErrorCode::kStopping)) << again.text();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.items().size(), 3u);  // no second connection
}

}  // namespace
