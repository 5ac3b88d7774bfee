// The fixture for tests of the whole program against the fake Discord: a
// test CA with a certificate for discord.com and gateway.discord.gg (once
// per suite), the fake (fake_discord.h), and the program (program.h) with
// its own folder, config.json, proxy and trust settings. A new test is a
// few lines:
//
//   class MyTest : public testsupport::WholeProgramTest {};
//   TEST_F(MyTest, AnswersHey) {
//     ASSERT_NO_FATAL_FAILURE(StartFake());
//     ASSERT_NO_FATAL_FAILURE(StartProgram());
//     ASSERT_TRUE(WaitOnline());
//     size_t mark = fake().Mark();
//     Do(R"({"cmd":"message","channel":"7","content":"hey"})");
//     EXPECT_TRUE(WaitPost("7", mark));
//   }
//
// Tests are skipped when /usr/bin/python3 cannot import websockets. When a
// test fails, the end of the program's standard error and of the fake's
// events are printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_discord.h"
#include "program.h"
#include "test_ca.h"

namespace testsupport {

class WholeProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The suite's CA, and its certificate for Discord's hosts.
  static TestCa& ca() { return *ca_; }
  static const TestCa::Leaf& discord_leaf() { return *leaf_; }

  // A config.json with the token and prefix given.
  static std::string Config(const std::string& token = "MTAwMDAwMDAwMDAwMDAwMDAx.TestSekret42.zZ9_-tok",
                            const std::string& prefix = "!test");

  // Starts the fake with the certificate given (discord_leaf() by default),
  // its REST side offering HTTP/2 when h2. Fails fatally when it does not
  // come up.
  void StartFake(const TestCa::Leaf* leaf = nullptr, bool h2 = false);
  // Starts the program in a fresh folder with config.json = config,
  // HTTPS_PROXY = proxy_url (the fake's by default) and SSL_CERT_FILE the
  // suite's CA. Fails fatally when it does not start.
  // closed_output: as ProgramOptions::closed_output; env: variables to add.
  void StartProgram(const std::string& config = Config(), const std::string& proxy_url = "",
                    bool closed_output = false, const std::vector<std::pair<std::string, std::string>>& env = {});
  // Shortens the program's opening limits (45 s for the dial and for each
  // read of an opening) to limit, through its test hook, the environment
  // variable REPLYBOT_TEST_OPEN_TIMEOUT_MS; for the next StartProgram. So a
  // gateway that falls silent costs a test seconds instead.
  void ShortenOpeningLimits(std::chrono::milliseconds limit) { opening_limit_ = limit; }

  // Only after StartFake() / StartProgram().
  FakeDiscord& fake() { return *fake_; }
  Program& program() { return *program_; }
  bool has_program() const { return program_ != nullptr; }

  // Sends a command to the fake and checks that it was carried out.
  Event Do(const std::string& command);
  // Waits until the program has sent a heartbeat on gateway connection conn.
  bool WaitOnline(const std::string& conn = "1", std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The first post into channel at event index >= since.
  std::optional<Event> WaitPost(const std::string& channel, size_t since = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The posts into channel so far.
  size_t Posts(const std::string& channel);

 private:
  static std::unique_ptr<TestCa> ca_;
  static std::unique_ptr<TestCa::Leaf> leaf_;
  std::unique_ptr<FakeDiscord> fake_;
  std::unique_ptr<Program> program_;
  std::optional<std::chrono::milliseconds> opening_limit_;
};

// The path of a channel's messages: /api/v9/channels/<channel>/messages.
std::string MessagesPath(const std::string& channel);

// The numeric value of an event's field, 0 when absent.
long long Num(const Event& ev, const std::string& field);

}  // namespace testsupport
