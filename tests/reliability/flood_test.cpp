// A flood of MESSAGE_CREATE: half into one channel whose posts must wait
// for its rate-limit bucket after every one, the rest over 500 channels.
// The program must keep reading and heartbeating while the posts wait, and
// post every reply exactly once. (Its memory, threads and time are measured
// by bench/reliability/flood.py, not here.)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "whole_program_test.h"

namespace reliability {
namespace {

using testsupport::Event;
using testsupport::Num;
using testsupport::Where;

// Long enough that a fake Discord busy with the flood still acknowledges
// beats well within five intervals on a loaded machine.
constexpr int kHeartbeatMs = 5000;
const std::string kHot = "600000000000000001";

int FloodCount() {
  if (const char* env = std::getenv("RELIABILITY_FLOOD_COUNT")) return std::max(2, std::atoi(env));
  return RELIABILITY_FLOOD_COUNT;
}

class FloodTest : public testsupport::WholeProgramTest {};

TEST_F(FloodTest, EveryReplyPostedOnceWhileReadingAndHeartbeatingGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartFake());
  const int count = FloodCount();
  Do(R"({"cmd":"set","quiet":true,"heartbeat_interval":)" + std::to_string(kHeartbeatMs) +
     R"(,"post_limits":{")" + kHot +
     R"(":{"X-RateLimit-Limit":"1","X-RateLimit-Remaining":"0","X-RateLimit-Reset-After":"0.002",)"
     R"("X-RateLimit-Bucket":"hot"}}})");
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_TRUE(WaitOnline()) << "the program did not come online";

  const size_t mark = fake().Mark();
  Event started = Do(R"({"cmd":"flood","count":)" + std::to_string(count) +
                     R"(,"seconds":2,"channels":500,"hot_share":0.5,"content":"hey","hot":")" + kHot + "\"}");
  auto sent = fake().WaitFor(Where({{"ev", "flood_sent"}}), mark, std::chrono::seconds(180));
  ASSERT_TRUE(sent) << "the flood was not sent: the program stopped reading";
  ASSERT_EQ(sent->count("error"), 0u) << (*sent)["error"];
  ASSERT_EQ(Num(*sent, "count"), count);

  // Wait for the replies as long as they keep coming.
  Event stats;
  long long last_posts = -1;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    stats = Do(R"({"cmd":"stats","channel":")" + kHot + "\"}");
    const long long posts = Num(stats, "posts");
    if (posts >= Num(stats, "sent")) break;
    if (posts != last_posts) {
      last_posts = posts;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(90)) {
      FAIL() << "replies stopped at " << posts << " of " << Num(stats, "sent") << " (hot channel "
             << Num(stats, "channel_posts") << " of " << Num(stats, "channel_sent") << ")";
    }
    ASSERT_FALSE(program().WaitExit(std::chrono::milliseconds(250))) << "the program ended";
  }
  const double done_ms = std::atof(stats["t"].c_str());

  // Heartbeats went on from the start of the flood until the last reply, and
  // were acknowledged (a reader that stopped would miss the acks and the
  // program would reconnect).
  std::vector<double> beats{std::atof(started["t"].c_str())};
  for (const Event& f : fake().All(Where({{"ev", "frame"}, {"conn", "1"}, {"op", "1"}}), mark)) {
    const double t = std::atof(f.at("t").c_str());
    if (t <= done_ms) beats.push_back(t);
  }
  beats.push_back(done_ms);
  double widest = 0;
  for (size_t i = 1; i < beats.size(); ++i) widest = std::max(widest, beats[i] - beats[i - 1]);
  // Generous: the sender may be late on a loaded machine, but not by ten beats.
  EXPECT_LT(widest, 10.0 * kHeartbeatMs) << beats.size() - 2 << " heartbeats over "
                                          << done_ms - beats.front() << " ms";

  // A late duplicate would show after a short while; then the totals.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stats = Do(R"({"cmd":"stats","channel":")" + kHot + "\"}");
  EXPECT_EQ(Num(stats, "sent"), count);
  EXPECT_EQ(Num(stats, "posts"), count);
  EXPECT_EQ(Num(stats, "channel_sent"), count / 2);
  EXPECT_EQ(Num(stats, "channel_posts"), count / 2);
  EXPECT_EQ(Num(stats, "short"), 0) << "channels with a reply missing";
  EXPECT_EQ(Num(stats, "over"), 0) << "channels with a reply posted twice";
  EXPECT_EQ(Num(stats, "gateways"), 1) << "the program reconnected during the flood";

  // Still reading and answering.
  Do(R"({"cmd":"message","channel":"700000000000000001","content":"hey"})");
  bool answered = false;
  for (int i = 0; i < 240 && !answered; ++i) {
    answered = Num(Do(R"({"cmd":"stats","channel":"700000000000000001"})"), "channel_posts") == 1;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(answered) << "no reply to a message after the flood";
  EXPECT_FALSE(program().WaitExit(std::chrono::milliseconds(0))) << "the program ended";
}

}  // namespace
}  // namespace reliability
