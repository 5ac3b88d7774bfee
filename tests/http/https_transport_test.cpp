// The HTTPS client against HTTP/2 servers that misbehave as production ones
// do: a GOAWAY whose refused streams are reset, a request that is never
// answered, a connection that stalls or is reset after taking a POST, a
// stream limit lowered mid-connection, a PING answered late. Each row
// checks what the server received: every request exactly once, or, for one
// that failed, at most once.
#include "http/https_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ca_suite.h"
#include "eventually.h"
#include "h2_server.h"
#include "test_ca.h"
#include "test_os.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using resttest::H2Behaviour;
using resttest::H2Server;
using resttest::ServerRequest;
using resttest::ServerResponse;

// Requests started together, their outcomes gathered as they end.
class Batch {
 public:
  // Starts a POST to origin + path for each path.
  void Start(Transport& t, const std::string& origin, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++started_;
      }
      Request req{"POST", origin + path, {{"Content-Type", "application/json"}}, std::string_view("{}")};
      t.Start(req, nullptr, [this, path](base::Result<Response> r) {
        std::lock_guard<std::mutex> lock(mu_);
        outcomes_[path] = r.ok() ? "ok " + std::to_string(r->head.status) : r.error().text();
        cv_.notify_all();
      });
    }
  }
  // Waits (up to 60 s) until every request started has ended.
  std::map<std::string, std::string> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return outcomes_.size() == started_; });
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t started_ = 0;
  std::map<std::string, std::string> outcomes_;  // by path
};

std::vector<std::string> Paths(int from, int to) {
  std::vector<std::string> paths;
  for (int i = from; i < to; ++i) paths.push_back("p/" + std::to_string(i));
  return paths;
}

// How often each path reached the server.
std::map<std::string, int> Arrivals(H2Server& server) {
  std::map<std::string, int> n;
  for (const ServerRequest& r : server.requests()) {
    const std::string line = r.Line();  // "POST /p/7 HTTP/2"
    n[line.substr(line.find(" /") + 2, line.rfind(' ') - line.find(" /") - 2)]++;
  }
  return n;
}

class HttpsTransportTest : public testsupport::CaSuite {
 protected:
  void SetUp() override {
    if (!resttest::H2ServerAvailable()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-h2";
  }

  void Serve(H2Behaviour b) {
    server_ = std::make_unique<H2Server>(leaf_->cert_file, leaf_->key_file,
                                         ServerResponse{200, "OK", {{"content-type", "application/json"}}, "{}"}, b);
    ASSERT_TRUE(server_->started());
  }
  std::unique_ptr<Transport> Client(HttpsOptions o = {}) {
    o.env = ca_->TrustOnlyEnv();
    return NewHttpsTransport(o);
  }

  std::unique_ptr<H2Server> server_;
};

// Every request succeeded, and reached the server exactly once.
void ExpectEachOnce(const std::map<std::string, std::string>& outcomes, H2Server& server, size_t count) {
  ASSERT_EQ(outcomes.size(), count);
  std::map<std::string, int> arrivals = Arrivals(server);
  int failed = 0, twice = 0, never = 0;
  for (const auto& [path, outcome] : outcomes) {
    if (outcome != "ok 200") {
      if (++failed <= 3) ADD_FAILURE() << path << ": " << outcome;
    }
    never += arrivals[path] == 0;
    twice += arrivals[path] > 1;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(never, 0) << "requests that never reached the server";
  EXPECT_EQ(twice, 0) << "requests that reached the server more than once";
}

TEST_F(HttpsTransportTest, GoawayWithTheStreamsAboveItRefused) {
  H2Behaviour b;
  b.goaway_refuse_after = 120;
  b.answer_delay_lo = 1ms;
  b.answer_delay_hi = 5ms;
  Serve(b);
  auto t = Client();
  Batch batch;
  batch.Start(*t, server_->Origin(), Paths(0, 300));
  ExpectEachOnce(batch.Wait(), *server_, 300);
  EXPECT_GT(server_->refused(), 0) << "the server refused nothing: the row tests nothing";
}

TEST_F(HttpsTransportTest, StreamLimitLoweredMidConnection) {
  H2Behaviour b;
  b.lower_streams_after = 10;
  b.lower_streams_to = 3;
  b.answer_delay_lo = 1ms;
  b.answer_delay_hi = 5ms;
  Serve(b);
  auto t = Client();
  Batch batch;
  batch.Start(*t, server_->Origin(), Paths(0, 200));
  ExpectEachOnce(batch.Wait(), *server_, 200);
}

TEST_F(HttpsTransportTest, AFirstRequestNeverAnsweredHoldsUpNothingElse) {
  // After the first connection's GOAWAY, the first request on the next one
  // is taken and never answered; replies made after it still go out.
  H2Behaviour b;
  b.goaway_after = 3;
  b.silent_first_on_conn = 2;
  Serve(b);
  HttpsOptions o;
  o.request_timeout = 3s;
  auto t = Client(o);
  Batch first;
  first.Start(*t, server_->Origin(), Paths(0, 3));
  ASSERT_EQ(first.Wait().size(), 3u);
  EXPECT_EQ(t->StalledFor(), std::chrono::steady_clock::duration::zero()) << "nothing is under way";
  Batch hung, later;
  hung.Start(*t, server_->Origin(), {"hung"});
  std::this_thread::sleep_for(200ms);
  // Only the hung request is under way, and none has ended since it began.
  EXPECT_GE(t->StalledFor(), 150ms);
  later.Start(*t, server_->Origin(), Paths(10, 15));
  std::map<std::string, std::string> later_outcomes = later.Wait();
  for (const auto& [path, outcome] : later_outcomes) EXPECT_EQ(outcome, "ok 200") << path;
  // Those that ended count as progress, while the hung one is still under way.
  EXPECT_LT(t->StalledFor(), 2s);
  std::map<std::string, std::string> hung_outcome = hung.Wait();
  EXPECT_NE(hung_outcome["hung"].find("Client.Timeout exceeded while awaiting headers"), std::string::npos)
      << hung_outcome["hung"];
  std::map<std::string, int> arrivals = Arrivals(*server_);
  EXPECT_EQ(arrivals["hung"], 1);
  for (const std::string& p : Paths(10, 15)) EXPECT_EQ(arrivals[p], 1) << p;
}

TEST_F(HttpsTransportTest, AStalledConnectionIsFoundByPingAndLeft) {
  // The first connection takes its requests and then says nothing at all,
  // PING answers included. The requests it took fail (the server has them);
  // those made while it is in doubt go out on a new connection.
  H2Behaviour b;
  b.silent_conn = 1;
  Serve(b);
  HttpsOptions o;
  o.ping_after = 300ms;
  o.ping_timeout = 500ms;
  auto t = Client(o);
  Batch taken;
  taken.Start(*t, server_->Origin(), Paths(0, 3));
  // The PING is out, unanswered: from now on the connection is in doubt.
  // (Waited for, not slept for: a loaded machine may send it late.)
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->pings() >= 1; }));
  Batch later;
  later.Start(*t, server_->Origin(), Paths(10, 13));
  std::map<std::string, std::string> taken_outcomes = taken.Wait();
  for (const auto& [path, outcome] : taken_outcomes) {
    EXPECT_NE(outcome.find("http2: no answer to a PING within 500ms"), std::string::npos) << path << ": " << outcome;
  }
  for (const auto& [path, outcome] : later.Wait()) EXPECT_EQ(outcome, "ok 200") << path;
  std::map<std::string, int> arrivals = Arrivals(*server_);
  for (const std::string& p : Paths(0, 3)) EXPECT_EQ(arrivals[p], 1) << p;
  for (const std::string& p : Paths(10, 13)) EXPECT_EQ(arrivals[p], 1) << p;
  EXPECT_GE(server_->pings(), 1);
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(HttpsTransportTest, AConnectionResetAfterThePostWasTakenIsNotSentAgain) {
  H2Behaviour b;
  b.reset_after = 1;
  Serve(b);
  auto t = Client();
  Batch first;
  first.Start(*t, server_->Origin(), {"taken"});
  std::map<std::string, std::string> outcome = first.Wait();
  EXPECT_NE(outcome["taken"], "ok 200");
  Batch later;
  later.Start(*t, server_->Origin(), Paths(0, 5));
  for (const auto& [path, o] : later.Wait()) EXPECT_EQ(o, "ok 200") << path;
  std::map<std::string, int> arrivals = Arrivals(*server_);
  EXPECT_EQ(arrivals["taken"], 1);
  EXPECT_EQ(server_->resets(), 1);
}

TEST_F(HttpsTransportTest, APingAnsweredLateKeepsTheConnection) {
  H2Behaviour b;
  b.ping_delay = 300ms;
  b.answer_delay_lo = 800ms;
  b.answer_delay_hi = 900ms;
  Serve(b);
  HttpsOptions o;
  o.ping_after = 200ms;
  o.ping_timeout = 3s;
  auto t = Client(o);
  Batch batch;
  batch.Start(*t, server_->Origin(), Paths(0, 20));
  ExpectEachOnce(batch.Wait(), *server_, 20);
  EXPECT_GE(server_->pings(), 1);
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(HttpsTransportTest, RequestsWaitingForAConnectionThatIsRefusedFailWithItsReason) {
  const testsupport::RefusingPort nobody_there;
  const std::string origin = "https://127.0.0.1:" + std::to_string(nobody_there.port()) + "/";
  auto t = Client();
  Batch batch;
  batch.Start(*t, origin, Paths(0, 20));
  for (const auto& [path, outcome] : batch.Wait()) {
    EXPECT_EQ(outcome.rfind("Post \"" + origin + path + "\": dial tcp 127.0.0.1:" +
                                std::to_string(nobody_there.port()) + ": ",
                            0),
              0u)
        << outcome;
  }
}

}  // namespace
}  // namespace http
