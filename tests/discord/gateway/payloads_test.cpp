/*
 * Pins the exact JSON text of the identify, resume and heartbeat payloads. The builders are called
 * directly with their inputs and the returned strings compared whole or searched for fragments, so
 * the tests need no client and share no state.
 */
#include "discord/gateway/payloads.h"

#include <gtest/gtest.h>

namespace {

using discord::gateway::HeartbeatPayload;
using discord::gateway::IdentifyPayload;
using discord::gateway::IdentifySettings;
using discord::gateway::ResumePayload;

TEST(PayloadsTest, IdentifyIsByteExact) {
  std::string want =
      R"({"op":2,"d":{"token":"Bot abc","properties":{"$os":"windows","$browser":"replybot-discord v0.1.0",)"
      R"("$device":"","$referer":"","$referring_domain":""},"compress":true,"large_threshold":250,)"
      R"("presence":{"since":0,"game":{"name":"","type":0,"created_at":"0001-01-01T00:00:00Z","timestamps":{},)"
      R"("emoji":{"id":"","name":"","roles":null,"user":null,"require_colons":false,"managed":false,)"
      R"("animated":false,"available":false},"party":{},"assets":{},"secrets":{}},"status":"","afk":false},)"
      R"("intents":3243773}})"
      "\n";
  EXPECT_EQ(IdentifyPayload("Bot abc", IdentifySettings{}), want);
}

TEST(PayloadsTest, ShardOnlyWithMoreThanOneShardAndTokensEscaped) {
  IdentifySettings two;
  two.shard_id = 1;
  two.shard_count = 2;
  std::string p = IdentifyPayload("Bot <x>&\"", two);
  // The neighbouring keys are part of the search, so the position of "shard" is checked as well as
  // its value.
  EXPECT_NE(p.find(R"("large_threshold":250,"shard":[1,2],"presence")"), std::string::npos) << p;
  EXPECT_NE(p.find(R"("token":"Bot \u003cx\u003e\u0026\"")"), std::string::npos) << p;
  EXPECT_EQ(IdentifyPayload("Bot a", IdentifySettings{}).find("shard"), std::string::npos);
}

TEST(PayloadsTest, ResumeAndHeartbeat) {
  EXPECT_EQ(ResumePayload("Bot t", "sid", 42), "{\"op\":6,\"d\":{\"token\":\"Bot t\",\"session_id\":\"sid\",\"seq\":42}}\n");
  EXPECT_EQ(HeartbeatPayload(0), "{\"op\":1,\"d\":0}\n");
  // This is 2^53 + 1, which a double cannot hold; a sequence passed through one would print as
  // 9007199254740992.
  EXPECT_EQ(HeartbeatPayload(9007199254740993), "{\"op\":1,\"d\":9007199254740993}\n");
}

}  // namespace
