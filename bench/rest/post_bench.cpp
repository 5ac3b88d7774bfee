// One PostMessage round trip to a local TLS server, with the connection kept
// and reused between iterations (the handshake happens once, before timing).
#include <benchmark/benchmark.h>

#include "discord/rest/rest_client.h"
#include "https_server.h"
#include "test_ca.h"

namespace {

using namespace discord::rest;

void BM_PostMessageRoundTrip(benchmark::State& state) {
  testsupport::TestCa ca;
  auto leaf = ca.Issue("server", {"127.0.0.1"});
  resttest::HttpsServer server(leaf.cert_file, leaf.key_file, [](const resttest::ServerRequest&) {
    return resttest::ServerResponse{200, "OK", {}, R"({"id":"1","channel_id":"42","content":"you can contact +910000000000"})"};
  });
  CurlOptions options;
  const std::string ca_file = ca.ca_file();
  options.env = [ca_file](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "SSL_CERT_FILE") return ca_file;
    return std::nullopt;
  };
  RestSettings settings;
  settings.api_origin = server.Origin();
  RestClient client("Bot t", [] { return 0; }, nullptr, settings,
                    std::shared_ptr<HttpTransport>(NewCurlTransport(options)));
  if (!client.PostMessage("42", "warm-up").ok()) {
    state.SkipWithError("warm-up post failed");
    return;
  }
  for (auto _ : state) {
    auto m = client.PostMessage("42", "you can contact +910000000000");
    if (!m.ok()) {
      state.SkipWithError(m.error().text().c_str());
      break;
    }
  }
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_PostMessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
