// Reading WebSocket messages over TLS on loopback, beside the bound: the
// same bytes read through the TLS stream without any framing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "websocket/conn.h"
#include "net/tls_stream.h"
#include "test_ca.h"
#include "websocket_server.h"

namespace {

using websocket::Conn;
using wstest::Frame;
using wstest::Peer;
using wstest::TestServer;

struct Tls {
  testsupport::TestCa ca;
  testsupport::TestCa::Leaf leaf;
  Tls() {
    setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    leaf = ca.Issue("bench", {"127.0.0.1"});
  }
};
Tls& TheTls() {
  static Tls tls;
  return tls;
}

// Enough frames of `size` bytes to make one large write for the server.
std::string Blob(uint8_t first_byte, size_t size) {
  std::string payload(size, 'x');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string frame = Frame(first_byte, payload);
  std::string blob;
  while (blob.size() < (1u << 20)) blob += frame;
  return blob;
}

// A TLS server that streams blob until the client leaves, after an upgrade
// when `upgrade` is set.
std::unique_ptr<TestServer> Streamer(const std::string& blob, bool upgrade) {
  return std::make_unique<TestServer>(
      [blob, upgrade](Peer& p) {
        if (upgrade) p.Upgrade();
        while (p.Send(blob)) {
        }
      },
      1, TheTls().leaf.cert_file, TheTls().leaf.key_file);
}

void ReadMessages(benchmark::State& state, uint8_t first_byte) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto server = Streamer(Blob(first_byte, size), true);
  websocket::DialSettings direct;
  direct.env = [](const char*) { return std::optional<std::string>(); };
  auto conn = Conn::Dial(server->Url(), {}, direct);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto m = (*conn)->ReadMessage();
    if (!m.ok() || m->data.size() != size) {
      state.SkipWithError("bad message");
      break;
    }
    benchmark::DoNotOptimize(m->data.data());
  }
  (*conn)->CloseNow();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ReadBinaryMessages(benchmark::State& state) { ReadMessages(state, 0x82); }
void BM_ReadTextMessages(benchmark::State& state) { ReadMessages(state, 0x81); }

// The bound: one iteration reads as many bytes as one framed message takes.
void BM_RawTlsRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string blob = Blob(0x82, size);
  const size_t per_message = Frame(0x82, std::string(size, 'x')).size();
  auto server = Streamer(blob, false);
  auto sock = platform::Socket::Connect("127.0.0.1", std::to_string(server->port()), std::nullopt);
  if (!sock.ok()) {
    state.SkipWithError(sock.error().text().c_str());
    return;
  }
  std::unique_ptr<platform::Socket> connected = std::move(*sock);
  auto stream = net::StartTls(connected, "127.0.0.1", std::nullopt);
  if (!stream.ok()) {
    state.SkipWithError(stream.error().text().c_str());
    return;
  }
  std::string buf(64 * 1024, '\0');
  size_t carry = 0;  // bytes of the next message already read
  for (auto _ : state) {
    size_t got = carry;
    while (got < per_message) {
      auto n = (*stream)->Read(buf.data(), buf.size(), std::nullopt);
      if (!n.ok() || *n == 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += *n;
    }
    carry = got - per_message;
    benchmark::DoNotOptimize(buf.data());
  }
  (*stream)->CloseNow();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ReadBinaryMessages)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawTlsRead)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ReadTextMessages)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RawTlsRead)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
