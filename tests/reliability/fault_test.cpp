// Faults at every stage of the opening, while open, in the proxy, in TLS and
// in REST answers. At start-up each must end the program with a fatal line
// (date and error text) and status 1, never a crash or a hang; once online
// the program must reconnect (or drop the one post) and go on answering.
//
// A gateway that falls silent during an opening costs the program its
// opening limit (45 s); those rows shorten it through the program's test
// hook, so that they take seconds, and check that the texts give the limit
// as set. Not here: a proxy or a TLS handshake that stalls, and REST
// attempts (20 s each), whose limits the program takes from nowhere; they
// belong to the unit tests of the dialer and the REST transport, which
// take injected limits.
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "listener.h"
#include "test_os.h"
#include "row_name.h"
#include "whole_program_test.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::JsonQuote;
using testsupport::Num;
using testsupport::Where;

std::string Fault(const std::string& stage, const std::string& action) {
  return R"({"cmd":"set","fault":{"stage":")" + stage + R"(","action":")" + action + R"("}})";
}

// The opening limits of the rows with a silent gateway: short, and still
// generous for an opening on 127.0.0.1 (also under Wine or a sanitizer).
constexpr auto kShortOpening = 5s;

// "yyyy/mm/dd hh:mm:ss " and at least five more characters, the first of
// them neither a space nor the "[" of a client line.
bool IsFatalLine(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size() + 5) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line[shape.size()] != ' ' && line[shape.size()] != '[';
}

// Whether lines hold a client error line ("yyyy/mm/dd hh:mm:ss [RB0]
// file:line:Function() message") with this message.
bool HasClientErrorLine(const std::vector<std::string>& lines, const std::string& message) {
  const std::string date = "yyyy/mm/dd hh:mm:ss", tag = " [RB0] ";
  for (const std::string& line : lines) {
    if (line.size() < date.size() + tag.size() || line.compare(date.size(), tag.size(), tag) != 0) continue;
    const size_t place_end = line.find("() ", date.size());
    if (place_end != std::string::npos && line.compare(place_end + 3, std::string::npos, message) == 0) return true;
  }
  return false;
}

const std::string kLookup = "/api/v9/gateway";
// How a refused certificate at the gateway lookup begins.
const std::string kLookupFailed = "Get \"https://discord.com/api/v9/gateway\": tls: failed to verify certificate: ";
// An answer for path whose body is cut short of its Content-Length.
std::string Truncated(const std::string& path, const std::string& body) {
  return R"({"cmd":"rest_script","path":")" + path + R"(","body":)" + JsonQuote(body) + R"(,"cut":7})";
}
// An answer that claims gzip and is not.
std::string GzipCorrupt(const std::string& path) {
  return R"({"cmd":"rest_script","path":")" + path +
         R"(","headers":{"Content-Encoding":"gzip"},"body":"\u001f\u008b\b\u0000garbage, not deflate"})";
}

struct StartupCase {
  const char* what;
  std::string command;  // sent to the fake before the start; empty for none
  enum { kTrusted, kUntrusted, kOtherHost, kExpired } cert = kTrusted;
  bool closed_proxy = false;
  // The fatal line's text after the date, where it must be exactly this
  // (OpenSSL's words are the same on every platform).
  std::string fatal = "";
  // The program's opening limits, shortened; zero: its own.
  std::chrono::milliseconds opening_limit{0};
};
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.what; }

class StartupFaultTest : public testsupport::WholeProgramTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupFaultTest, EndsWithTheFatalLineAndStatusOne) {
  const StartupCase& c = GetParam();
  SCOPED_TRACE(c.what);
  std::unique_ptr<testsupport::TestCa::Leaf> leaf;
  if (c.cert == StartupCase::kUntrusted) {
    leaf = std::make_unique<testsupport::TestCa::Leaf>(
        ca().IssueUntrusted("untrusted", {"discord.com", "gateway.discord.gg"}));
  } else if (c.cert == StartupCase::kOtherHost) {
    leaf = std::make_unique<testsupport::TestCa::Leaf>(ca().Issue("other", {"other.example"}));
  } else if (c.cert == StartupCase::kExpired) {
    leaf = std::make_unique<testsupport::TestCa::Leaf>(
        ca().IssueExpired("expired", {"discord.com", "gateway.discord.gg"}));
  }
  ASSERT_NO_FATAL_FAILURE(StartFake(leaf.get()));
  if (!c.command.empty()) Do(c.command);
  const testsupport::RefusingPort refusing;
  const std::string proxy =
      c.closed_proxy ? "http://127.0.0.1:" + std::to_string(refusing.port()) : fake().ProxyUrl();
  if (c.opening_limit > 0ms) ShortenOpeningLimits(c.opening_limit);
  ASSERT_NO_FATAL_FAILURE(StartProgram(Config(), proxy));

  auto status = program().WaitExit(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 1);
  auto lines = program().StderrLines();
  ASSERT_FALSE(lines.empty());
  // The fatal line: the date, then an error text of its own (not a client line).
  EXPECT_TRUE(IsFatalLine(lines.back())) << lines.back();
  if (!c.fatal.empty()) {
    EXPECT_EQ(lines.back().substr(std::string("yyyy/mm/dd hh:mm:ss ").size()), c.fatal);
  }
  std::cerr << "[ fatal    ] " << c.what << ": " << lines.back() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFaultTest,
    ::testing::Values(
        StartupCase{"drop before the 101", Fault("upgrade", "drop")},
        StartupCase{"garbage before the 101", Fault("upgrade", "garbage")},
        StartupCase{"drop after the 101", Fault("upgrade_done", "drop")},
        StartupCase{"garbage after the 101", Fault("upgrade_done", "garbage")},
        StartupCase{"drop after the Hello", Fault("hello", "drop")},
        StartupCase{"garbage after the Hello", Fault("hello", "garbage")},
        StartupCase{"drop after the identify", Fault("identify", "drop")},
        // The opening's reads have a time limit (45 s, here shortened): a
        // gateway that goes quiet cannot hold the start-up for ever.
        StartupCase{"gateway silent after the 101", Fault("upgrade_done", "silent"), StartupCase::kTrusted, false,
                    "gateway sent no Hello within 5s", kShortOpening},
        StartupCase{"garbage after the identify", Fault("identify", "garbage")},
        StartupCase{"proxy refuses the tunnel", R"({"cmd":"set","proxy":"refuse"})"},
        StartupCase{"proxy drops the tunnel", R"({"cmd":"set","proxy":"drop"})"},
        StartupCase{"nothing listens at the proxy", "", StartupCase::kTrusted, true},
        StartupCase{"untrusted certificate", "", StartupCase::kUntrusted, false,
                    kLookupFailed + "unable to get local issuer certificate"},
        StartupCase{"certificate for another host", "", StartupCase::kOtherHost, false,
                    kLookupFailed + "hostname mismatch"},
        StartupCase{"expired certificate", "", StartupCase::kExpired, false,
                    kLookupFailed + "certificate has expired"},
        StartupCase{"gateway lookup truncated", Truncated(kLookup, R"({"url": "wss://gateway.discord.gg"})")},
        StartupCase{"gateway lookup gzip-corrupt", GzipCorrupt(kLookup)}),
    testsupport::RowName());

struct OnlineCase {
  const char* what;
  std::vector<std::string> commands;  // sent once online
  bool reconnects;                    // else the program stays on connection 1
  // A client error line the program must have written (its message); empty
  // for none in particular.
  std::string line = "";
  // The program's opening limits, shortened; zero: its own.
  std::chrono::milliseconds opening_limit{0};
};
void PrintTo(const OnlineCase& c, std::ostream* os) { *os << c.what; }

class OnlineFaultTest : public testsupport::WholeProgramTest, public ::testing::WithParamInterface<OnlineCase> {};

const std::string kChannel = "610000000000000001";
const std::string kPosts = testsupport::MessagesPath(kChannel);

TEST_P(OnlineFaultTest, KeepsRunningAndAnswers) {
  const OnlineCase& c = GetParam();
  SCOPED_TRACE(c.what);
  ASSERT_NO_FATAL_FAILURE(StartFake());
  if (c.opening_limit > 0ms) ShortenOpeningLimits(c.opening_limit);
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitOnline()) << "the program did not come online";
  for (const std::string& cmd : c.commands) Do(cmd);

  std::string conn = "1";
  if (c.reconnects) {
    // A later connection resumes, after any faulted attempts.
    auto resumed = fake().WaitFor(Where({{"ev", "dispatched"}, {"name", "RESUMED"}}), 0,
                                  std::chrono::seconds(120));
    ASSERT_TRUE(resumed) << "no reconnection";
    conn = (*resumed)["conn"];
  }
  // Answers a message on the connection it now has (twice: a post that was
  // made to fail comes first).
  for (int i = 0; i < 2; ++i) {
    const size_t mark = fake().Mark();
    Do(R"({"cmd":"message","channel":")" + kChannel + R"(","content":"hey"})");
    ASSERT_TRUE(WaitPost(kChannel, mark, std::chrono::seconds(60))) << "no reply";
  }
  EXPECT_FALSE(program().WaitExit(std::chrono::milliseconds(0))) << "the program ended";
  EXPECT_EQ(Num(Do(R"({"cmd":"stats"})"), "gateways"), std::stoll(conn)) << "reconnected more than needed";
  if (!c.line.empty()) {
    EXPECT_TRUE(HasClientErrorLine(program().StderrLines(), c.line)) << program().Stderr();
  }
}

std::vector<std::string> ThenDrop(const std::string& fault) { return {fault, R"({"cmd":"drop"})"}; }

INSTANTIATE_TEST_SUITE_P(
    Table, OnlineFaultTest,
    ::testing::Values(
        OnlineCase{"drop while open", {R"({"cmd":"drop"})"}, true},
        OnlineCase{"garbage while open", {R"({"cmd":"raw","hex":"ff7f000167617262616765"})"}, true},
        OnlineCase{"close 1001 while open", {R"({"cmd":"close","code":1001,"reason":"going away"})"}, true},
        OnlineCase{"reconnect: drop before the 101", ThenDrop(Fault("upgrade", "drop")), true},
        OnlineCase{"reconnect: garbage before the 101", ThenDrop(Fault("upgrade", "garbage")), true},
        OnlineCase{"reconnect: drop after the 101", ThenDrop(Fault("upgrade_done", "drop")), true},
        OnlineCase{"reconnect: garbage after the 101", ThenDrop(Fault("upgrade_done", "garbage")), true},
        OnlineCase{"reconnect: drop after the Hello", ThenDrop(Fault("hello", "drop")), true},
        OnlineCase{"reconnect: garbage after the Hello", ThenDrop(Fault("hello", "garbage")), true},
        OnlineCase{"reconnect: drop after the resume", ThenDrop(Fault("identify", "drop")), true},
        OnlineCase{"reconnect: proxy refuses", ThenDrop(R"({"cmd":"set","proxy":"refuse"})"), true},
        OnlineCase{"reconnect: gateway silent after the resume", ThenDrop(Fault("identify", "silent")), true,
                   "error reconnecting to gateway, gateway sent no event within 5s of the resume", kShortOpening},
        // Over the 64 MiB limit: the connection is closed with 1009 and
        // resumed. As one text frame, and as a zlib message of a few kB.
        OnlineCase{"message over the limit", {R"({"cmd":"oversize","bytes":67108865})"}, true},
        OnlineCase{"zlib message over the limit", {R"({"cmd":"oversize","bytes":67108865,"zlib":true})"}, true},
        OnlineCase{"post answer truncated", {Truncated(kPosts, R"({"id":"1","content":"hello"})")}, false},
        OnlineCase{"post answer gzip-corrupt", {GzipCorrupt(kPosts)}, false}),
    testsupport::RowName());

}  // namespace
}  // namespace reliability
