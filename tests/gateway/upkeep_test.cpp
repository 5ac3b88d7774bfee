// The gateway's opening and upkeep against a scripted WebSocket server, on a
// manual clock: every wait of the upkeep returns at once and moves the
// clock on, so heartbeat schedules, the one-second close wait and the
// reconnection back-off are checked exactly and without sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "discord/rest/http_client.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using discord::gateway::GatewayClock;
using discord::gateway::StopSignal;

// With block_stoppable, a wait that a stop signal can end (the heartbeat
// period) lasts until that signal is set, so a connection stays quiet.
class ManualClock : public GatewayClock {
 public:
  explicit ManualClock(bool block_stoppable = false) : block_stoppable_(block_stoppable) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Wait(std::chrono::nanoseconds d, const StopSignal* stop) const override {
    if (stop && stop->IsSet()) return true;
    if (stop && block_stoppable_) return stop->WaitUntil(std::chrono::steady_clock::now() + 1h);
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    waits_.push_back(d);
    return false;
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Waits (generously) until n waits have been made.
  std::vector<std::chrono::nanoseconds> WaitForWaits(size_t n) const {
    for (int i = 0; i < 2000 && waits().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return waits();
  }

 private:
  const bool block_stoppable_;
  mutable std::mutex mu_;
  mutable std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 1000h;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

std::string Text(std::string_view s) { return wstest::Frame(0x81, s); }

// The opening as Discord plays it: Hello, then READY or RESUMED.
void Open(wstest::Peer& p, Log& log, int interval_ms) {
  p.Upgrade();
  p.Send(Text(R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval_ms) + "}}"));
  auto hello_answer = p.ReadFrame();
  if (!hello_answer) return;
  log.Add(hello_answer->payload);
  bool resume = hello_answer->payload.find("\"op\":6") != std::string::npos;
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

std::shared_ptr<discord::DiscordClient> NewClient(const std::shared_ptr<ManualClock>& clock, const std::string& url) {
  auto c = discord::NewDiscordClient("Bot t");
  c->Gateway.clock = clock;
  c->SetGatewayURL(url);
  return c;
}

TEST(UpkeepTest, IdentifiesBeatsAtOnceAndGivesUpAfterMoreThanFiveIntervalsWithoutAck) {
  Log log;
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p, log, 1000);
    Record(p, log);  // never acknowledges
  });
  auto clock = std::make_shared<ManualClock>();
  auto client = NewClient(clock, server.Url("/?v=9&encoding=json"));
  client->Gateway.ReconnectOnError = false;  // stop after the close
  ASSERT_TRUE((discord::ConnectGateway(*client)).ok());
  EXPECT_EQ(client->GatewaySessionID(), "sid-1");
  EXPECT_EQ(client->LastSequence.load(), 7);

  // identify, beats at 0, 1, ... 6 intervals after the Hello, then close.
  std::vector<std::string> got = log.WaitFor(9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_NE(got[0].find("\"op\":2"), std::string::npos);
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(got[i], "{\"op\":1,\"d\":7}\n") << i;
  EXPECT_EQ(got[8], "close 1000");
  // Six periods between the beats, then the one-second close wait.
  std::vector<std::chrono::nanoseconds> waits = clock->WaitForWaits(7);
  ASSERT_GE(waits.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(waits[i], 1s) << i;
  EXPECT_EQ(waits[6], 1s);
}

TEST(UpkeepTest, Op7ClosesWith1012AndResumesWithSessionAndSequence) {
  Log log;
  int n = 0;
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        ++n;
        Open(p, log, 3600000);
        if (n == 1) {
          if (auto beat = p.ReadFrame()) log.Add(beat->payload);
          p.Send(Text(R"({"op":0,"s":41,"t":"RESUMED","d":{}})"));
          p.Send(Text(R"({"op":7,"d":null})"));
        }
        Record(p, log);
      },
      2);
  auto clock = std::make_shared<ManualClock>(true);
  auto client = NewClient(clock, server.Url("/?v=9&encoding=json"));
  ASSERT_TRUE((discord::ConnectGateway(*client)).ok());
  // first connection: identify, beat, close 1012; second: resume, beat.
  std::vector<std::string> got = log.WaitFor(5);
  ASSERT_GE(got.size(), 5u);
  EXPECT_NE(got[0].find("\"op\":2"), std::string::npos);
  EXPECT_EQ(got[1], "{\"op\":1,\"d\":7}\n");
  EXPECT_EQ(got[2], "close 1012");
  EXPECT_EQ(got[3], "{\"op\":6,\"d\":{\"token\":\"Bot t\",\"session_id\":\"sid-1\",\"seq\":41}}\n");
  EXPECT_EQ(got[4], "{\"op\":1,\"d\":8}\n");
  client->Gateway.ReconnectOnError = false;
  (void)discord::CloseGateway(*client, 1000);
}

// A REST transport whose gateway lookup names a closed port until `fail`
// lookups have been made, then the test server.
class LookupTransport : public discord::rest::HttpTransport {
 public:
  LookupTransport(int fail, std::string good) : fail_(fail), good_(std::move(good)) {}
  base::Result<discord::rest::HttpResponse> Do(const discord::rest::HttpRequest& req,
                                               const discord::rest::HeadHandler& on_head) override {
    discord::rest::HttpResponse r;
    r.head.status = 200;
    r.head.status_text = "200 OK";
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.url);
      r.body = std::string(R"({"url":")") + (static_cast<int>(urls_.size()) <= fail_ ? "ws://127.0.0.1:1" : good_) + "\"}";
    }
    on_head(r.head);
    return r;
  }
  size_t lookups() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

 private:
  std::mutex mu_;
  int fail_;
  std::string good_;
  std::vector<std::string> urls_;
};

TEST(UpkeepTest, ReconnectionBacksOffUpTo600Seconds) {
  Log log;
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p, log, 3600000);
    Record(p, log);
  });
  auto clock = std::make_shared<ManualClock>(true);
  auto client = discord::NewDiscordClient("Bot t");
  client->Gateway.clock = clock;
  std::string good = server.Url("/");
  good.pop_back();  // the lookup adds the "/"
  auto transport = std::make_shared<LookupTransport>(13, good);
  client->SetRestClient(std::make_unique<discord::rest::RestClient>(
      client->AuthText, [] { return 0; }, [](const discord::RateLimit&) {}, discord::rest::RestSettings{},
      transport));

  discord::ReconnectGateway(*client);  // returns once connected
  EXPECT_EQ(transport->lookups(), 14u);  // every failed dial forgets the address
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s, 600s};
  std::vector<std::chrono::nanoseconds> waits = clock->waits();
  ASSERT_GE(waits.size(), want.size());
  waits.resize(want.size());
  EXPECT_EQ(waits, want);
  EXPECT_EQ(client->GatewayURL(), good + "/?v=9&encoding=json");
  client->Gateway.ReconnectOnError = false;
  (void)discord::CloseGateway(*client, 1000);
}

TEST(UpkeepTest, OpeningFailures) {
  struct Case {
    const char* name;
    std::string first;  // first message from the server
    std::string error;
    bool close = false;  // first is a close frame's payload
  } cases[] = {
      {"dispatch before hello", R"({"op":0,"t":"READY","d":{}})", "expecting Op 10, got Op 0 instead"},
      {"fractional interval", R"({"op":10,"d":{"heartbeat_interval":41250.5}})",
       "error unmarshalling helloOp, json: cannot unmarshal number 41250.5 into struct field helloOp.heartbeat_interval of type int64"},
      {"zero interval", R"({"op":10,"d":{"heartbeat_interval":0}})",
       "error in helloOp, heartbeat_interval must be a positive number of milliseconds, got 0"},
      {"close instead", wstest::ClosePayload(4004, "Authentication failed."),
       "websocket: close 4004: Authentication failed.", true},
  };
  for (const Case& c : cases) {
    wstest::TestServer server([&](wstest::Peer& p) {
      p.Upgrade();
      p.Send(c.close ? wstest::Frame(0x88, c.first) : Text(c.first));
      p.Drain();
    });
    auto client = NewClient(std::make_shared<ManualClock>(true), server.Url("/"));
    base::Status err = discord::ConnectGateway(*client);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(client->GatewayURL(), server.Url("/")) << c.name;  // kept after a good dial
    // The connection is forgotten: a later opening starts from scratch.
    std::lock_guard lock(client->Gateway.mu);
    EXPECT_FALSE(client->Gateway.conn) << c.name;
  }
}

}  // namespace
