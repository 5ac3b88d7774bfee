// The real program sharded against the fake Discord: Discord's 4011 at
// start-up and while running, a configured range, the pace of identifies
// per bucket, a lost shard resuming on its own, a stop that closes every
// shard, the health file, and the settings' mistakes.
//
// The fake routes a server's events to shard (server id >> 22) % count, as
// Discord does, and reports every identify with the time since the last one
// of its bucket. Discord allows one identify per bucket every 5 s; the
// fake's clock reads arrivals, so a margin of 200 ms is left for the way.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "eventually.h"
#include "program_under_test.h"
#include "temp_dir.h"
#include "whole_program_test.h"

namespace {

using testsupport::Event;
using testsupport::JsonQuote;
using testsupport::Num;
using testsupport::Where;

constexpr long long kSpacingMs = 5000 - 200;

// A server whose events go to shard k (of any count above k).
std::string GuildOf(int k) { return std::to_string((static_cast<long long>(k) << 22) + 7); }

class ShardTest : public testsupport::WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(StartFake());
  }

  // The fake as a bot in `guilds` servers, at most `per_shard` of them on a
  // shard, recommending `recommended` shards, `concurrency` identifies at a
  // time.
  void Grow(int guilds, int per_shard, int recommended, int concurrency = 1) {
    Do(R"({"cmd":"set","guilds":)" + std::to_string(guilds) + R"(,"max_guilds_per_shard":)" +
       std::to_string(per_shard) + R"(,"recommended_shards":)" + std::to_string(recommended) +
       R"(,"max_concurrency":)" + std::to_string(concurrency) + "}");
  }

  void StartSharded(const std::vector<std::pair<std::string, std::string>>& env) {
    StartProgram(Config(), "", false, env);
  }

  // Waits until each of shards [first, last] of count has identified (and
  // been accepted) since `since` and sent its first heartbeat; returns each
  // shard's accepted identify.
  std::map<int, Event> WaitShardsOnline(int first, int last, int count, size_t since = 0) {
    std::map<int, Event> online;
    for (int k = first; k <= last; ++k) {
      auto id = fake().WaitFor(Where({{"ev", "identify"},
                                      {"shard", std::to_string(k)},
                                      {"count", std::to_string(count)},
                                      {"refused", "false"}}),
                               since, std::chrono::seconds(90));
      if (!id) {
        ADD_FAILURE() << "shard " << k << " of " << count << " did not identify";
        continue;
      }
      EXPECT_TRUE(fake().WaitFor(Where({{"ev", "frame"}, {"conn", (*id)["conn"]}, {"op", "1"}}), since,
                                 std::chrono::seconds(30)))
          << "shard " << k << " sent no heartbeat";
      online[k] = *id;
    }
    return online;
  }

  // A "hey" in a server of shard k is answered; the fake sends it on that
  // shard's connection.
  void ExpectAnsweredOn(int k, const std::string& conn = "") {
    const std::string channel = std::to_string(610000000000000000LL + k);
    size_t mark = fake().Mark();
    Event done = Do(R"({"cmd":"message","guild":)" + JsonQuote(GuildOf(k)) + R"(,"channel":)" + JsonQuote(channel) +
                    R"(,"content":"hey"})");
    EXPECT_EQ(done["shard"], std::to_string(k));
    if (!conn.empty()) {
      EXPECT_EQ(done["conn"], conn) << "shard " << k;
    }
    EXPECT_TRUE(WaitPost(channel, mark)) << "no reply on shard " << k;
  }

  // Identifies of one bucket come no sooner than Discord allows.
  void ExpectPaced(const std::vector<Event>& identifies) {
    for (const Event& id : identifies) {
      const long long gap = Num(id, "gap_ms");
      if (gap >= 0) {
        EXPECT_GE(gap, kSpacingMs) << "shard " << id.at("shard") << " of " << id.at("count");
      }
    }
  }
};

TEST_F(ShardTest, A4011AtStartUpBringsTheBotOnlineOnTheRecommendedShardsAndEachAnswers) {
  Grow(5, 2, 3);
  StartSharded({});
  // The unsharded identify is refused; the bot asks Discord how many shards
  // it wants and identifies each in its turn.
  auto refused = fake().WaitFor(Where({{"ev", "identify"}, {"count", "1"}, {"refused", "true"}}));
  ASSERT_TRUE(refused) << "no refused identify";
  std::map<int, Event> shards = WaitShardsOnline(0, 2, 3);
  ASSERT_EQ(shards.size(), 3u);
  auto asked = fake().All(Where({{"ev", "rest"}, {"method", "GET"}, {"path", "/api/v9/gateway/bot"}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0]["headers"].find("Authorization: Bot "), std::string::npos) << asked[0]["headers"];
  ExpectPaced(fake().All(Where({{"ev", "identify"}})));
  for (int k = 0; k < 3; ++k) ExpectAnsweredOn(k, shards[k]["conn"]);
  EXPECT_EQ(program().Stdout(), "BotPrefix: !test\nConfig loaded\n");
  EXPECT_EQ(program().Stderr(), "") << "coming online on shards is no error";
}

TEST_F(ShardTest, A4011WhileRunningReplacesTheConnectionWithTheRecommendedShards) {
  StartSharded({});
  ASSERT_TRUE(WaitOnline("1"));
  ExpectAnsweredOn(0, "1");
  // The bot grew past one connection; Discord asks for a new session and
  // refuses the unsharded identify.
  Grow(5, 2, 3);
  size_t mark = fake().Mark();
  Do(R"({"cmd":"send","json":{"op":9,"d":false}})");
  ASSERT_TRUE(fake().WaitFor(Where({{"ev", "identify"}, {"conn", "1"}, {"refused", "true"}}), mark));
  std::map<int, Event> shards = WaitShardsOnline(0, 2, 3, mark);
  ASSERT_EQ(shards.size(), 3u);
  // The old connection was closed (1000) before the new shards identified.
  auto closed = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"opcode", "close"}}), mark);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["hex"], "03e8");
  for (auto& [k, id] : shards) EXPECT_LT(std::stoul((*closed)["_i"]), std::stoul(id["_i"])) << "shard " << k;
  // (The refused identify itself answered op 9 at once, as an unsharded
  // bot does.)
  ExpectPaced(fake().All(Where({{"ev", "identify"}, {"count", "3"}}), mark));
  for (int k = 0; k < 3; ++k) ExpectAnsweredOn(k, shards[k]["conn"]);
}

// Shards 1 to 3 of 4, two identifies at a time: shards 1 (bucket 1) and 2
// (bucket 0) at once, shard 3 (bucket 1) a turn after shard 1.
TEST_F(ShardTest, AConfiguredRangeRunsJustThoseShardsTwoIdentifiesAtATime) {
  Grow(0, 2500, 1, 2);
  StartSharded({{"REPLYBOT_SHARDS", "4"}, {"REPLYBOT_SHARD_RANGE", "1-3"}});
  std::map<int, Event> shards = WaitShardsOnline(1, 3, 4);
  ASSERT_EQ(shards.size(), 3u);
  EXPECT_EQ(fake().All(Where({{"ev", "identify"}})).size(), 3u) << "shard 0 is another process's";
  EXPECT_EQ(shards[1]["gap_ms"], "-1");
  EXPECT_EQ(shards[2]["gap_ms"], "-1");
  EXPECT_GE(Num(shards[3], "gap_ms"), kSpacingMs);
  for (int k = 1; k <= 3; ++k) ExpectAnsweredOn(k, shards[k]["conn"]);
  // A direct message belongs to shard 0, which runs elsewhere.
  Event dm = fake().Command(R"({"cmd":"message","dm":true,"channel":"620000000000000001","content":"hey"})");
  EXPECT_NE(dm["error"].find("no open gateway connection for shard 0"), std::string::npos) << dm["error"];
}

TEST_F(ShardTest, ALostShardResumesItsOwnSessionWhileTheOtherStays) {
  Grow(0, 2500, 1, 2);
  StartSharded({{"REPLYBOT_SHARDS", "2"}});
  std::map<int, Event> shards = WaitShardsOnline(0, 1, 2);
  ASSERT_EQ(shards.size(), 2u);
  ExpectAnsweredOn(1, shards[1]["conn"]);
  size_t mark = fake().Mark();
  Do(R"({"cmd":"drop","shard":1})");
  auto resume = fake().WaitFor(Where({{"ev", "frame"}, {"op", "6"}}), mark, std::chrono::seconds(30));
  ASSERT_TRUE(resume) << "shard 1 did not resume";
  EXPECT_NE((*resume)["data"].find(R"("session_id":"e2e0session0id0000000000000000aa.1.2")"), std::string::npos)
      << (*resume)["data"];
  // Its READY was 1 and the message it answered 2.
  EXPECT_NE((*resume)["data"].find(R"("seq":2})"), std::string::npos) << (*resume)["data"];
  EXPECT_TRUE(fake().WaitFor(Where({{"ev", "frame"}, {"conn", (*resume)["conn"]}, {"op", "1"}}), mark));
  ExpectAnsweredOn(1, (*resume)["conn"]);
  // Shard 0 kept its connection all along.
  ExpectAnsweredOn(0, shards[0]["conn"]);
  EXPECT_EQ(fake().All(Where({{"ev", "identify"}})).size(), 2u);
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 3u);
}

TEST_F(ShardTest, AStopClosesEveryShardWith1000AndEndsWithStatusZero) {
  const bool windows = testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()));
  Grow(0, 2500, 1, 3);
  StartSharded({{"REPLYBOT_SHARDS", "3"}});
  std::map<int, Event> shards = WaitShardsOnline(0, 2, 3);
  ASSERT_EQ(shards.size(), 3u);
  size_t mark = fake().Mark();
  ASSERT_EQ(kill(program().pid(), windows ? SIGINT : SIGTERM), 0);
  auto status = program().WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  for (auto& [k, id] : shards) {
    auto close = fake().WaitFor(Where({{"ev", "frame"}, {"conn", id["conn"]}, {"opcode", "close"}}), mark);
    ASSERT_TRUE(close) << "shard " << k << " got no close frame";
    EXPECT_EQ((*close)["hex"], "03e8") << "shard " << k;
  }
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 3u) << "nothing reconnects";
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(ShardTest, TheHealthFileIsThereOnceEveryShardIsOnlineAndGoneAfterTheStop) {
  const bool windows = testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()));
  testsupport::TempDir dir("health");
  const std::filesystem::path file = dir.path() / "healthy";
  Grow(0, 2500, 1, 2);
  StartSharded({{"REPLYBOT_SHARDS", "2"}, {"REPLYBOT_HEALTH_FILE", file.string()}});
  ASSERT_EQ(WaitShardsOnline(0, 1, 2).size(), 2u);
  EXPECT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(file); }))
      << "no health file once online";
  ASSERT_EQ(kill(program().pid(), windows ? SIGINT : SIGTERM), 0);
  ASSERT_TRUE(program().WaitExit(std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(file)) << "the health file outlived the program";
}

TEST_F(ShardTest, AHealthFileLeftByAnEarlierRunGoesBeforeTheBotIsOnline) {
  testsupport::TempDir dir("health");
  const std::filesystem::path file = dir.path() / "healthy";
  testsupport::WriteFile(file, "healthy\n");
  Do(R"({"cmd":"set","hello":false})");  // the bot never gets online
  StartSharded({{"REPLYBOT_HEALTH_FILE", file.string()}});
  ASSERT_TRUE(fake().WaitFor(Where({{"ev", "upgrade"}})));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ShardTest, ShardSettingsItCannotUseAreReportedLikeABadConfigFile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  } cases[] = {
      {{{"REPLYBOT_SHARDS", "many"}},
       "REPLYBOT_SHARDS: \"many\" is neither \"auto\" nor a number of shards from 1 to 65535"},
      {{{"REPLYBOT_SHARDS", "4"}, {"REPLYBOT_SHARD_RANGE", "2-5"}},
       "REPLYBOT_SHARD_RANGE: shards 2-5 are not all among the 4 shards of the bot (numbered from 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StartSharded(c.env);
    auto status = program().WaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program().Stdout(), "BotPrefix: !test\nConfig loaded\n" + c.line + "\n");
    EXPECT_EQ(program().Stderr(), "");
  }
  EXPECT_TRUE(fake().All(Where({{"ev", "connect"}})).empty()) << "nothing is connected";
}

}  // namespace
