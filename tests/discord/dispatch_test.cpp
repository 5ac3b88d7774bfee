/*
 * Follows gateway envelopes through HandleDispatch to a client's handlers and log, and checks
 * DecodeGatewayEnvelope on its own. The fixture's handlers append text to calls_, so one
 * comparison covers which deliveries happened and in what order, while Handle returns what the
 * call wrote to stderr. googletest builds a new fixture for each test, so calls_ starts empty and
 * a changed log level stays within its test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "discord/client.h"
#include "discord/dispatch.h"
#include "discord/events.h"

namespace discord {
namespace {

// The data is stored as unparsed JSON text, so a test can pass a payload that only fails once
// HandleDispatch decodes it.
GatewayEnvelope Dispatch(std::string t, int64_t s, std::string d) {
  GatewayEnvelope env;
  env.op = 0;
  env.s = s;
  env.t = std::move(t);
  env.d.bytes = std::move(d);
  return env;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_->SyncDelivery = true;  // calls in order on this thread
    // This handler also sees the raw envelope as an event, which is why a "* raw envelope" entry
    // precedes each "raw ..." entry in the expected lists.
    client_->OnAnyEvent([this](DiscordClient&, const Event& e) { calls_.push_back("* " + e.name()); });
    client_->OnMessageCreate([this](DiscordClient&, const MessageEvent& m) {
      calls_.push_back("message id=" + m.id + " author=" + (m.author ? m.author->id : "none"));
    });
    client_->OnRawEnvelope([this](DiscordClient&, const GatewayEnvelope& e) {
      calls_.push_back("raw " + e.t + " " + std::to_string(e.s));
    });
  }
  // The level is read from the client on each call, so a test may change ClientLogLevel and
  // dispatch the same envelope again.
  std::string Handle(const GatewayEnvelope& env) {
    testing::internal::CaptureStderr();
    HandleDispatch(*client_, client_->ClientLogLevel, env);
    return testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<DiscordClient> client_ = NewDiscordClient("Bot secret-token");
  std::vector<std::string> calls_;
};

TEST_F(DispatchTest, KnownEventIsDeliveredThenTheRawEnvelope) {
  std::string err = Handle(Dispatch("MESSAGE_CREATE", 7, R"({"id":"11","author":{"id":"2"}})"));
  EXPECT_EQ(err, "");
  EXPECT_EQ(calls_, (std::vector<std::string>{"* MESSAGE_CREATE", "message id=11 author=2",
                                              "* raw envelope", "raw MESSAGE_CREATE 7"}));
}

TEST_F(DispatchTest, UndecodableMessageIsLoggedAndDeliveredEmpty) {
  std::string err = Handle(Dispatch(
      "MESSAGE_CREATE", 8,
      R"({"id":"11","author":{"id":"2"},"components":[{"type":1,"components":[{"type":9}]}]})"));
  // The log line is checked by its start and its end, leaving out the source line number between
  // them, which moves whenever dispatch.cpp is edited.
  EXPECT_TRUE(err.find("[RB0] dispatch.cpp:") != std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(
      ":HandleDispatch() error unmarshalling MESSAGE_CREATE event, unknown component type: 9\n"))
      << err;
  // The payload's id and author are well formed, yet neither reaches the handler: one bad
  // component discards the whole message. The raw envelope still follows.
  EXPECT_EQ(calls_, (std::vector<std::string>{"* MESSAGE_CREATE", "message id= author=none",
                                              "* raw envelope", "raw MESSAGE_CREATE 8"}));
}

TEST_F(DispatchTest, UnknownEventWarnsAndDeliversOnlyTheRawEnvelope) {
  GatewayEnvelope env = Dispatch("SOMETHING_NEW", 9, R"({"x":1})");
  EXPECT_EQ(Handle(env), "");  // a warning: not written at the default level
  EXPECT_EQ(calls_, (std::vector<std::string>{"* raw envelope", "raw SOMETHING_NEW 9"}));

  client_->ClientLogLevel = kLogWarning;
  std::string err = Handle(env);
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[RB1\] dispatch\.cpp:\d+:HandleDispatch\(\) unknown event: Op: 0, Seq: 9, )"
                      R"(Type: SOMETHING_NEW, Data: \{"x":1\}\n$)")))
      << err;
}

TEST_F(DispatchTest, NoLineShowsTheToken) {
  client_->ClientLogLevel = kLogDebug;
  // A number where session_id needs a string forces an error line, so the token check below has
  // real output to search.
  std::string err = Handle(Dispatch("READY", 1, R"({"session_id":5})"));
  EXPECT_NE(err.find("error unmarshalling READY event, json: cannot unmarshal number into struct "
                     "field ReadyEvent.session_id of type string"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

TEST(GatewayEnvelopeTest, Decoding) {
  struct Row {
    const char* text;
    int64_t op, s;
    const char* t;
    const char* d;
    const char* error;
  };
  // A missing "d" and a null one differ: null keeps the text "null". Input after the first
  // complete JSON value is not looked at, as the row with trailing bytes shows.
  const Row rows[] = {
      {R"({"t":"READY","s":1,"op":0,"d":{"v":9}})", 0, 1, "READY", R"({"v":9})", nullptr},
      {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})", 10, 0, "", R"({"heartbeat_interval":41250})", nullptr},
      {R"({"op":11})", 11, 0, "", "", nullptr},
      {R"({"op":null,"s":null,"t":null,"d":null})", 0, 0, "", "null", nullptr},
      {R"({"op":1,"d":251} trailing bytes are ignored)", 1, 0, "", "251", nullptr},
      {R"({"op":"0"})", 0, 0, "", "", "json: cannot unmarshal string into struct field GatewayEnvelope.op of type int64"},
      {R"([1,2])", 0, 0, "", "", "json: cannot unmarshal array into value of type discord.GatewayEnvelope"},
      {R"({"op":0,)", 0, 0, "", "", "unexpected EOF"},
      {"   ", 0, 0, "", "", "EOF"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    base::Result<GatewayEnvelope> env = DecodeGatewayEnvelope(r.text);
    // Rows that expect an error are compared by message only; their op, s, t and d columns are not
    // used.
    if (r.error) {
      ASSERT_FALSE(env.ok());
      EXPECT_EQ(env.error().text(), r.error);
      continue;
    }
    ASSERT_TRUE(env.ok()) << env.error().text();
    EXPECT_EQ(env->op, r.op);
    EXPECT_EQ(env->s, r.s);
    EXPECT_EQ(env->t, r.t);
    EXPECT_EQ(env->d.bytes, r.d);
  }
}

}  // namespace
}  // namespace discord
