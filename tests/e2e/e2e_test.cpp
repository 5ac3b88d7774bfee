// The real program against the fake Discord: log-in, replies, heartbeats,
// Discord's requests (op 1, 7, 9, 11), lost connections and bad input.
//
// Each test gets a fresh fake (on 127.0.0.1, reached only through the
// program's HTTPS_PROXY) and a fresh program in a folder of its own. Waits
// are for events, with generous time-outs; the only times compared are lower
// bounds that the program must respect.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_under_test.h"
#include "whole_program_test.h"

namespace {

using testsupport::Event;
using testsupport::JsonQuote;
using testsupport::MessagesPath;
using testsupport::Num;
using testsupport::Where;

// Distinctive, so that any trace of it in the output is found.
const std::string kTokenCore = "E2eSekretQx7";
const std::string kToken = "MTAwMDAwMDAwMDAwMDAwMDAx." + kTokenCore + ".zZ9_-tok";
const std::string kAuth = "Bot " + kToken;
const std::string kPrefix = "!e2e";
const std::string kBotId = E2E_BOT_ID;
const std::string kContactReply = std::string("you can contact ") + E2E_CONTACT_PHONE;
const std::string kSessionId = "e2e0session0id0000000000000000aa";  // the fake's default
const std::string kUser = "400000000000000001";                      // the fake's default author

const std::string kIdentifyHead = R"({"op":2,"d":{"token":")" + kAuth +
                                  R"(","properties":{"$os":"windows","$browser":")";
const std::string kIdentifyTail =
    R"(","$device":"","$referer":"","$referring_domain":""},"compress":true,"large_threshold":250,)"
    R"("presence":{"since":0,"game":{"name":"","type":0,"created_at":"0001-01-01T00:00:00Z","timestamps":{},)"
    R"("emoji":{"id":"","name":"","roles":null,"user":null,"require_colons":false,"managed":false,)"
    R"("animated":false,"available":false},"party":{},"assets":{},"secrets":{}},"status":"","afk":false},)"
    R"("intents":3243773}})"
    "\n";

std::string Heartbeat(int64_t seq) { return R"({"op":1,"d":)" + std::to_string(seq) + "}\n"; }

std::string Resume(int64_t seq) {
  return R"({"op":6,"d":{"token":")" + kAuth + R"(","session_id":")" + kSessionId + R"(","seq":)" +
         std::to_string(seq) + "}}\n";
}

std::string PostBody(const std::string& reply) {
  return R"({"content":)" + JsonQuote(reply) + R"(,"embeds":null,"tts":false,"components":null,"sticker_ids":null})";
}

// The value of the first header of that name (ASCII case ignored) in a block
// of "Name: value" lines.
std::optional<std::string> Header(const std::string& block, const std::string& name) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return std::nullopt;
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool EndsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

double Ms(const Event& ev) { return std::atof(ev.at("t").c_str()); }

// A regular expression that matches the text literally.
std::string Literal(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// A client error line whose message matches message_re.
std::regex ClientErrorLine(const std::string& message_re) {
  return std::regex("^" + kDate + R"(\[RB0\] [^ /]+:\d+:[A-Za-z_][A-Za-z0-9_]*\(\) )" + message_re + "$");
}

size_t CountMatching(const std::vector<std::string>& lines, const std::regex& re) {
  size_t n = 0;
  for (const auto& l : lines) n += std::regex_match(l, re) ? 1 : 0;
  return n;
}

class E2eTest : public testsupport::WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(StartFake());
  }

  void TearDown() override {
    if (has_program()) {
      program().Kill();
      const std::string out = program().Stdout(), err = program().Stderr();
      if (!closed_output_) {
        EXPECT_EQ(out, "BotPrefix: " + kPrefix + "\nConfig loaded\n");
      }
      for (const std::string* stream : {&out, &err}) {
        EXPECT_EQ(stream->find(kTokenCore), std::string::npos) << "the token shows in:\n" << *stream;
      }
    }
    WholeProgramTest::TearDown();
  }

  // Sends MESSAGE_CREATE; returns its sequence number.
  int64_t Message(const std::string& channel, const std::string& content, bool zlib = false,
                  const std::string& author = kUser) {
    Event done = Do(R"({"cmd":"message","channel":)" + JsonQuote(channel) + R"(,"content":)" + JsonQuote(content) +
                    R"(,"author":)" + JsonQuote(author) + R"(,"zlib":)" + (zlib ? "true" : "false") + "}");
    return std::atoll(done["s"].c_str());
  }

  // The program with this suite's token and prefix, through the fake.
  void StartProgram(bool closed_output = false) {
    closed_output_ = closed_output;
    WholeProgramTest::StartProgram(Config(kToken, kPrefix), "", closed_output);
  }
  bool closed_output_ = false;

  std::optional<Event> WaitFrame(const std::string& conn, const std::string& opcode, size_t since) {
    return fake().WaitFor(Where({{"ev", "frame"}, {"conn", conn}, {"opcode", opcode}}), since);
  }
  void ExpectPost(const Event& post, const std::string& reply) {
    EXPECT_EQ(post.at("body"), PostBody(reply));
    const std::string& h = post.at("headers");
    EXPECT_EQ(Header(h, "Authorization").value_or("(none)"), kAuth);
    EXPECT_EQ(Header(h, "Content-Type").value_or("(none)"), "application/json");
    std::string agent = Header(h, "User-Agent").value_or("");
    EXPECT_TRUE(StartsWith(agent, "DiscordBot (") && EndsWith(agent, ")")) << agent;
  }

  // Waits until the program has logged in on gateway connection 1 and sent
  // its first heartbeat; returns the identify frame.
  Event LogIn(int64_t first_beat_seq = 1) {
    auto identify = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"opcode", "text"}}));
    if (!identify) {
      ADD_FAILURE() << "no identify";
      return {};
    }
    EXPECT_EQ((*identify)["op"], "2") << (*identify)["data"];
    EXPECT_TRUE(fake().WaitFor(Where({{"ev", "dispatched"}, {"conn", "1"}, {"name", "READY"}})));
    auto beat = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"opcode", "text"}}),
                               std::stoul((*identify)["_i"]) + 1);
    EXPECT_TRUE(beat) << "no first heartbeat";
    if (beat) {
      EXPECT_EQ((*beat)["data"], Heartbeat(first_beat_seq));
    }
    return *identify;
  }

  // The ordering rows at the end of this file.
  void ExpectRepliesInOrder(bool h2);

  // Sends "hey" into channel and waits for the "hello" reply.
  void ExpectAnswered(const std::string& channel, bool zlib = false) {
    size_t mark = fake().Mark();
    Message(channel, "hey", zlib);
    auto post = WaitPost(channel, mark);
    ASSERT_TRUE(post) << "no reply in channel " << channel;
    ExpectPost(*post, "hello");
  }
};

TEST_F(E2eTest, LogsInThroughTheProxyLooksUpTheGatewayAndIdentifies) {
  StartProgram();

  // The gateway lookup: a REST GET through a tunnel to discord.com.
  auto lookup = fake().WaitFor(Where({{"ev", "rest"}, {"path", "/api/v9/gateway"}}));
  ASSERT_TRUE(lookup) << "no gateway lookup";
  EXPECT_EQ((*lookup)["method"], "GET");
  EXPECT_EQ((*lookup)["body"], "");
  EXPECT_EQ(Header((*lookup)["headers"], "Authorization").value_or("(none)"), kAuth);
  EXPECT_FALSE(Header((*lookup)["headers"], "Content-Type")) << "a GET without a body has no content type";
  std::string agent = Header((*lookup)["headers"], "User-Agent").value_or("");
  EXPECT_TRUE(StartsWith(agent, "DiscordBot (") && EndsWith(agent, ")")) << agent;
  auto rest_tunnel = fake().WaitFor(Where({{"ev", "connect"}, {"tunnel", (*lookup)["tunnel"]}}));
  ASSERT_TRUE(rest_tunnel);
  EXPECT_EQ((*rest_tunnel)["target"], "discord.com:443");

  // The upgrade request on a tunnel to the advertised host.
  auto upgrade = fake().WaitFor(Where({{"ev", "upgrade"}, {"conn", "1"}}));
  ASSERT_TRUE(upgrade) << "no upgrade request";
  EXPECT_EQ((*upgrade)["status"], "101");
  EXPECT_EQ((*upgrade)["path"], "/?v=9&encoding=json");
  const std::string& h = (*upgrade)["headers"];
  EXPECT_EQ(Header(h, "Host").value_or("(none)"), "gateway.discord.gg");
  EXPECT_EQ(Header(h, "Accept-Encoding").value_or("(none)"), "zlib");
  EXPECT_EQ(Header(h, "Sec-WebSocket-Version").value_or("(none)"), "13");
  EXPECT_FALSE(Header(h, "Sec-WebSocket-Extensions")) << "no per-message compression is asked for";
  EXPECT_FALSE(Header(h, "Sec-WebSocket-Protocol"));
  EXPECT_FALSE(Header(h, "Authorization"));
  auto ws_tunnels = fake().All(Where({{"ev", "connect"}, {"target", "gateway.discord.gg:443"}}));
  EXPECT_EQ(ws_tunnels.size(), 1u);

  // The identify, byte for byte except the client's own name in $browser,
  // as the first message, unfragmented.
  Event identify = LogIn();
  ASSERT_FALSE(identify.empty());
  EXPECT_EQ(identify["fin"], "true");
  const std::string& data = identify["data"];
  ASSERT_TRUE(StartsWith(data, kIdentifyHead)) << data;
  ASSERT_TRUE(EndsWith(data, kIdentifyTail)) << data;
  ASSERT_GT(data.size(), kIdentifyHead.size() + kIdentifyTail.size()) << "empty $browser: " << data;
  std::string browser = data.substr(kIdentifyHead.size(), data.size() - kIdentifyHead.size() - kIdentifyTail.size());
  EXPECT_EQ(browser.find('"'), std::string::npos) << browser;

  // Online: a message is answered.
  ExpectAnswered("500000000000000001");
  EXPECT_FALSE(program().WaitExit(std::chrono::milliseconds(0)));
}

TEST_F(E2eTest, FirstHeartbeatCarriesZeroWhenReadyHasNoSequence) {
  Do(R"({"cmd":"set","ready_s":false})");
  StartProgram();
  LogIn(/*first_beat_seq=*/0);
}

TEST_F(E2eTest, RepliesToMessagesSentAsTextAndAsZlib) {
  struct Case {
    std::string channel, content, author;
    bool zlib;
    std::string reply;  // "" for none
  };
  const std::vector<Case> cases = {
      {"600000000000000001", "work", kUser, false, kContactReply},
      {"600000000000000002", "hey", kUser, false, "hello"},
      {"600000000000000003", "work", kUser, true, kContactReply},
      {"600000000000000004", "hey", kUser, true, "hello"},
      {"600000000000000005", "hru", kUser, true, "good u"},
      {"600000000000000006", "Any homework & <tasks>?", kUser, false, kContactReply},
      {"600000000000000007", "work", kBotId, false, ""},
      {"600000000000000008", "hey", kBotId, true, ""},
      {"600000000000000009", "Hey", kUser, false, ""},
      {"600000000000000010", "", kUser, true, ""},
  };
  StartProgram();
  LogIn();
  size_t mark = fake().Mark();
  for (const Case& c : cases) Message(c.channel, c.content, c.zlib, c.author);
  for (const Case& c : cases) {
    if (c.reply.empty()) continue;
    auto post = WaitPost(c.channel, mark);
    ASSERT_TRUE(post) << "no reply to \"" << c.content << "\" (zlib " << c.zlib << ")";
    ExpectPost(*post, c.reply);
  }
  // Answers come on threads of their own; one more answered message after
  // all the others gives the unanswered ones time to show up wrongly.
  ExpectAnswered("600000000000000099");
  for (const Case& c : cases) {
    EXPECT_EQ(Posts(c.channel), c.reply.empty() ? 0u : 1u)
        << "\"" << c.content << "\" from " << c.author << " (zlib " << c.zlib << ")";
  }
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, AnswersOp1AtOnceWithTheCurrentSequence) {
  // The heartbeat interval is long, so any beat after the first one is the
  // answer to Discord's request.
  StartProgram();
  LogIn();
  int64_t seq = Message("510000000000000001", "nothing to answer here");
  size_t mark = fake().Mark();
  Do(R"({"cmd":"send","json":{"op":1,"d":null}})");
  auto beat = WaitFrame("1", "text", mark);
  ASSERT_TRUE(beat) << "op 1 not answered";
  EXPECT_EQ((*beat)["data"], Heartbeat(seq));

  // Again, with a dispatch that came in zlib form in between.
  seq = Message("510000000000000001", "still nothing", /*zlib=*/true);
  mark = fake().Mark();
  Do(R"({"cmd":"send","json":{"op":1,"d":null},"zlib":true})");
  beat = WaitFrame("1", "text", mark);
  ASSERT_TRUE(beat) << "zlib op 1 not answered";
  EXPECT_EQ((*beat)["data"], Heartbeat(seq));
  EXPECT_TRUE(fake().All(Where({{"ev", "frame"}, {"opcode", "close"}})).empty());
}

TEST_F(E2eTest, AcknowledgedHeartbeatsKeepTheConnection) {
  // 200 ms beats, each acknowledged with op 11: well past five intervals the
  // program is still on its first connection.
  Do(R"({"cmd":"set","heartbeat_interval":200,"ack":true})");
  StartProgram();
  Event identify = LogIn();
  ASSERT_FALSE(identify.empty());
  size_t since = std::stoul(identify["_i"]) + 1;
  for (int beats = 0; beats < 12; ++beats) {
    auto beat = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"op", "1"}}), since);
    ASSERT_TRUE(beat) << "beat " << beats << " missing";
    EXPECT_EQ((*beat)["data"], Heartbeat(1));
    since = std::stoul((*beat)["_i"]) + 1;
  }
  EXPECT_TRUE(fake().All(Where({{"ev", "frame"}, {"opcode", "close"}})).empty());
  EXPECT_TRUE(fake().All(Where({{"ev", "upgrade"}, {"conn", "2"}})).empty());
  ExpectAnswered("520000000000000001");
  EXPECT_EQ(program().Stderr(), "");
}

// The close keeps the session (not 1000, which would end it), so that the
// resume is accepted.
TEST_F(E2eTest, MissingAcknowledgementsCloseWith1012AndResume) {
  Do(R"({"cmd":"set","heartbeat_interval":200,"ack":false})");
  StartProgram();
  LogIn();
  auto upgrade = fake().WaitFor(Where({{"ev", "upgrade"}, {"conn", "1"}}));
  auto close = WaitFrame("1", "close", 0);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ((*close)["hex"], "03f4");
  // Not before more than five intervals since the Hello.
  EXPECT_GT(Ms(*close) - Ms(*upgrade), 1000.0);
  Do(R"({"cmd":"set","ack":true})");

  auto first = WaitFrame("2", "text", 0);
  ASSERT_TRUE(first) << "no message on a second connection";
  EXPECT_EQ((*first)["data"], Resume(1));
  ASSERT_TRUE(fake().WaitFor(Where({{"ev", "dispatched"}, {"conn", "2"}, {"name", "RESUMED"}})));
  ExpectAnswered("530000000000000001");
  auto lines = program().StderrLines();
  EXPECT_GE(CountMatching(lines, ClientErrorLine("haven't gotten a heartbeat ACK in [0-9.hms]+, "
                                                 "triggering a reconnection")),
            1u)
      << program().Stderr();
}

TEST_F(E2eTest, Op7ClosesWith1012WaitsASecondAndResumes) {
  StartProgram();
  LogIn();
  ExpectAnswered("540000000000000001");
  int64_t seq = Message("540000000000000002", "no reply to this");
  size_t mark = fake().Mark();
  Do(R"({"cmd":"send","json":{"t":null,"s":null,"op":7,"d":null}})");

  auto close = WaitFrame("1", "close", mark);
  ASSERT_TRUE(close) << "no close frame after op 7";
  EXPECT_EQ((*close)["hex"], "03f4");
  auto tunnel = fake().WaitFor(Where({{"ev", "connect"}, {"target", "gateway.discord.gg:443"}}), mark);
  ASSERT_TRUE(tunnel) << "no reconnection";
  // The one-second wait after the close frame (lower bound with a margin for
  // the fake's own timestamps).
  EXPECT_GE(Ms(*tunnel) - Ms(*close), 800.0);
  auto first = WaitFrame("2", "text", mark);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"], Resume(seq));
  ASSERT_TRUE(fake().WaitFor(Where({{"ev", "dispatched"}, {"conn", "2"}, {"name", "RESUMED"}})));
  // The address is not looked up again.
  EXPECT_TRUE(fake().All(Where({{"ev", "rest"}, {"path", "/api/v9/gateway"}}), mark).empty());
  ExpectAnswered("540000000000000003", /*zlib=*/true);
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 2u);
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, Op9SendsIdentifyAgainAtOnceOnTheSameConnection) {
  StartProgram();
  Event identify = LogIn();
  ASSERT_FALSE(identify.empty());
  Message("550000000000000001", "no reply to this");
  size_t mark = fake().Mark();
  Do(R"({"cmd":"send","json":{"t":null,"s":null,"op":9,"d":false}})");
  auto again = WaitFrame("1", "text", mark);
  ASSERT_TRUE(again) << "nothing sent after op 9";
  EXPECT_EQ((*again)["data"], identify["data"]);
  ExpectAnswered("550000000000000002");
  EXPECT_TRUE(fake().All(Where({{"ev", "frame"}, {"opcode", "close"}})).empty());
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 1u);
}

TEST_F(E2eTest, DroppedConnectionIsResumed) {
  StartProgram();
  LogIn();
  ExpectAnswered("560000000000000001");
  int64_t seq = Message("560000000000000002", "no reply to this", /*zlib=*/true);
  size_t mark = fake().Mark();
  Do(R"({"cmd":"drop"})");
  auto first = WaitFrame("2", "text", mark);
  ASSERT_TRUE(first) << "no reconnection";
  EXPECT_EQ((*first)["data"], Resume(seq));
  ASSERT_TRUE(fake().WaitFor(Where({{"ev", "dispatched"}, {"conn", "2"}, {"name", "RESUMED"}})));
  ExpectAnswered("560000000000000003");
  // A lost connection that is resumed writes only lines below the error
  // level.
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, AStopRequestClosesWith1000AndEndsWithStatusZero) {
  // Windows asks a console program to stop through a console control
  // event: Wine hands SIGINT to the program as Ctrl+C.
  const bool windows = testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()));
  StartProgram();
  LogIn();
  ExpectAnswered("570000000000000001");
  size_t mark = fake().Mark();
  ASSERT_EQ(kill(program().pid(), windows ? SIGINT : SIGTERM), 0);
  auto status = program().WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  auto close = WaitFrame("1", "close", mark);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ((*close)["hex"], "03e8");
  // Nothing reconnects, and a clean stop writes no line.
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 1u);
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, WithItsConsoleGoneTheBotKeepsAnswering) {
  if (testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()))) {
    GTEST_SKIP() << "a closed pipe ends a process by SIGPIPE on POSIX only";
  }
  // Standard output and error lead nowhere from the start: the report lines
  // and, once online, an error line (a corrupt zlib message) meet them.
  StartProgram(/*closed_output=*/true);
  LogIn();
  Do(R"({"cmd":"send","binary":true,"hex":"789cffffffffffffffff"})");
  ExpectAnswered("580000000000000001");
  EXPECT_FALSE(program().WaitExit(std::chrono::milliseconds(0))) << "the program ended";
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 1u);
}

TEST_F(E2eTest, Close4004AtStartUpIsFatal) {
  Do(R"({"cmd":"set","identify_close_code":4004,"identify_close_reason":"Authentication failed."})");
  StartProgram();
  auto status = program().WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 1);
  // The fake reported the identify before it closed; wait until the
  // harness has read that report too.
  auto identify = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"op", "2"}}));
  EXPECT_TRUE(identify) << "no identify before the close";
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 1u) << "no retry at start-up";
  auto lines = program().StderrLines();
  ASSERT_EQ(lines.size(), 1u) << program().Stderr();
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("^" + kDate + Literal("websocket: close 4004: Authentication failed.") + "$")))
      << lines.back();
}

TEST_F(E2eTest, CorruptZlibIsReportedAndTheConnectionKept) {
  struct Case {
    const char* what;
    std::string command;
  };
  const std::vector<Case> cases = {
      // A dispatch whose stream is cut short (no checksum, part of the data).
      {"truncated stream",
       R"({"cmd":"send","zlib":true,"cut":6,"json":{"t":"MESSAGE_CREATE","s":99,"op":0,"d":{"channel_id":"570000000000000009","content":"hey","author":{"id":"400000000000000001"}}}})"},
      // A valid zlib header followed by a reserved deflate block type.
      {"bad deflate block", R"({"cmd":"send","binary":true,"hex":"789cffffffffffffffff"})"},
  };
  StartProgram();
  LogIn();
  int64_t seq = Message("570000000000000001", "no reply to this");
  for (const Case& c : cases) {
    Do(c.command);
    // The sequence number is untouched: op 1 is answered with the last good one.
    size_t mark = fake().Mark();
    Do(R"({"cmd":"send","json":{"op":1,"d":null}})");
    auto beat = WaitFrame("1", "text", mark);
    ASSERT_TRUE(beat) << c.what << ": op 1 not answered";
    EXPECT_EQ((*beat)["data"], Heartbeat(seq)) << c.what;
  }
  ExpectAnswered("570000000000000002", /*zlib=*/true);
  EXPECT_EQ(Posts("570000000000000009"), 0u);
  EXPECT_TRUE(fake().All(Where({{"ev", "frame"}, {"opcode", "close"}})).empty());
  EXPECT_EQ(fake().All(Where({{"ev", "upgrade"}})).size(), 1u);
  auto lines = program().StderrLines();
  EXPECT_EQ(lines.size(), cases.size()) << program().Stderr();
  EXPECT_EQ(CountMatching(lines, ClientErrorLine("error decoding websocket message, .+")), cases.size())
      << program().Stderr();
}

TEST_F(E2eTest, MessageWithComponentType9IsReportedAndNotAnswered) {
  StartProgram();
  LogIn();
  Do(R"({"cmd":"message","channel":"580000000000000001","content":"work","components":[{"type":9}]})");
  ExpectAnswered("580000000000000002");
  EXPECT_EQ(Posts("580000000000000001"), 0u);
  auto lines = program().StderrLines();
  ASSERT_EQ(lines.size(), 1u) << program().Stderr();
  EXPECT_TRUE(std::regex_match(
      lines[0], ClientErrorLine(Literal("error unmarshalling MESSAGE_CREATE event, unknown component type: 9"))))
      << lines[0];
}

TEST_F(E2eTest, RateLimitedPostsAreWaitedOutAndRetried) {
  const std::string a = "590000000000000001", b = "590000000000000002";
  // Channel a: a 429 first; the post is sent again after retry_after.
  Do(R"({"cmd":"rest_script","path":)" + JsonQuote(MessagesPath(a)) +
     R"(,"status":429,"headers":{"X-RateLimit-Remaining":"0","X-RateLimit-Reset-After":"0.300"},)"
     R"("body":"{\"message\":\"You are being rate limited.\",\"retry_after\":0.3,\"global\":false}"})");
  // Channel b: the first answer spends the bucket for 1.5 s.
  Do(R"({"cmd":"rest_script","path":)" + JsonQuote(MessagesPath(b)) +
     R"(,"headers":{"X-RateLimit-Remaining":"0","X-RateLimit-Reset-After":"1.500"}})");
  StartProgram();
  LogIn();
  size_t mark = fake().Mark();
  Message(a, "hey");
  Message(b, "hru");
  auto first_b = WaitPost(b, mark);
  ASSERT_TRUE(first_b);
  Message(b, "hey");
  auto first_a = WaitPost(a, mark);
  ASSERT_TRUE(first_a);
  auto second_a = WaitPost(a, std::stoul((*first_a)["_i"]) + 1);
  ASSERT_TRUE(second_a) << "the rate-limited post was not sent again";
  EXPECT_EQ((*second_a)["body"], (*first_a)["body"]);
  ExpectPost(*second_a, "hello");
  EXPECT_GE(Ms(*second_a) - Ms(*first_a), 250.0);
  auto second_b = WaitPost(b, std::stoul((*first_b)["_i"]) + 1);
  ASSERT_TRUE(second_b);
  ExpectPost(*first_b, "good u");
  ExpectPost(*second_b, "hello");
  EXPECT_GE(Ms(*second_b) - Ms(*first_b), 1300.0) << "the spent bucket was not waited for";
  ExpectAnswered("590000000000000003");
  EXPECT_EQ(Posts(a), 2u);
  EXPECT_EQ(Posts(b), 2u);
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, ABurstOfRepliesOverHttp2TakesTwoConnectionsAtMostEachReplyOnce) {
  // REST over HTTP/2, as Discord serves it; 200 messages into 200 channels
  // at once.
  ASSERT_NO_FATAL_FAILURE(StartFake(nullptr, /*h2=*/true));
  StartProgram();
  LogIn();
  Do(R"({"cmd":"flood","count":200,"seconds":0,"channels":200,"hot_share":0,"content":"hey"})");
  Event stats;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stats = Do(R"({"cmd":"stats"})");
  } while (Num(stats, "posts") < 200 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(Num(stats, "sent"), 200);
  EXPECT_EQ(Num(stats, "posts"), 200);
  EXPECT_EQ(Num(stats, "short"), 0) << "channels without their reply";
  EXPECT_EQ(Num(stats, "over"), 0) << "channels answered more than once";
  // The gateway lookup's connection counts too: the burst may reuse it.
  const size_t h2_connections = fake().All(Where({{"ev", "tls"}, {"alpn", "h2"}})).size();
  EXPECT_GE(h2_connections, 1u);
  EXPECT_LE(h2_connections, 2u);
  EXPECT_EQ(program().Stderr(), "");
}

// Replies into one channel keep the order of their messages: 120 messages
// of three kinds, shuffled, sent at once into one channel, a 429 answering
// the 60th post (waited out and sent again); over HTTP/1.1 and HTTP/2.
void E2eTest::ExpectRepliesInOrder(bool h2) {
  if (h2) {
    ASSERT_NO_FATAL_FAILURE(StartFake(nullptr, /*h2=*/true));
  }
  const std::string channel = "620000000000000001";
  for (int i = 0; i < 59; ++i) Do(R"({"cmd":"rest_script","path":)" + JsonQuote(MessagesPath(channel)) + "}");
  Do(R"({"cmd":"rest_script","path":)" + JsonQuote(MessagesPath(channel)) +
     R"(,"status":429,"headers":{"X-RateLimit-Remaining":"0","X-RateLimit-Reset-After":"0.050"},)"
     R"("body":"{\"message\":\"You are being rate limited.\",\"retry_after\":0.05,\"global\":false}"})");
  StartProgram();
  LogIn();
  const std::pair<const char*, const char*> kinds[] = {{"hey", "hello"}, {"hru", "good u"},
                                                       {"kya kr rhe ho", "so rha hu"}};
  std::vector<std::string> expected;
  std::string contents;
  uint32_t seed = 12345;  // the same shuffle every run
  for (int i = 0; i < 120; ++i) {
    seed = seed * 1103515245 + 12345;
    const auto& [message, reply] = kinds[(seed >> 16) % 3];
    contents += (contents.empty() ? "" : ",") + JsonQuote(message);
    expected.push_back(PostBody(reply));
  }
  Do(R"({"cmd":"burst","channel":)" + JsonQuote(channel) + R"(,"contents":[)" + contents + "]}");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Posts(channel) < 121 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> bodies;
  for (const Event& post : fake().All(Where({{"ev", "rest"}, {"method", "POST"}, {"path", MessagesPath(channel)}}))) {
    bodies.push_back(post.at("body"));
  }
  // The 429's post was sent twice; the second sending is the one that counts.
  ASSERT_EQ(bodies.size(), 121u);
  EXPECT_EQ(bodies[59], bodies[60]) << "the rate-limited post was not the one sent again";
  bodies.erase(bodies.begin() + 59);
  size_t out_of_place = 0;
  for (size_t i = 0; i < expected.size(); ++i) out_of_place += bodies[i] != expected[i];
  EXPECT_EQ(out_of_place, 0u) << "replies out of the order of their messages";
  EXPECT_EQ(program().Stderr(), "");
}

TEST_F(E2eTest, RepliesIntoOneChannelKeepTheOrderOfTheirMessagesOverHttp11) { ExpectRepliesInOrder(false); }
TEST_F(E2eTest, RepliesIntoOneChannelKeepTheOrderOfTheirMessagesOverHttp2) { ExpectRepliesInOrder(true); }

}  // namespace
