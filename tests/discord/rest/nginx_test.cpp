// The REST client through a production HTTP/2 server: Debian's nginx with
// its own defaults (128 streams, a GOAWAY after 1,000 requests on a
// connection) in front of a backend of the test's own. Every reply must
// reach the backend exactly once, and every post must succeed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ca_suite.h"
#include "discord/rest/rest_client.h"
#include "http/https_transport.h"
#include "https_server.h"
#include "nginx_front.h"
#include "rest_fakes.h"
#include "test_ca.h"

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;
using resttest::HttpsServer;
using resttest::NginxFront;
using resttest::ServerRequest;
using resttest::ServerResponse;

const std::string kHot = "600000000000000001";

class NginxTest : public testsupport::CaSuite {
 protected:
  void SetUp() override {
    if (!resttest::NginxAvailable()) GTEST_SKIP() << "needs Debian's nginx (nginx-light) with HTTP/2";
    // The backend answers each post with its message; the hot channel's
    // answers say its bucket is empty for 2 ms, so its posts go one at a
    // time, each after the last one's answer.
    backend_ = std::make_unique<HttpsServer>(resttest::kPlainHttp, [](const ServerRequest& r) {
      ServerResponse resp{200, "OK", {{"Content-Type", "application/json"}}, R"({"id":"1","content":"x"})"};
      if (r.Line().find("/channels/" + kHot + "/") != std::string::npos) {
        resp.headers.push_back({"X-RateLimit-Remaining", "0"});
        resp.headers.push_back({"X-RateLimit-Reset-After", "0.002"});
      }
      return resp;
    });
    front_ = std::make_unique<NginxFront>(leaf_->cert_file, leaf_->key_file, backend_->port());
    ASSERT_TRUE(front_->started()) << front_->ErrorLog();
    http::HttpsOptions o;
    o.env = ca_->TrustOnlyEnv();
    // The rows check that every post arrives once, not how fast.
    o.request_timeout = 120s;
    RestSettings s;
    s.api_origin = front_->Origin();
    client_ = std::make_unique<RestClient>("Bot t0ken", [] { return 0; }, nullptr, s,
                                           std::shared_ptr<http::Transport>(http::NewHttpsTransport(o)), &clock_);
  }

  // Posts content "m<i>" for each i into channel(i), all at once, and waits
  // for every outcome; returns the failures' texts, each different one once.
  std::map<std::string, int> PostAll(int count, const std::function<std::string(int)>& channel) {
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0;
    std::map<std::string, int> failures;
    for (int i = 0; i < count; ++i) {
      client_->PostMessageAsync(channel(i), "m" + std::to_string(i), [&](base::Result<discord::MessageEvent> m) {
        std::lock_guard<std::mutex> lock(mu);
        if (!m.ok()) ++failures[m.error().text()];
        ++ended;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 300s, [&] { return ended == count; })) << ended << " of " << count << " ended";
    return failures;
  }

  // Every message m0..m<count-1> reached the backend exactly once.
  void ExpectEachOnce(int count) {
    std::map<std::string, int> seen;
    for (const ServerRequest& r : backend_->requests()) {
      const size_t at = r.body.find("\"content\":\"m");
      if (at == std::string::npos) continue;
      const size_t from = at + 11;
      ++seen[r.body.substr(from, r.body.find('"', from) - from)];
    }
    int never = 0, twice = 0;
    for (int i = 0; i < count; ++i) {
      const int n = seen["m" + std::to_string(i)];
      never += n == 0;
      twice += n > 1;
    }
    EXPECT_EQ(never, 0) << "messages that never reached the backend";
    EXPECT_EQ(twice, 0) << "messages that reached the backend more than once";
  }

  resttest::FakeClock clock_{Instant(std::chrono::seconds(1704164645))};
  std::unique_ptr<HttpsServer> backend_;
  std::unique_ptr<NginxFront> front_;
  std::unique_ptr<RestClient> client_;
};

std::string Failures(const std::map<std::string, int>& failures) {
  std::string out;
  for (const auto& [text, n] : failures) out += "\n  " + std::to_string(n) + " x " + text;
  return out;
}

TEST_F(NginxTest, BurstIntoDistinctChannels) {
  constexpr int kPosts = 3000;
  auto failures = PostAll(kPosts, [](int i) { return std::to_string(700000000000000000LL + i); });
  EXPECT_TRUE(failures.empty()) << Failures(failures);
  ExpectEachOnce(kPosts);
}

TEST_F(NginxTest, FloodHalfIntoARateLimitedChannel) {
  constexpr int kPosts = 20000;
  auto failures = PostAll(kPosts, [](int i) {
    return i % 2 == 0 ? kHot : std::to_string(700000000000000000LL + i % 500);
  });
  EXPECT_TRUE(failures.empty()) << Failures(failures);
  ExpectEachOnce(kPosts);
}

}  // namespace
