// Bursts of posts into distinct channels, each from a thread of its own,
// against servers that behave as production ones do: every post must reach
// the server exactly once, and every one must succeed. A post that never
// left the client may be sent again by the transport; one that may have
// reached the server never is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discord/rest/rest_client.h"
#include "http/https_transport.h"
#ifndef _WIN32
#include "h2_server.h"
#endif
#include "ca_suite.h"
#include "https_server.h"
#include "one_way_gate.h"
#include "rest_fakes.h"
#include "row_name.h"
#include "test_ca.h"
#include "test_os.h"

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;
using resttest::ServerRequest;
using resttest::ServerResponse;

constexpr char kCreated[] = R"({"id":"7","channel_id":"42","content":"hello"})";

struct Outcome {
  int ok = 0;
  std::vector<std::string> errors;
  // The errors, each different one once.
  std::string Errors() const {
    std::set<std::string> distinct(errors.begin(), errors.end());
    std::string out;
    for (const std::string& e : distinct) out += "\n  " + e;
    return out;
  }
};

// Posts once into each of channels 1..count, all let go at once.
Outcome Burst(RestClient& client, int count) {
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> errors;
  testsupport::OneWayGate go;
  std::vector<std::thread> posters;
  posters.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    posters.emplace_back([&, i] {
      go.Wait();
      auto m = client.PostMessage(std::to_string(i), "x");
      if (m.ok()) {
        ++ok;
      } else {
        std::lock_guard<std::mutex> lock(mu);
        errors.push_back(m.error().text());
      }
    });
  }
  go.Open();
  for (std::thread& t : posters) t.join();
  return {ok.load(), errors};
}

// How often each channel's path reached the server (channel 0's post
// warms the client up and is not counted).
std::map<std::string, int> PathCounts(const std::vector<ServerRequest>& requests) {
  std::map<std::string, int> counts;
  for (const ServerRequest& r : requests) {
    if (r.Line().find("/channels/0/") == std::string::npos) ++counts[r.Line()];
  }
  return counts;
}

// Every channel 1..count was posted into exactly once.
void ExpectEachOnce(const std::vector<ServerRequest>& requests, int count, const std::string& version) {
  std::map<std::string, int> counts = PathCounts(requests);
  EXPECT_EQ(counts.size(), static_cast<size_t>(count));
  int twice = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string line = "POST /api/v9/channels/" + std::to_string(i) + "/messages " + version;
    auto it = counts.find(line);
    if (it == counts.end()) {
      ADD_FAILURE() << "never reached the server: " << line;
    } else if (it->second != 1) {
      ++twice;
    }
  }
  EXPECT_EQ(twice, 0) << "channels posted into more than once";
}

class BurstTest : public testsupport::CaSuite {
 protected:
  RestClient& Client(const std::string& origin, http::HttpsOptions options = {}) {
    options.env = ca_->TrustOnlyEnv();
    RestSettings s;
    s.api_origin = origin;
    client_ = std::make_unique<RestClient>("Bot t0ken", [] { return 0; }, nullptr, s,
                                           std::shared_ptr<http::Transport>(http::NewHttpsTransport(options)), &clock_);
    return *client_;
  }

  // Limits for the bursts, which check that every post arrives once, not
  // how fast: under Wine on a busy machine, with the test's own server in
  // the same process, one handshake of sixteen started together has taken
  // more than the usual 10 s. A post that stays stuck still ends, and fails.
  static http::HttpsOptions Patient() {
    http::HttpsOptions o;
    o.request_timeout = 120s;
    o.tls_handshake_timeout = 120s;
    return o;
  }

  resttest::FakeClock clock_{Instant(std::chrono::seconds(1704164645))};
  std::unique_ptr<RestClient> client_;
};

// Every wait ends: requests queued behind a connection that never finishes
// its handshake, and the one setting it up, all end with their time-out.
TEST_F(BurstTest, RequestsWaitingForAConnectionThatNeverComesUpEndInTime) {
  int port = 0;
  const int fd = testsupport::ListenLoopback(&port);  // accepts, never speaks TLS
  http::HttpsOptions o;
  o.request_timeout = 1500ms;
  o.tls_handshake_timeout = 60s;  // the request's own limit ends it first
  RestClient& c = Client("https://127.0.0.1:" + std::to_string(port) + "/", o);
  Outcome out = Burst(c, 20);
  testsupport::CloseSocket(fd);
  EXPECT_EQ(out.ok, 0);
  ASSERT_EQ(out.errors.size(), 20u);
  for (const std::string& e : out.errors) {
    EXPECT_NE(e.find("(Client.Timeout exceeded while awaiting headers)"), std::string::npos) << e;
  }
}

// HTTP/1.1: a connection per post in flight; a server that keeps its
// connections, and one that drops each after its answer without saying so.
struct Http1Row {
  const char* what;
  int posts;
  bool drop_after;
  // Under Wine the test's own server, in the same process, takes tens of
  // seconds for a few hundred handshakes: the heavy rows are Linux's.
  bool heavy = false;
};
void PrintTo(const Http1Row& row, std::ostream* os) { *os << row.what; }

class Http1BurstTest : public BurstTest, public testing::WithParamInterface<Http1Row> {};

TEST_P(Http1BurstTest, EveryPostReachesTheServerOnce) {
  const Http1Row& row = GetParam();
#ifdef _WIN32
  if (row.heavy) GTEST_SKIP() << "too heavy for the test's own server under Wine";
#endif
  resttest::HttpsServer server(leaf_->cert_file, leaf_->key_file, [&row](const ServerRequest&) {
    ServerResponse r{200, "OK", {{"Content-Type", "application/json"}}, kCreated};
    r.drop_after = row.drop_after;
    return r;
  });
  RestClient& c = Client(server.Origin(), Patient());
  Outcome out = Burst(c, row.posts);
  EXPECT_EQ(out.ok, row.posts) << out.Errors();
  ExpectEachOnce(server.requests(), row.posts, "HTTP/1.1");
  // And again, over whatever the first burst left behind.
  Outcome again = Burst(c, row.posts);
  EXPECT_EQ(again.ok, row.posts) << again.Errors();
}

const Http1Row kHttp1Rows[] = {
    {"burst of 200", 200, false},
    {"burst of 1000", 1000, false, true},
    {"connections dropped after each answer", 200, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Http1BurstTest, testing::ValuesIn(kHttp1Rows), testsupport::RowName());

// HTTP/2 rows need the Python server, which a Windows test program under
// Wine cannot start; the client is the same code there.
#ifndef _WIN32
struct Http2Row {
  const char* what;
  int posts;
  resttest::H2Behaviour server;
  int max_connections;  // 0: not checked
  // The program's first request, the gateway lookup, has been answered
  // before any reply goes out: the burst meets a connection already open.
  bool warm = true;
  // The burst waits until the server has ended the connection that first
  // request left idle.
  bool after_idle_end = false;
};
void PrintTo(const Http2Row& row, std::ostream* os) { *os << row.what; }

class Http2BurstTest : public BurstTest, public testing::WithParamInterface<Http2Row> {
 protected:
  void SetUp() override {
    if (!resttest::H2ServerAvailable()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-h2";
  }
};

TEST_P(Http2BurstTest, EveryPostReachesTheServerOnce) {
  const Http2Row& row = GetParam();
  resttest::H2Server server(leaf_->cert_file, leaf_->key_file,
                            ServerResponse{200, "OK", {{"content-type", "application/json"}}, kCreated}, row.server);
  ASSERT_TRUE(server.started());
  RestClient& c = Client(server.Origin(), Patient());
  if (row.warm) {
    ASSERT_TRUE(c.PostMessage("0", "x").ok());
  }
  if (row.after_idle_end) {
    ASSERT_TRUE(server.WaitForIdleEnd(20s)) << "the server kept its idle connection";
  }
  Outcome out = Burst(c, row.posts);
  EXPECT_EQ(out.ok, row.posts) << out.Errors();
  ExpectEachOnce(server.requests(), row.posts, "HTTP/2");
  if (row.max_connections > 0) {
    EXPECT_LE(server.connections(), row.max_connections);
  }
}

resttest::H2Behaviour Streams(int n) {
  resttest::H2Behaviour b;
  b.max_streams = n;
  return b;
}

resttest::H2Behaviour Answering(int n, std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
  resttest::H2Behaviour b = Streams(n);
  b.answer_delay_lo = lo;
  b.answer_delay_hi = hi;
  return b;
}

resttest::H2Behaviour GoawayAfter(int n) {
  resttest::H2Behaviour b = Answering(100, 1ms, 5ms);
  b.goaway_after = n;
  return b;
}

resttest::H2Behaviour ShuttingIdle() {
  resttest::H2Behaviour b = Answering(100, 0ms, 2ms);
  b.shut_idle = 50ms;
  return b;
}

resttest::H2Behaviour DroppingIdle() {
  resttest::H2Behaviour b = Answering(100, 0ms, 2ms);
  b.drop_idle = 50ms;
  return b;
}

resttest::H2Behaviour SettingsLate() {
  resttest::H2Behaviour b = Streams(100);
  b.settings_delay = 300ms;
  return b;
}

const Http2Row kHttp2Rows[] = {
    {"100 streams, answered at once", 200, Streams(100), 2},
    {"100 streams, answered after a few ms out of order", 200, Answering(100, 1ms, 8ms), 2},
    {"burst of 1000 over 100 streams", 1000, Answering(100, 1ms, 8ms), 0},
    {"256 streams", 200, Streams(256), 1},
    {"one stream at a time", 200, Answering(1, 0ms, 2ms), 0},
    {"goaway in the middle of the burst", 200, GoawayAfter(120), 0},
    // The burst comes after the server has closed the connection it left.
    {"connection shut while idle", 200, ShuttingIdle(), 0, true, true},
    {"idle connection dropped without a word", 200, DroppingIdle(), 0, true, true},
    {"settings arriving late", 200, SettingsLate(), 2, false},
    {"a cold start", 200, Streams(100), 2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Http2BurstTest, testing::ValuesIn(kHttp2Rows), testsupport::RowName());
#endif  // _WIN32

}  // namespace
