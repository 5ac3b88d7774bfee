/*
 * Checks the client's log from the level filter through the full line on standard error down to
 * the formatting of single values. The line tests go through a real client and capture standard
 * error, while the verb, duration and envelope tests call the formatters directly and compare
 * strings. Expected texts are exact, so a change in wording or spacing shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "discord/client.h"
#include "discord/client_log.h"
#include "discord/gateway_envelope.h"
#include "timeutil/duration.h"

namespace discord {
namespace {

using namespace std::chrono_literals;

// The lines one call writes on standard error.
template <class F>
std::string Captured(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Logs from a function of a known name so that the line's place is fixed.
int LogFromHere(DiscordClient& c, int level, const char* message) {
  c.ClientLog(level, "%s", message);
  // This must stay directly below the call: the subtraction yields the call's own line, which the
  // expected log text contains.
  return __LINE__ - 1;
}

TEST(ClientLogTest, LevelFilter) {
  auto c = NewDiscordClient("Bot t");
  struct Row {
    int threshold, level;
    bool written;
  };
  // A message is written when its level is not above the threshold: 0 lets only errors through, 1
  // adds warnings, and 3 lets debug messages and errors through.
  const Row rows[] = {
      {0, kLogError, true},        {0, kLogWarning, false}, {0, kLogInformational, false},
      {0, kLogDebug, false},       {1, kLogWarning, true},  {1, kLogInformational, false},
      {3, kLogDebug, true},        {3, kLogError, true},
  };
  for (const Row& r : rows) {
    c->ClientLogLevel = r.threshold;
    std::string out = Captured([&] { LogFromHere(*c, r.level, "m"); });
    EXPECT_EQ(!out.empty(), r.written) << r.threshold << " " << r.level << " " << out;
  }
}

TEST(ClientLogTest, ExactLineForm) {
  auto c = NewDiscordClient("Bot t");
  c->ClientLogLevel = kLogDebug;
  int line = 0;
  std::string out = Captured([&] { line = LogFromHere(*c, kLogWarning, "hello %d 50%"); });
  // "YYYY/MM/DD HH:MM:SS [RB1] client_log_test.cpp:N:LogFromHere() hello %d 50%\n"
  std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[RB1\] client_log_test\.cpp:)" + std::to_string(line) +
                  R"(:LogFromHere\(\) hello %d 50%\n)");
  // regex_match must cover the whole output, so a second line or stray text fails too.
  EXPECT_TRUE(std::regex_match(out, form)) << out;

  // A message ending in a line feed is followed by an empty line.
  out = Captured([&] { LogFromHere(*c, kLogError, "two\n"); });
  // On shorter output the subtraction below would wrap around and substr would throw.
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out.substr(out.size() - 5), "two\n\n") << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(ClientLogTest, FormatVerbs) {
  GatewayEnvelope env;
  env.op = 0;
  env.s = 42;
  env.t = "MESSAGE_CREATE";
  env.d.bytes = R"({"id":"1"})";
  struct Row {
    std::string got, want;
  };
  // Wraps each argument in a LogArg and passes the array as the argument list; with no arguments
  // the array has size zero.
  auto fmt = [](std::string_view format, auto... args) {
    const std::array<LogArg, sizeof...(args)> list{LogArg(args)...};
    return FormatLogMessage(format, list);
  };
  const Row rows[] = {
      {fmt("%s and %s", "text", base::Error("an error")), "text and an error"},
      {fmt("%d/%d/%d", 7, int64_t{-9223372036854775807 - 1}, uint8_t{200}), "7/-9223372036854775808/200"},
      {fmt("waited %v", 206250ms), "waited 3m26.25s"},
      {fmt("%v", 1500ms), "1.5s"},
      {fmt("%#v", env),
       R"(discord.GatewayEnvelope{Op:0, S:42, T:"MESSAGE_CREATE", D:{"id":"1"}})"},
      {fmt("100%% sure"), "100% sure"},
      {fmt("%s", "a % sign and %d in a value"), "a % sign and %d in a value"},  // never a format
      {fmt("%s %s", "one"), "one %!s(MISSING)"},
      {fmt("%s", "one", 2), "one%!(EXTRA 2)"},
      {fmt("%d", "text"), "%!d(string=text)"},
      {fmt("trailing %"), "trailing %"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(ClientLogTest, DurationForms) {
  // Worked example: 206250ms is 206.25s, or 3 minutes and 26.25s. From a minute up, smaller units
  // appear even when zero, as in 1h0m0s; below a second the unit shrinks to ms, µs or ns.
  const std::pair<std::chrono::nanoseconds, const char*> rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {350ms, "350ms"},
      {1500ms, "1.5s"},
      {206250ms, "3m26.25s"},
      {45s, "45s"},  // the gateway's opening limit, as the silence texts print it
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {59s + 999999999ns, "59.999999999s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : rows) EXPECT_EQ(timeutil::FormatDuration(d), want) << d.count();
}

TEST(ClientLogTest, EnvelopeDebugFormCutsLongData) {
  GatewayEnvelope env;
  env.op = 11;
  // 2000 letters plus two quotes make the 2002 bytes that the cut form must report, so the count
  // is of the full data.
  env.d.bytes = "\"" + std::string(2000, 'x') + "\"";
  std::string s = env.DebugString();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.rfind(R"(discord.GatewayEnvelope{Op:11, S:0, T:"", D:")", 0), 0u) << s;
  EXPECT_NE(s.find("...(2002 bytes)}"), std::string::npos) << s;
  EXPECT_LT(s.size(), 1200u);
}

}  // namespace
}  // namespace discord
