// The shard set over in-memory connections (each session's dial is an
// input) and a manual clock: Discord's 4011 brings up the recommended
// shards, identifies keep to their buckets' pace exactly, a range runs its
// shards alone, and a stop closes every shard with 1000.
#include "discord/gateway/shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "manual_clock.h"
#include "memory_stream.h"
#include "websocket_server.h"

namespace discord::gateway {
namespace {

using namespace std::chrono_literals;
using gatewaytest::ManualClock;
using testsupport::Eventually;

// An identify as the gateway saw it: the shard (-1 when unsharded) and the
// clock's reading when it arrived.
struct Identify {
  int shard;
  int count;
  timeutil::MonoTime at;
};

// Discord's gateway behind every dial: Hello, then READY for an identify
// (with the shard and a session id of its own) or RESUMED for a resume; an
// identify for fewer shards than min_shards is refused with close 4011.
// Each connection is served on a thread of its own, joined at the end.
class FakeGateway {
 public:
  explicit FakeGateway(const ManualClock& clock) : clock_(clock) {}
  ~FakeGateway() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [n, c] : conns_) c.server->CloseNow();
      threads = std::move(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  Dialer Dial() {
    return [this](const std::string&, const websocket::Headers&, const websocket::DialSettings&)
               -> base::Result<std::unique_ptr<websocket::Conn>> {
      if (refuse_dials) {
        ++refused_dials;
        return base::Error("dial tcp gateway.test:443: connect: connection refused");
      }
      testsupport::MemoryStreamPair pair = testsupport::MakeMemoryStreamPair();
      std::lock_guard lock(mu_);
      const int n = static_cast<int>(conns_.size()) + 1;
      net::Stream* server = pair.server.get();
      conns_[n].server = std::move(pair.server);
      threads_.emplace_back([this, n, server] { Serve(n, *server); });
      return websocket::Conn::FromStream(std::move(pair.client));
    };
  }

  std::atomic<int> min_shards{1};
  std::atomic<bool> refuse_dials{false};
  std::atomic<int> refused_dials{0};

  std::vector<Identify> identifies() {
    std::lock_guard lock(mu_);
    return identifies_;
  }
  // What the client wrote on connection n: texts, and "close <code>".
  std::vector<std::string> frames(int n) {
    std::lock_guard lock(mu_);
    return conns_[n].frames;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  // Writes a text message to the client on connection n.
  void Send(int n, const std::string& text) {
    net::Stream* s;
    {
      std::lock_guard lock(mu_);
      s = conns_[n].server.get();
    }
    (void)s->Write(wstest::Frame(0x81, text), std::nullopt);
  }
  // The connections whose last identify or resume was for shard.
  std::vector<int> ConnectionsOf(int shard) {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (auto& [n, c] : conns_) {
      if (c.shard == shard) out.push_back(n);
    }
    return out;
  }

 private:
  struct Conn {
    std::unique_ptr<net::Stream> server;
    std::vector<std::string> frames;
    int shard = -2;
  };

  void Serve(int n, net::Stream& s) {
    auto send = [&](const std::string& text) { (void)s.Write(wstest::Frame(0x81, text), std::nullopt); };
    send(R"({"op":10,"d":{"heartbeat_interval":3600000}})");
    while (std::optional<wstest::ClientFrame> f = wstest::ReadClientFrame(s, std::nullopt)) {
      if (f->opcode == 8) {
        const int code = f->payload.size() >= 2 ? (static_cast<unsigned char>(f->payload[0]) << 8) |
                                                      static_cast<unsigned char>(f->payload[1])
                                                : 1005;
        Record(n, "close " + std::to_string(code));
        (void)s.Write(wstest::Frame(0x88, f->payload.substr(0, 2)), std::nullopt);
        break;
      }
      Record(n, f->payload);
      if (f->payload.find(R"("op":2)") != std::string::npos) {
        int shard = -1, count = 1;
        if (size_t at = f->payload.find(R"("shard":[)"); at != std::string::npos) {
          (void)std::sscanf(f->payload.c_str() + at, R"("shard":[%d,%d])", &shard, &count);
        }
        {
          std::lock_guard lock(mu_);
          identifies_.push_back({shard, count, clock_.Now()});
          conns_[n].shard = shard;
        }
        if (count < min_shards.load()) {
          (void)s.Write(wstest::Frame(0x88, wstest::ClosePayload(4011, "Sharding required.")), std::nullopt);
          continue;
        }
        const std::string id = "sid" + std::to_string(shard) + "of" + std::to_string(count);
        send(R"({"op":0,"s":1,"t":"READY","d":{"v":9,"session_id":")" + id + R"(","shard":[)" +
             std::to_string(shard < 0 ? 0 : shard) + "," + std::to_string(count) + R"(],"user":{"id":"1"},"guilds":[]}})");
      } else if (f->payload.find(R"("op":6)") != std::string::npos) {
        int shard = -1;
        if (size_t at = f->payload.find(R"("session_id":"sid)"); at != std::string::npos) {
          (void)std::sscanf(f->payload.c_str() + at, R"("session_id":"sid%d)", &shard);
        }
        {
          std::lock_guard lock(mu_);
          conns_[n].shard = shard;
        }
        send(R"({"op":0,"s":2,"t":"RESUMED","d":{}})");
      }
    }
    s.CloseNow();
  }

  void Record(int n, std::string frame) {
    std::lock_guard lock(mu_);
    conns_[n].frames.push_back(std::move(frame));
  }

  const ManualClock& clock_;
  std::mutex mu_;  // guards the members below
  std::map<int, Conn> conns_;
  std::vector<Identify> identifies_;
  std::vector<std::thread> threads_;
};

// Delivers nowhere; counts READYs.
class CountingSink final : public EventSink {
 public:
  void Deliver(const Event& event) override {
    if (event.name() == "READY") ++readies;
  }
  void DeliverRawEnvelope(const GatewayEnvelope&) override {}
  std::atomic<int> readies{0};
};

class ShardSetTest : public ::testing::Test {
 protected:
  // Heartbeats an hour apart: a connection says nothing after its first
  // beat (a wait of ten minutes or more lasts until it is stopped, even
  // when another shard's wait moved the clock on meanwhile), and the waits
  // for turns, closes and the back-off up to 512 s pass at once.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(10min);
  FakeGateway gateway_{*clock_};
  CountingSink sink_;
  std::atomic<int> asked_{0};
  GatewayBot bot_{"wss://gateway.test/", 3, 1};

  std::unique_ptr<ShardSet> Make(ShardPlan plan) {
    SessionSettings settings;
    settings.gateway_url = "wss://gateway.test/?v=9&encoding=json";
    ShardSetInputs inputs{
        .auth_text = "Bot t",
        .events = &sink_,
        .lookup = [] { return base::Result<std::string>("wss://gateway.test/"); },
        .lookup_bot =
            [this] {
              ++asked_;
              return base::Result<GatewayBot>(bot_);
            },
        .clock = clock_,
        .log_level = [] { return 0; },
        .dial = gateway_.Dial(),
    };
    return std::make_unique<ShardSet>(std::move(inputs), settings, plan);
  }

  // Two shards (max_concurrency as given) online on connections 1 and 2;
  // then Discord asks shard 1 to reconnect (op 7), with every dial from
  // then on refused when refuse_dials.
  std::unique_ptr<ShardSet> TwoShardsAndShard1Reconnecting(int max_concurrency, bool refuse_dials = false) {
    bot_ = {"wss://gateway.test/", 1, max_concurrency};
    std::unique_ptr<ShardSet> set = Make({.mode = ShardCount::kFixed, .count = 2, .range = {}});
    EXPECT_TRUE(set->Open().ok());
    EXPECT_EQ(gateway_.ConnectionsOf(1), std::vector<int>{2});
    gateway_.refuse_dials = refuse_dials;
    gateway_.Send(2, R"({"op":7,"d":null})");
    return set;
  }

  // Every connection that the client still held gets close 1000 (its
  // server thread may read it after the stop has returned).
  void ExpectClosedWith1000(const std::vector<int>& connections) {
    for (int n : connections) {
      EXPECT_TRUE(Eventually([&] {
        std::vector<std::string> f = gateway_.frames(n);
        return !f.empty() && f.back() == "close 1000";
      })) << "connection " << n << " got no close 1000";
    }
  }
};

TEST_F(ShardSetTest, ARefusedUnshardedIdentifyBringsUpTheRecommendedShardsOneBucketTurnApart) {
  gateway_.min_shards = 3;
  std::unique_ptr<ShardSet> set = Make({});
  const timeutil::MonoTime t0 = clock_->Now();
  ASSERT_TRUE(set->Open().ok());
  EXPECT_EQ(asked_.load(), 1);
  EXPECT_EQ(set->count(), 3);
  EXPECT_EQ(set->span(), (ShardSpan{0, 2}));
  // The refused identify counts: the first shard's comes five seconds later.
  std::vector<Identify> ids = gateway_.identifies();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].shard, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ids[i + 1].shard, i);
    EXPECT_EQ(ids[i + 1].count, 3);
    EXPECT_EQ(ids[i + 1].at - t0, 5s * (i + 1)) << "shard " << i;
  }
  EXPECT_EQ(sink_.readies.load(), 3);
  EXPECT_TRUE(set->Healthy());
  // Open returned once the last identify was a turn behind: the next
  // process of a fleet may identify at once.
  EXPECT_EQ(clock_->Now() - t0, 20s);
  // Each shard keeps its own session.
  EXPECT_EQ(set->WithFirst([](const Session& s) { return s.SessionId(); }), "sid0of3");

  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
  ExpectClosedWith1000({2, 3, 4});
}

TEST_F(ShardSetTest, MaxConcurrencyTwoIdentifiesTwoShardsAtATime) {
  bot_ = {"wss://gateway.test/", 1, 2};
  std::unique_ptr<ShardSet> set = Make({.mode = ShardCount::kFixed, .count = 4, .range = {}});
  const timeutil::MonoTime t0 = clock_->Now();
  ASSERT_TRUE(set->Open().ok());
  std::vector<Identify> ids = gateway_.identifies();
  ASSERT_EQ(ids.size(), 4u);
  const std::chrono::seconds want[] = {0s, 0s, 5s, 5s};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ids[i].shard, i);
    EXPECT_EQ(ids[i].count, 4);  // the operator's count, not Discord's
    EXPECT_EQ(ids[i].at - t0, want[i]) << "shard " << i;
  }
  EXPECT_EQ(clock_->Now() - t0, 10s);
  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
  ExpectClosedWith1000({1, 2, 3, 4});
}

TEST_F(ShardSetTest, ARangeRunsItsShardsAlone) {
  std::unique_ptr<ShardSet> set =
      Make({.mode = ShardCount::kFixed, .count = 8, .range = {ShardRange::Kind::kSlice, 1, 4}});
  ASSERT_TRUE(set->Open().ok());
  std::vector<Identify> ids = gateway_.identifies();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].shard, 2);
  EXPECT_EQ(ids[1].shard, 3);
  EXPECT_EQ(set->span(), (ShardSpan{2, 3}));
  EXPECT_EQ(set->WithFirst([](const Session& s) { return s.ShardId(); }), 2);
  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
}

// A fixed count is the operator's: Discord's refusal does not change it.
TEST_F(ShardSetTest, AFixedCountThatDiscordRefusesFailsTheStart) {
  gateway_.min_shards = 4;
  std::unique_ptr<ShardSet> set = Make({.mode = ShardCount::kFixed, .count = 2, .range = {}});
  base::Status opened = set->Open();
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.Is(base::ErrorCode::kShardingRequired));
  EXPECT_EQ(opened.text(), "websocket: close 4011: Sharding required.");
  EXPECT_EQ(gateway_.identifies().size(), 1u);
}

TEST_F(ShardSetTest, A4011WhileRunningReplacesTheSessionWithTheRecommendedShards) {
  bot_ = {"wss://gateway.test/", 2, 1};
  std::unique_ptr<ShardSet> set = Make({});
  ASSERT_TRUE(set->Open().ok());
  ASSERT_EQ(set->count(), 1);
  // The bot grew: Discord asks for a new identify and refuses it.
  gateway_.min_shards = 2;
  gateway_.Send(1, R"({"op":9,"d":false})");
  // Online: each new shard's opening is over, not only its READY read.
  ASSERT_TRUE(Eventually([&] {
    std::vector<SessionHealth> shards = set->ShardHealth();
    return shards.size() == 2 && shards[0].online && shards[1].online;
  }));
  EXPECT_EQ(sink_.readies.load(), 3);
  EXPECT_TRUE(set->Healthy());
  EXPECT_EQ(set->count(), 2);
  std::vector<Identify> ids = gateway_.identifies();
  ASSERT_EQ(ids.size(), 4u);  // the first, the refused one, then one per shard
  EXPECT_EQ(ids[1].shard, -1);
  std::vector<int> shards = {ids[2].shard, ids[3].shard};
  std::sort(shards.begin(), shards.end());
  EXPECT_EQ(shards, (std::vector<int>{0, 1}));
  // The new shards wait their turn after the refused identify. (They open
  // side by side here, and the manual clock moves for both of their waits,
  // so the time between their own identifies says nothing; the pace of
  // shards that share a bucket is checked above, where they open in turn.)
  EXPECT_GE(ids[2].at - ids[1].at, 5s);
  // The old connection was closed with 1000 (the whole program's test
  // checks that this came before the new identifies).
  ExpectClosedWith1000({1});

  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
  ExpectClosedWith1000({2, 3});
}

TEST_F(ShardSetTest, ALostShardResumesItsOwnSessionWhileTheOthersStay) {
  // Shard 1's connection is asked to reconnect: it resumes its own session.
  std::unique_ptr<ShardSet> set = TwoShardsAndShard1Reconnecting(1);
  // The resume, the first heartbeat, and the opening over.
  ASSERT_TRUE(Eventually([&] {
    return gateway_.connections() == 3 && gateway_.frames(3).size() >= 2 && set->ShardHealth()[1].online;
  }));
  std::vector<std::string> resumed = gateway_.frames(3);
  EXPECT_EQ(resumed[0], R"({"op":6,"d":{"token":"Bot t","session_id":"sid1of2","seq":1}})"
                        "\n");
  EXPECT_EQ(gateway_.ConnectionsOf(0), std::vector<int>{1});
  EXPECT_TRUE(Eventually([&] { return gateway_.frames(2).back() == "close 1012"; }));
  EXPECT_EQ(gateway_.identifies().size(), 2u);
  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
  ExpectClosedWith1000({1, 3});
}

TEST_F(ShardSetTest, AShardThatCannotComeBackBacksOffAloneAndTheOthersServeOn) {
  std::unique_ptr<ShardSet> set = TwoShardsAndShard1Reconnecting(2, /*refuse_dials=*/true);
  // Its attempts come 1, 2, 4 ... 512 s apart, then it waits 600 s (here:
  // until the stop).
  ASSERT_TRUE(Eventually([&] { return gateway_.refused_dials.load() == 11; })) << gateway_.refused_dials.load();
  std::vector<SessionHealth> shards = set->ShardHealth();
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_TRUE(shards[0].online);
  EXPECT_FALSE(shards[1].online);
  EXPECT_TRUE(shards[1].reconnecting);
  // Reconnecting on schedule is healthy, and the other shard was left alone.
  EXPECT_TRUE(set->Healthy());
  EXPECT_EQ(gateway_.connections(), 2);
  EXPECT_EQ(gateway_.frames(1).size(), 2u) << "shard 0: its identify and first heartbeat, nothing more";
  ASSERT_TRUE(set->Stop(std::chrono::steady_clock::now() + 20s));
  ExpectClosedWith1000({1});
}

}  // namespace
}  // namespace discord::gateway
