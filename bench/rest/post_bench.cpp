// PostMessage against the tests' own TLS servers on 127.0.0.1:
//   - one round trip, with the connection kept and reused between
//     iterations (the handshake happens once, before timing), with the
//     median and 99th percentile of the single posts;
//   - a burst of posts into as many channels, handed to the client at once
//     as the bot hands its replies over, over HTTP/2 (h2_server.py, 100
//     streams per connection as ordinary servers allow) and over HTTP/1.1
//     (HttpsServer): the time until the last reply has arrived and
//     the connections the server saw. "cold" starts each burst with a new
//     client, so connections are set up inside the burst; "warm" first posts
//     once, outside the timing, so the burst finds a connection open.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "discord/rest/rest_client.h"
#include "http/https_transport.h"
#include "h2_server.h"
#include "https_server.h"
#include "test_ca.h"

namespace {

using namespace discord::rest;

constexpr const char* kCreated = R"({"id":"1","channel_id":"42","content":"you can contact +910000000000"})";

resttest::ServerResponse Created(const resttest::ServerRequest&) {
  return resttest::ServerResponse{200, "OK", {}, kCreated};
}

// A client of origin that trusts the CA, with a transport of its own.
std::unique_ptr<RestClient> NewClient(const testsupport::TestCa& ca, const std::string& origin) {
  http::HttpsOptions options;
  const std::string ca_file = ca.ca_file();
  options.env = [ca_file](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "SSL_CERT_FILE") return ca_file;
    return std::nullopt;
  };
  RestSettings settings;
  settings.api_origin = origin;
  return std::make_unique<RestClient>("Bot t", [] { return 0; }, nullptr, settings,
                                      std::shared_ptr<http::Transport>(http::NewHttpsTransport(options)));
}

void BM_PostMessageRoundTrip(benchmark::State& state) {
  testsupport::TestCa ca;
  auto leaf = ca.Issue("server", {"127.0.0.1"});
  resttest::HttpsServer server(leaf.cert_file, leaf.key_file, Created);
  auto client = NewClient(ca, server.Origin());
  if (!client->PostMessage("42", "warm-up").ok()) {
    state.SkipWithError("warm-up post failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto m = client->PostMessage("42", "you can contact +910000000000");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!m.ok()) {
      state.SkipWithError(m.error().text().c_str());
      break;
    }
  }
  if (us.empty()) return;
  // The mean hides how a loaded machine's scheduling spreads the times.
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_PostMessageRoundTrip)->Unit(benchmark::kMicrosecond);

// Posts into channels 1..posts at once, as the bot posts: each handed to
// the client, which waits for none of them on a thread; the time from the
// first hand-over until the last has its reply. Returns the failures
// through failed.
std::chrono::duration<double> Burst(RestClient& client, int posts, std::atomic<int>& failed) {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;  // guarded by mu
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= posts; ++i) {
    client.PostMessageAsync(std::to_string(i), "you can contact +910000000000",
                            [&](const base::Result<discord::MessageEvent>& m) {
                              if (!m.ok()) ++failed;
                              std::lock_guard<std::mutex> lock(mu);
                              ++ended;
                              cv.notify_all();
                            });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ended == posts; });
  return std::chrono::steady_clock::now() - start;
}

// CPU time of this process (client, and an HttpsServer's threads), seconds.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// range(0): posts in the burst; range(1): 1 for warm, 0 for cold. Counters
// per burst: the connections the server saw, the CPU milliseconds of this
// process and (for the h2 script) of the server.
void RunBursts(benchmark::State& state, const std::string& origin, const std::function<int()>& connections,
               const testsupport::TestCa& ca, const std::function<double()>& server_cpu = nullptr) {
  const int posts = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  std::atomic<int> failed{0};
  int seen = 0;
  double cpu = 0, peer_cpu = 0;
  for (auto _ : state) {
    // Timed by hand: only the burst counts.
    auto client = NewClient(ca, origin);
    if (warm && !client->PostMessage("0", "warm-up").ok()) ++failed;
    const int before = connections();
    const double cpu_before = ProcessCpuSeconds();
    const double peer_before = server_cpu ? server_cpu() : 0;
    state.SetIterationTime(Burst(*client, posts, failed).count());
    cpu += ProcessCpuSeconds() - cpu_before;
    if (server_cpu) peer_cpu += server_cpu() - peer_before;
    seen += connections() - before;
  }
  if (failed > 0) state.SkipWithError((std::to_string(failed.load()) + " posts failed").c_str());
  state.counters["connections"] = benchmark::Counter(seen, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  if (server_cpu) state.counters["server_cpu_ms"] = benchmark::Counter(peer_cpu * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_BurstHttp2(benchmark::State& state) {
  if (!resttest::H2ServerAvailable()) {
    state.SkipWithError("needs /usr/bin/python3 with python3-h2");
    return;
  }
  testsupport::TestCa ca;
  auto leaf = ca.Issue("server", {"127.0.0.1"});
  resttest::H2Server server(leaf.cert_file, leaf.key_file, resttest::ServerResponse{200, "OK", {}, kCreated});
  if (!server.started()) {
    state.SkipWithError("h2_server.py did not start");
    return;
  }
  RunBursts(state, server.Origin(), [&] { return server.connections(); }, ca, [&] { return server.CpuSeconds(); });
}

void BM_BurstHttp11(benchmark::State& state) {
  testsupport::TestCa ca;
  auto leaf = ca.Issue("server", {"127.0.0.1"});
  resttest::HttpsServer server(leaf.cert_file, leaf.key_file, Created);
  RunBursts(state, server.Origin(), [&] { return server.connections(); }, ca);
}

BENCHMARK(BM_BurstHttp2)->ArgsProduct({{200, 1000}, {0, 1}})->ArgNames({"posts", "warm"})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BurstHttp11)->ArgsProduct({{200, 1000}, {0, 1}})->ArgNames({"posts", "warm"})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
