/*
 * Starts a real program beside a fake server and judges the program by the fake's event log. The
 * CA and its certificate are shared by a whole suite, while the fake and the program belong to a
 * single test. StartFake has to come before StartProgram unless a proxy is named, because the
 * proxy address otherwise comes from the running fake. The wait and count methods filter the
 * fake's events, and TearDown kills the program before it prints what both sides left behind.
 */
#include "whole_program_test.h"

#include <cstdlib>
#include <iostream>

namespace testsupport {
namespace {

// The last bytes of a long text, for failure messages.
std::string Tail(const std::string& text, size_t max = 20000) {
  // Cuts by bytes: a text of 20001 bytes becomes "..." and its last 20000, so a multi-byte
  // character may be split at the cut.
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

}  // namespace

std::unique_ptr<TestCa> WholeProgramTest::ca_;
std::unique_ptr<TestCa::Leaf> WholeProgramTest::leaf_;

void WholeProgramTest::SetUpTestSuite() {
  ca_ = std::make_unique<TestCa>();
  leaf_ = std::make_unique<TestCa::Leaf>(ca_->Issue("discord", {"discord.com", "gateway.discord.gg"}));
}

void WholeProgramTest::TearDownTestSuite() {
  // The leaf only names files in the CA's folder, which the CA's destructor removes, so it goes
  // first.
  leaf_.reset();
  ca_.reset();
}

void WholeProgramTest::SetUp() {
  if (!PythonWebsocketsAvailable()) GTEST_SKIP() << "/usr/bin/python3 cannot import websockets";
}

void WholeProgramTest::TearDown() {
  // GoogleTest calls TearDown after a skipped SetUp too, so both pointers may still be null here.
  if (program_) program_->Kill();
  if (!HasFailure()) return;
  if (program_) std::cerr << "--- program's stderr (end) ---\n" << Tail(program_->Stderr()) << "\n";
  if (fake_) std::cerr << "--- fake's events (end) ---\n" << Tail(fake_->Transcript()) << "\n";
}

std::string WholeProgramTest::Config(const std::string& token, const std::string& prefix) {
  return R"({"token":)" + JsonQuote(token) + R"(,"botPrefix":)" + JsonQuote(prefix) + "}";
}

void WholeProgramTest::StartFake(const TestCa::Leaf* leaf, bool h2) {
  if (leaf == nullptr) leaf = leaf_.get();
  fake_ = std::make_unique<FakeDiscord>(leaf->cert_file, leaf->key_file, h2);
  ASSERT_NE(fake_->port(), 0) << "the fake did not come up:\n" << fake_->Transcript();
}

void WholeProgramTest::StartProgram(const std::string& config, const std::string& proxy_url, bool closed_output,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  // ASSERT_TRUE returns from this function only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. It also keeps the next line from using a null fake_.
  ASSERT_TRUE(fake_ || !proxy_url.empty()) << "StartFake() first, or give a proxy";
  ProgramOptions options = BotOptions(config, proxy_url.empty() ? fake_->ProxyUrl() : proxy_url, ca_->ca_file());
  options.closed_output = closed_output;
  options.env.insert(options.env.end(), env.begin(), env.end());
  if (opening_limit_) options.env.emplace_back("REPLYBOT_TEST_OPEN_TIMEOUT_MS", std::to_string(opening_limit_->count()));
  program_ = std::make_unique<Program>(options);
  ASSERT_TRUE(program_->started());
}

Event WholeProgramTest::Do(const std::string& command) {
  Event done = fake_->Command(command);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; the test goes on after
  // a failure.
  EXPECT_FALSE(done.empty()) << "no answer to " << command;
  EXPECT_EQ(done.count("error"), 0u) << command << ": " << done["error"];
  return done;
}

bool WholeProgramTest::WaitOnline(const std::string& conn, std::chrono::milliseconds timeout) {
  // Searches from event 0, so a heartbeat already logged counts.
  return fake_->WaitFor(Where({{"ev", "frame"}, {"conn", conn}, {"op", "1"}}), 0, timeout).has_value();
}

std::optional<Event> WholeProgramTest::WaitPost(const std::string& channel, size_t since,
                                                std::chrono::milliseconds timeout) {
  // Take since from Mark() before the action that triggers the post, or an earlier post in the
  // same channel satisfies the wait.
  return fake_->WaitFor(Where({{"ev", "rest"}, {"method", "POST"}, {"path", MessagesPath(channel)}}), since,
                        timeout);
}

size_t WholeProgramTest::Posts(const std::string& channel) {
  return fake_->All(Where({{"ev", "rest"}, {"method", "POST"}, {"path", MessagesPath(channel)}})).size();
}

std::string MessagesPath(const std::string& channel) { return "/api/v9/channels/" + channel + "/messages"; }

long long Num(const Event& ev, const std::string& field) {
  auto it = ev.find(field);
  // Text that is not a number gives 0 as well, so 0 alone does not prove that the field was there.
  return it == ev.end() ? 0 : std::atoll(it->second.c_str());
}

}  // namespace testsupport
