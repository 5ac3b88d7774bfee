// The real program under a service manager, played by the test: a datagram
// socket named in NOTIFY_SOCKET, as systemd gives a Type=notify service.
// The program says READY=1 once its session is open, sends WATCHDOG=1
// while the gateway is healthy, none while it is silent, and STOPPING=1
// last.
//
// Times are the kernel's receive stamps (SO_TIMESTAMPNS), taken as the
// program sends, so a busy test thread cannot make a gap look shorter or
// longer than the program made it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_under_test.h"
#include "temp_dir.h"
#include "test_os.h"
#include "whole_program_test.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Where;

// One notification as the manager received it.
struct Notification {
  std::string text;
  std::chrono::system_clock::time_point at;  // the kernel's receive stamp
};

// The manager's socket: at a path in a fresh folder, or at an abstract name
// ("@...").
class ManagerSocket {
 public:
  explicit ManagerSocket(bool abstract) {
    if (abstract) {
      name_ = "@replybot-e2e-notify-" + std::to_string(getpid());
    } else {
      dir_ = testsupport::MakeTempDir("notify");
      name_ = dir_ + "/notify";
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.c_str(), name_.size());
    if (abstract) a.sun_path[0] = '\0';
    const size_t zero = abstract ? 0 : 1;
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + zero)) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  // The value for NOTIFY_SOCKET.
  const std::string& name() const { return name_; }

  // The next notification, waiting up to timeout.
  std::optional<Notification> Next(std::chrono::milliseconds timeout = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &m, 0);
    if (n < 0) return std::nullopt;
    Notification got{std::string(buf, static_cast<size_t>(n)), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        got.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                            std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    return got;
  }
  // Everything received so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> all;
    while (std::optional<Notification> n = Next(0ms)) all.push_back(n->text);
    return all;
  }

 private:
  int fd_ = -1;
  std::string dir_;
  std::string name_;
  bool bound_ = false;
};

bool ProgramIsWindows() {
  return testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()));
}

class NotifyTest : public testsupport::WholeProgramTest {
 protected:
  void SetUp() override {
    WholeProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(StartFake());
  }

  // Sends "hey" into channel and waits for the reply to be posted.
  void ExpectAnswered(const std::string& channel) {
    size_t mark = fake().Mark();
    Do(R"({"cmd":"message","channel":")" + channel + R"(","content":"hey"})");
    EXPECT_TRUE(WaitPost(channel, mark)) << "no reply in channel " << channel;
  }

  // Waits for the first notification, which must be READY=1.
  void ExpectReady(ManagerSocket& manager, const char* who = "the program") {
    std::optional<Notification> ready = manager.Next(60s);
    ASSERT_TRUE(ready) << who << " said nothing";
    EXPECT_EQ(ready->text, "READY=1") << who << ": the first notification";
  }

  // Waits until n keep-alives have come; fails the test on anything else.
  void ExpectKeepAlives(ManagerSocket& manager, int n, const char* when) {
    for (int i = 0; i < n; ++i) {
      std::optional<Notification> got = manager.Next();
      ASSERT_TRUE(got) << when << ": keep-alive " << i << " missing";
      ASSERT_EQ(got->text, "WATCHDOG=1") << when;
    }
  }
};

// Heartbeats every second; the keep-alive every 250 ms or less (half of
// the watchdog's 500 ms). Health ends three intervals after the last
// acknowledgement; the heartbeat sender gives the connection up more than
// five intervals after it and then waits the second of the close: the
// program then sends no keep-alive for at least three seconds, whatever the
// load. Sent regardless of health, keep-alives would come every 250 ms.
TEST_F(NotifyTest, ReadyThenKeepAlivesOnlyWhileTheGatewayIsHealthyThenStopping) {
  if (ProgramIsWindows()) GTEST_SKIP() << "Windows has no notify protocol: see the next test";
  ManagerSocket manager(false);
  ASSERT_TRUE(manager.bound());
  Do(R"({"cmd":"set","heartbeat_interval":1000})");
  StartProgram(Config(), "", false, {{"NOTIFY_SOCKET", manager.name()}, {"WATCHDOG_USEC", "500000"}});

  ASSERT_NO_FATAL_FAILURE(ExpectReady(manager));
  ASSERT_NO_FATAL_FAILURE(ExpectKeepAlives(manager, 3, "acknowledged"));

  // The gateway goes silent: heartbeats are no longer acknowledged.
  Do(R"({"cmd":"set","ack":false})");
  std::optional<Notification> last = manager.Next();
  ASSERT_TRUE(last);
  std::chrono::system_clock::duration longest{0};
  // Until the program has given the silent connection up and come back: a
  // resume on a second connection.
  while (fake().All(Where({{"ev", "frame"}, {"conn", "2"}, {"op", "6"}})).empty()) {
    std::optional<Notification> next = manager.Next(60s);
    ASSERT_TRUE(next) << "no keep-alive after the silence";
    ASSERT_EQ(next->text, "WATCHDOG=1");
    longest = std::max(longest, next->at - last->at);
    last = next;
  }
  EXPECT_GE(longest, 2s) << "the keep-alive went on while no heartbeat was acknowledged";
  auto close = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"opcode", "close"}}));
  ASSERT_TRUE(close) << "the silent connection was not closed";
  EXPECT_EQ((*close)["hex"], "03f4");

  // Acknowledged again on the new connection: healthy, keep-alives go on.
  Do(R"({"cmd":"set","ack":true})");
  ASSERT_NO_FATAL_FAILURE(ExpectKeepAlives(manager, 3, "acknowledged again"));
  ExpectAnswered("610000000000000001");

  ASSERT_EQ(kill(program().pid(), SIGTERM), 0);
  auto status = program().WaitExit(20s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  std::vector<std::string> rest = manager.Drain();
  ASSERT_FALSE(rest.empty()) << "no STOPPING=1";
  EXPECT_EQ(rest.back(), "STOPPING=1");
  rest.pop_back();
  for (const std::string& n : rest) EXPECT_EQ(n, "WATCHDOG=1");
}

// A watchdog meant for another process ($WATCHDOG_PID) gets no keep-alive;
// the manager's abstract socket hears READY=1 and STOPPING=1, nothing else.
TEST_F(NotifyTest, AnAbstractSocketAndAWatchdogMeantForAnotherProcess) {
  if (ProgramIsWindows()) GTEST_SKIP() << "Windows has no notify protocol: see the next test";
  ManagerSocket manager(true);
  ASSERT_TRUE(manager.bound());
  Do(R"({"cmd":"set","heartbeat_interval":200})");
  StartProgram(Config(), "", false,
               {{"NOTIFY_SOCKET", manager.name()}, {"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}});
  ASSERT_NO_FATAL_FAILURE(ExpectReady(manager));
  // Ten heartbeats: two seconds, the time of twenty keep-alives that must
  // not come.
  size_t since = 0;
  for (int beat = 0; beat < 10; ++beat) {
    auto b = fake().WaitFor(Where({{"ev", "frame"}, {"conn", "1"}, {"op", "1"}}), since);
    ASSERT_TRUE(b) << "heartbeat " << beat << " missing";
    since = std::stoul((*b)["_i"]) + 1;
  }
  ExpectAnswered("620000000000000001");
  ASSERT_EQ(kill(program().pid(), SIGTERM), 0);
  auto status = program().WaitExit(20s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{"STOPPING=1"});
}

// Two processes of one bot, shards 0-1 and 2-3 of 4, started as systemd
// starts an ordered fleet: the second once the first has said READY=1.
// Discord's pace (one identify per 5 s on one bucket) holds across them,
// since a process says it is ready only once its last identify is 5 s old.
// (The fake's clock reads arrivals: 200 ms are left for the way.)
TEST_F(NotifyTest, AFleetStartedInOrderKeepsDiscordsPaceAcrossItsProcesses) {
  if (ProgramIsWindows()) GTEST_SKIP() << "Windows has no notify protocol";
  ManagerSocket first(false), second(false);
  ASSERT_TRUE(first.bound() && second.bound());
  Do(R"({"cmd":"set","max_concurrency":1})");
  StartProgram(Config(), "", false,
               {{"NOTIFY_SOCKET", first.name()}, {"REPLYBOT_SHARDS", "4"}, {"REPLYBOT_SHARD_RANGE", "0-1"}});
  ASSERT_NO_FATAL_FAILURE(ExpectReady(first, "the first process"));

  testsupport::ProgramOptions options = testsupport::BotOptions(Config(), fake().ProxyUrl(), ca().ca_file());
  options.env.insert(options.env.end(), {{"NOTIFY_SOCKET", second.name()},
                                         {"REPLYBOT_SHARDS", "4"},
                                         {"REPLYBOT_SHARD_RANGE", "2-3"}});
  testsupport::Program next(options);
  ASSERT_TRUE(next.started());
  ASSERT_NO_FATAL_FAILURE(ExpectReady(second, "the second process"));

  std::vector<testsupport::Event> ids = fake().All(Where({{"ev", "identify"}, {"refused", "false"}}));
  ASSERT_EQ(ids.size(), 4u);
  for (size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(ids[k]["shard"], std::to_string(k)) << "the shards identify in order";
    if (k == 0) continue;
    EXPECT_GE(testsupport::Num(ids[k], "gap_ms"), 4800) << "shard " << k << " identified too soon";
  }
  next.Kill();
}

// Windows has no notify protocol: replybot.exe ignores the variables, runs
// and answers as always, and sends nothing.
TEST_F(NotifyTest, WindowsSendsNothing) {
  if (!ProgramIsWindows()) GTEST_SKIP() << "the Windows program only";
  ManagerSocket manager(false);
  ASSERT_TRUE(manager.bound());
  StartProgram(Config(), "", false, {{"NOTIFY_SOCKET", manager.name()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE(WaitOnline());
  ExpectAnswered("630000000000000001");
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{});
  EXPECT_FALSE(program().WaitExit(0ms)) << "the program ended";
}

}  // namespace
