// The gateway's opening, upkeep and stop against a scripted WebSocket
// server, on a manual clock (manual_clock.h), so that heartbeat schedules,
// the one-second close wait and the reconnection back-off are checked
// exactly and without sleeping.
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
#include "manual_clock.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using gatewaytest::ManualClock;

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
  clock->DontBlock(&c->Gateway.shutdown());
  c->SetGatewayURL(url);
  return c;
}

// Ends a test's client: nothing reconnects, every gateway thread is joined.
void Stop(discord::DiscordClient& client) {
  EXPECT_TRUE(discord::StopGateway(client, std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(client.Gateway.threads.size(), 0u);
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
  auto client = NewClient(clock, server.Url("/?v=9&encoding=json"));
  client->Gateway.ReconnectOnError = false;  // stop after the close
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  EXPECT_EQ(client->GatewaySessionID(), "sid-1");
  EXPECT_EQ(client->LastSequence.load(), 7);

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
  auto client = NewClient(clock, server.Url("/"));
  client->Gateway.ReconnectOnError = false;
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
        Open(p, log, 3600000);
        if (log.items().size() == 1) {  // the first connection
          if (auto beat = p.ReadFrame()) log.Add(beat->payload);
          p.Send(Text(R"({"op":0,"s":41,"t":"RESUMED","d":{}})"));
          p.Send(Text(R"({"op":7,"d":null})"));
        }
        Record(p, log);
      },
      2);
  auto clock = std::make_shared<ManualClock>(true);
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
          Open(p, log, 3600000);
          if (log.items().size() == 1) {
            if (auto beat = p.ReadFrame()) log.Add(beat->payload);
            c.fault(p);
          }
          Record(p, log);
        },
        2);
    auto client = NewClient(std::make_shared<ManualClock>(true), server.Url("/"));
    ASSERT_TRUE(discord::ConnectGateway(*client).ok()) << c.name;
    std::vector<std::string> got = log.WaitFor(4);
    ASSERT_GE(got.size(), 4u) << c.name;
    EXPECT_EQ(got[2], c.close) << c.name;
    EXPECT_EQ(got[3], "{\"op\":6,\"d\":{\"token\":\"Bot t\",\"session_id\":\"sid-1\",\"seq\":7}}\n") << c.name;
    Stop(*client);
  }
}

// The race of a heartbeat sender whose beat fails on a connection that the
// reader has already given up and replaced: the sender must not close the
// replacement. Made deterministic by running the stale sender by hand with
// the old connection (its close frame already sent, so every write fails
// with "websocket: close sent") and a stop signal not yet set.
TEST(UpkeepTest, StaleHeartbeatSenderNeverTouchesTheReplacement) {
  Log log;
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        Open(p, log, 3600000);
        Record(p, log);
      },
      2);
  auto client = NewClient(std::make_shared<ManualClock>(true), server.Url("/"));
  client->Gateway.ReconnectOnError = false;
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  const discord::gateway::Link old_link = client->Gateway.Current();
  ASSERT_EQ(log.WaitFor(2).size(), 2u);  // identify, first beat
  ASSERT_TRUE(discord::CloseGateway(*client, 1012).ok());
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());  // the replacement, resumed
  const uint64_t replacement = client->Gateway.Current().generation;
  ASSERT_NE(replacement, old_link.generation);
  ASSERT_EQ(log.WaitFor(5).size(), 5u);  // ... close 1012, resume, beat

  discord::gateway::Link stale = old_link;
  stale.stop = std::make_shared<timeutil::StopSignal>();  // not set yet
  discord::RunHeartbeatSender(*client, stale, 1000);      // returns at once
  discord::RunGatewayReader(*client, stale);              // its read fails: returns at once

  EXPECT_EQ(client->Gateway.Current().generation, replacement);
  std::this_thread::sleep_for(100ms);  // a wrong close would have reached the server by now
  EXPECT_EQ(log.items().size(), 5u) << log.items().back();
  Stop(*client);
}

// A REST transport whose gateway lookup names a closed port until `fail`
// lookups have been made, then the test server.
class LookupTransport : public discord::rest::HttpTransport {
 public:
  LookupTransport(int fail, std::string good) : fail_(fail), good_(std::move(good)) {}
  void Start(const discord::rest::HttpRequest& req, discord::rest::HeadHandler on_head, Done done) override {
    discord::rest::HttpResponse r;
    r.head.status = 200;
    r.head.status_text = "200 OK";
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.url);
      r.body = std::string(R"({"url":")") + (static_cast<int>(urls_.size()) <= fail_ ? "ws://127.0.0.1:1" : good_) + "\"}";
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
  auto client = NewClient(clock, "");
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
  Stop(*client);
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
      {"silent after the upgrade", Then::kSilentAfterUpgrade, "", "gateway sent no Hello within 300ms"},
      {"silent after the identify", Then::kSilentAfterIdentify, R"({"op":10,"d":{"heartbeat_interval":41250}})",
       "gateway sent no event within 300ms of the identify"},
  };
  for (const Case& c : cases) {
    wstest::TestServer server([&](wstest::Peer& p) {
      p.Upgrade();
      if (c.then == Then::kSendText || c.then == Then::kSilentAfterIdentify) p.Send(Text(c.first));
      if (c.then == Then::kSendClose) p.Send(wstest::Frame(0x88, c.first));
      p.Drain();  // says nothing more until the client goes
    });
    auto client = NewClient(std::make_shared<ManualClock>(true), server.Url("/"));
    client->Gateway.opening_read_limit = 300ms;
    base::Status err = discord::ConnectGateway(*client);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(client->GatewayURL(), server.Url("/")) << c.name;  // kept after a good dial
    // The connection is forgotten: a later opening starts from scratch.
    EXPECT_EQ(client->Gateway.Current().generation, 0u) << c.name;
    EXPECT_EQ(client->Gateway.threads.size(), 0u) << c.name;
  }
}

TEST(UpkeepTest, StopClosesWith1000AndNothingReconnects) {
  Log log;
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        Open(p, log, 3600000);
        Record(p, log);
        p.Send(wstest::Frame(0x88, wstest::ClosePayload(1000)));  // Discord's answer
      },
      2);
  auto client = NewClient(std::make_shared<ManualClock>(true), server.Url("/"));
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  ASSERT_EQ(log.WaitFor(2).size(), 2u);  // identify, first beat

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(discord::StopGateway(*client, started + 20s));
  EXPECT_EQ(client->Gateway.threads.size(), 0u);
  EXPECT_EQ(log.WaitFor(3).back(), "close 1000");
  EXPECT_EQ(client->Gateway.Current().generation, 0u);

  base::Status again = discord::ConnectGateway(*client);
  EXPECT_TRUE(again.Is(base::ErrorCode::kStopping)) << again.text();
  discord::ReconnectGateway(*client);  // returns at once
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.items().size(), 3u);  // no second connection
}

}  // namespace
