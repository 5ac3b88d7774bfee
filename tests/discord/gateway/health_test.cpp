// The gateway's health (discord/gateway/health.h): the rule as a table, and
// what the gateway records for it, against a scripted WebSocket server on a
// manual clock (manual_clock.h) that the tests move by hand.
#include "discord/gateway/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "http/transport.h"
#include "eventually.h"
#include "manual_clock.h"
#include "one_way_gate.h"
#include "websocket_server.h"

// Named, not anonymous: the helpers share names with the other gateway
// tests, which a unity build compiles in the same unit.
namespace healthtest {

using namespace std::chrono_literals;
using discord::gateway::HealthFacts;
using discord::gateway::kAttemptAllowance;
using gatewaytest::ManualClock;
using testsupport::Eventually;

const timeutil::MonoTime kNow = timeutil::MonoTime{} + 1000h;

TEST(HealthRuleTest, Table) {
  struct Row {
    const char* what;
    HealthFacts facts;
    bool healthy;
  } rows[] = {
      {"open, acknowledged just now", {true, 1s, kNow, std::nullopt}, true},
      {"open, acknowledged exactly three intervals ago", {true, 1s, kNow - 3s, std::nullopt}, true},
      {"open, nothing acknowledged for longer", {true, 1s, kNow - 3s - 1ns, std::nullopt}, false},
      {"open, Discord's interval", {true, 41250ms, kNow - 2min, std::nullopt}, true},
      // An old reconnection counts for nothing while a connection is open.
      {"open, silent, a reconnection on schedule long ago", {true, 1s, kNow - 10s, kNow - 1s}, false},
      {"nothing opened, no reconnection", {false, 0ms, kNow, std::nullopt}, false},
      // A fresh acknowledgement of a connection that is gone counts for nothing.
      {"lost, nothing reconnects", {false, 1s, kNow, std::nullopt}, false},
      {"reconnecting, an attempt begins now", {false, 1s, kNow - 1h, kNow}, true},
      {"reconnecting, waiting ten minutes for the next attempt", {false, 1s, kNow - 1h, kNow + 10min}, true},
      {"reconnecting, an attempt under way within its allowance", {false, 1s, kNow - 1h, kNow - kAttemptAllowance + 1ns},
       true},
      {"reconnecting, an attempt overran its allowance", {false, 1s, kNow - 1h, kNow - kAttemptAllowance}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(discord::gateway::IsHealthy(r.facts, kNow), r.healthy) << r.what;
}

std::string Text(std::string_view s) { return wstest::Frame(0x81, s); }

// A one-shot go-ahead from the test thread to a server script.
using Gate = testsupport::OneWayGate;

// The opening as Discord plays it, with a heartbeat interval of one second.
void Open(wstest::Peer& p) {
  p.Upgrade();
  p.Send(Text(R"({"op":10,"d":{"heartbeat_interval":1000}})"));
  if (!p.ReadFrame()) return;  // identify or resume
  p.Send(Text(R"({"op":0,"s":1,"t":"READY","d":{"v":9,"session_id":"sid-1","user":{"id":"1"},"guilds":[]}})"));
}

std::shared_ptr<discord::DiscordClient> NewClient(const std::shared_ptr<ManualClock>& clock, const std::string& url,
                                                  bool reconnect = true) {
  discord::gateway::SessionSettings s;
  s.gateway_url = url;
  s.reconnect_on_error = reconnect;
  return discord::NewDiscordClient("Bot t", s, clock);
}

// Every wait of the gateway's threads lasts until its signal is set, so the
// clock moves only when the test moves it (a Sleep of its own).
TEST(GatewayHealthTest, OpenWhileAcknowledgedWithinThreeIntervals) {
  Gate ack;
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p);
    if (!p.ReadFrame() || !ack.Wait()) return;  // the first beat
    p.Send(Text(R"({"op":11})"));
    p.Drain();
  });
  auto clock = std::make_shared<ManualClock>(1ns);
  auto client = NewClient(clock, server.Url("/"));
  EXPECT_FALSE(discord::GatewayHealthy(*client)) << "before any opening";
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  EXPECT_TRUE(discord::GatewayHealthy(*client)) << "the Hello counts as an acknowledgement";

  clock->Sleep(3s, nullptr);
  EXPECT_TRUE(discord::GatewayHealthy(*client)) << "three intervals after the Hello";
  clock->Sleep(1ms, nullptr);
  EXPECT_FALSE(discord::GatewayHealthy(*client)) << "more than three intervals after the Hello";

  const timeutil::MonoTime before_ack = clock->Now();
  ack.Open();
  ASSERT_TRUE(Eventually([&] { return client->GatewayHealth().last_ack == before_ack; }));
  EXPECT_TRUE(discord::GatewayHealthy(*client)) << "an acknowledgement";
  EXPECT_TRUE(discord::StopGateway(*client, std::chrono::steady_clock::now() + 20s));
}

TEST(GatewayHealthTest, ALostConnectionThatNothingReconnectsIsUnhealthy) {
  wstest::TestServer server([&](wstest::Peer& p) {
    Open(p);
    p.Send(Text(R"({"op":11})"));
    p.Close();
  });
  auto clock = std::make_shared<ManualClock>(1ns);
  auto client = NewClient(clock, server.Url("/"), /*reconnect=*/false);
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  ASSERT_TRUE(Eventually([&] { return !client->GatewayHealth().online; }));
  EXPECT_FALSE(discord::GatewayHealthy(*client));
  EXPECT_TRUE(discord::StopGateway(*client, std::chrono::steady_clock::now() + 20s));
}

// A REST transport whose gateway lookup names a closed port until `fail`
// lookups have been made, then the test server.
class LookupTransport : public http::Transport {
 public:
  // The first `first_good` lookups name good, the next `fail` a closed
  // port, the rest good again.
  LookupTransport(int fail, std::string good, int first_good = 0)
      : fail_(fail), first_good_(first_good), good_(std::move(good)) {}
  void Start(const http::Request&, http::HeadHandler on_head, Done done) override {
    http::Response r;
    r.head.status = 200;
    r.head.status_text = "200 OK";
    const int n = lookups_++;
    const bool bad = n >= first_good_ && n < first_good_ + fail_;
    r.body = std::string(R"({"url":")") + (bad ? "ws://127.0.0.1:1" : good_) + "\"}";
    on_head(r.head);
    done(std::move(r));
  }

 private:
  std::atomic<int> lookups_{0};
  const int fail_;
  const int first_good_;
  const std::string good_;
};

// The supervisor's waits are at most ten minutes (the close's second, the
// back-off's steps); the heartbeat sender's, with an interval of an hour,
// are longer, however far the probes below move the clock.
constexpr std::chrono::minutes kLongestSupervisorWait{10};

// Heartbeats an hour apart, whose waits last until their connection stops.
// At each of the supervisor's waits, asks whether the gateway is healthy:
// as the wait begins, at the last moment within the allowance after it, and
// at the allowance's end. The clock then stands past all of that.
class ProbingClock : public ManualClock {
 public:
  ProbingClock() : ManualClock(kLongestSupervisorWait + 1ns) {}
  void Probe(const discord::DiscordClient* client) { client_.store(client); }

  bool Sleep(std::chrono::nanoseconds d, const timeutil::StopSignal* stop) const override {
    const discord::DiscordClient* client = client_.load();
    if (client == nullptr || stop == nullptr || d > kLongestSupervisorWait) return ManualClock::Sleep(d, stop);
    std::string& seen = const_cast<ProbingClock*>(this)->seen_;
    auto probe = [&] { seen += discord::GatewayHealthy(*client) ? '+' : '-'; };
    seen += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + ":";
    probe();
    ManualClock::Sleep(d + kAttemptAllowance - 1ns, nullptr);
    probe();
    ManualClock::Sleep(1ns, nullptr);
    probe();
    seen += ' ';
    return false;
  }
  // What the probes saw, per wait: its length in seconds, then '+' healthy
  // or '-' not, three each.
  std::string seen() const { return seen_; }

 private:
  std::atomic<const discord::DiscordClient*> client_{nullptr};
  std::string seen_;  // only the supervisor writes it
};

TEST(GatewayHealthTest, AReconnectionIsHealthyWhileItsNextAttemptIsWithinTheAllowance) {
  std::atomic<int> conn{0};
  wstest::TestServer server(
      [&](wstest::Peer& p) {
        if (++conn == 2) {
          (void)p.ReadHead();
          p.Close();  // no 101: the dial fails, and the address is forgotten
          return;
        }
        p.Upgrade();
        p.Send(Text(R"({"op":10,"d":{"heartbeat_interval":3600000}})"));
        if (!p.ReadFrame()) return;  // identify or resume
        p.Send(Text(R"({"op":0,"s":1,"t":"READY","d":{"v":9,"session_id":"sid-1","user":{"id":"1"},"guilds":[]}})"));
        if (conn == 1) p.Send(Text(R"({"op":7,"d":null})"));
        p.Drain();
      },
      3);
  auto clock = std::make_shared<ProbingClock>();
  auto client = NewClient(clock, "");
  std::string good = server.Url("/");
  good.pop_back();  // the lookup adds the "/"
  // The opening's lookup succeeds; after op 7, three fail, then one does.
  // One transport for the whole run: the supervisor may look up as soon as
  // the opening is over.
  client->SetRestClient(std::make_unique<discord::rest::RestClient>(
      client->AuthText, [] { return 0; }, [](const discord::RateLimit&) {}, discord::rest::RestSettings{},
      std::make_shared<LookupTransport>(3, good, 1)));
  clock->Probe(client.get());
  ASSERT_TRUE(discord::ConnectGateway(*client).ok());
  // Op 7: closed (the close's one-second wait, before any attempt), then a
  // dial that fails and three lookups naming a closed port, each failed
  // attempt followed by the back-off's wait, then connected again.
  ASSERT_TRUE(Eventually([&] { return client->GatewayHealth().online && conn == 3; }));
  EXPECT_EQ(clock->seen(), "1:--- 1:++- 2:++- 4:++- 8:++- ");
  EXPECT_TRUE(discord::GatewayHealthy(*client)) << "connected again";
  EXPECT_TRUE(discord::StopGateway(*client, std::chrono::steady_clock::now() + 20s));
}

}  // namespace healthtest
