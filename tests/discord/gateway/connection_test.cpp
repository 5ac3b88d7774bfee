// How a connection's threads report its loss to the supervisor: the first
// report counts and says why, every other one is quiet, and a stop wakes a
// supervisor that waits for a loss.
#include "discord/gateway/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory_stream.h"

namespace discord::gateway {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Connection> NewConnection() {
  testsupport::MemoryStreamPair pair = testsupport::MakeMemoryStreamPair();
  return std::make_unique<Connection>(websocket::Conn::FromStream(std::move(pair.client)));
}

TEST(ConnectionTest, OnlyTheFirstReportCountsAndNoneAfterTheSupervisorGaveUp) {
  struct Report {
    int code;
    bool counts;
  };
  struct Case {
    const char* name;
    bool given_up_first;
    std::vector<Report> reports;
  } cases[] = {
      {"one report", false, {{1012, true}}},
      // The reader's failed read and the sender's failed beat for one loss.
      {"two threads find the same loss", false, {{1000, true}, {1012, false}}},
      // The supervisor closed the connection: the reads and writes that
      // fail on it are no news.
      {"after the supervisor gave it up", true, {{1012, false}, {1000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Connection> conn = NewConnection();
    if (c.given_up_first) conn->GiveUp();
    std::vector<int> announced;
    for (const Report& r : c.reports) {
      EXPECT_EQ(conn->ReportLoss(Loss{r.code}, [&] { announced.push_back(r.code); }), r.counts) << r.code;
    }
    std::vector<int> want;
    for (const Report& r : c.reports) {
      if (r.counts) want.push_back(r.code);
    }
    EXPECT_EQ(announced, want);
    EXPECT_TRUE(conn->Ending());
    if (!want.empty()) {
      timeutil::StopSignal no_stop;
      std::optional<Loss> loss = conn->WaitForLoss(no_stop);
      ASSERT_TRUE(loss.has_value());
      EXPECT_EQ(loss->close_code, want[0]);
    }
  }
}

// Many threads report at once (a failed read, a failed beat, op 7 ...):
// exactly one report counts. The thread-sanitizer build checks the rest.
TEST(ConnectionTest, ReportsRacingEachOtherMakeOneLoss) {
  for (int round = 0; round < 50; ++round) {
    std::unique_ptr<Connection> conn = NewConnection();
    std::atomic<int> counted{0}, announced{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
      reporters.emplace_back([&, t] {
        if (conn->ReportLoss(Loss{1000 + t}, [&] { ++announced; })) ++counted;
      });
    }
    for (std::thread& t : reporters) t.join();
    ASSERT_EQ(counted.load(), 1) << "round " << round;
    ASSERT_EQ(announced.load(), 1) << "round " << round;
  }
}

TEST(ConnectionTest, AStopWakesASupervisorWaitingForALoss) {
  std::unique_ptr<Connection> conn = NewConnection();
  timeutil::StopSignal stop;
  std::future<std::optional<Loss>> waiting =
      std::async(std::launch::async, [&] { return conn->WaitForLoss(stop); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "returned with nothing to report";
  stop.Set();
  conn->Wake();
  if (waiting.wait_for(20s) != std::future_status::ready) {
    (void)conn->ReportLoss(Loss{1000}, nullptr);  // let it go, so that the test can end
    FAIL() << "the stop did not wake the waiting supervisor";
  }
  EXPECT_FALSE(waiting.get().has_value()) << "a stop is no loss";
}

}  // namespace
}  // namespace discord::gateway
