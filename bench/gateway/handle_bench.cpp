// Events per second through HandleGatewayMessage, with no connection: a
// MESSAGE_CREATE of about 1.5 KB as a text message and as a zlib binary
// message (delivered on the calling thread to one trivial handler), and a
// heartbeat ACK {"op":11}. Two more cases show the price of delivery with
// SyncDelivery off: the default, where parked handler threads are reused,
// and a new thread for every handler call (idle time zero, as the client
// did before it kept its threads). They measure the CPU time of the whole
// process, handler threads included, beside the real time.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "discord/client.h"
#include "discord/gateway/gateway.h"

namespace {

// A guild message as Discord sends it to a bot: author, member, a mention,
// an embed and the usual flags. About 1.5 KB.
const std::string& MessageCreate() {
  static const std::string text =
      R"({"t":"MESSAGE_CREATE","s":42,"op":0,"d":{"type":0,"tts":false,"timestamp":"2024-05-01T12:00:00.000000+00:00",)"
      R"("referenced_message":null,"pinned":false,"nonce":"1235153484361637888",)"
      R"("mentions":[{"username":"replybot","public_flags":0,"member":{"roles":[],"premium_since":null,)"
      R"("pending":false,"nick":null,"mute":false,"joined_at":"2023-01-10T09:30:00.000000+00:00",)"
      R"("flags":0,"deaf":false,"communication_disabled_until":null,"avatar":null},"id":"100000000000000001",)"
      R"("global_name":null,"discriminator":"0000","bot":true,"avatar_decoration_data":null,"avatar":null}],)"
      R"("mention_roles":[],"mention_everyone":false,)"
      R"("member":{"roles":["300000000000000010","300000000000000011"],"premium_since":null,"pending":false,)"
      R"("nick":"Asha","mute":false,"joined_at":"2022-11-02T17:45:12.123000+00:00","flags":0,"deaf":false,)"
      R"("communication_disabled_until":null,"avatar":null},"id":"1235153486001831936","flags":0,)"
      R"("embeds":[{"type":"link","url":"https://example.com/notes/week-18","title":"Week 18 notes",)"
      R"("description":"What we agreed on for the project and the assignment due on Friday.",)"
      R"("provider":{"name":"example.com"},"thumbnail":{"url":"https://example.com/t.png",)"
      R"("proxy_url":"https://images-ext-1.discordapp.net/external/abc/https/example.com/t.png",)"
      R"("width":400,"height":225}}],"edited_timestamp":null,)"
      R"("content":"hey <@100000000000000001> how is the project going? I pushed the notes for week 18 )"
      R"(and the assignment draft, have a look when you can: https://example.com/notes/week-18",)"
      R"("components":[],"channel_id":"600000000000000002",)"
      R"("author":{"username":"asha.k","public_flags":128,"id":"400000000000000001","global_name":"Asha K",)"
      R"("discriminator":"0","clan":null,"avatar_decoration_data":null,)"
      R"("avatar":"8342729096ea3675442027381ff50dfe"},"attachments":[],"guild_id":"300000000000000001"}})";
  return text;
}

std::string Compress(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

void Run(benchmark::State& state, websocket::MessageKind kind, const std::string& bytes, bool handler) {
  std::shared_ptr<discord::DiscordClient> client = discord::NewDiscordClient("Bot bench-token");
  client->SyncDelivery = true;
  int64_t delivered = 0;
  if (handler) {
    client->OnMessageCreate([&](discord::DiscordClient&, const discord::MessageEvent&) { ++delivered; });
  }
  for (auto _ : state) {
    auto e = discord::HandleGatewayMessage(*client, kind, bytes);
    if (!e.ok()) {
      state.SkipWithError("HandleGatewayMessage failed");
      break;
    }
    benchmark::DoNotOptimize(e);
  }
  if (handler && delivered != static_cast<int64_t>(state.iterations())) state.SkipWithError("events were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["wire_bytes"] = static_cast<double>(bytes.size());
}

void BM_MessageCreateText(benchmark::State& state) {
  Run(state, websocket::MessageKind::kText, MessageCreate(), true);
}
void BM_MessageCreateTextNoHandler(benchmark::State& state) {
  Run(state, websocket::MessageKind::kText, MessageCreate(), false);
}
void BM_MessageCreateZlib(benchmark::State& state) {
  static const std::string packed = Compress(MessageCreate());
  Run(state, websocket::MessageKind::kBinary, packed, true);
}
// Delivery on handler threads; idle_time is how long a parked thread waits
// for the next call (zero: a new thread for every call).
void RunOnHandlerThreads(benchmark::State& state, std::chrono::nanoseconds idle_time) {
  std::shared_ptr<discord::DiscordClient> client = discord::NewDiscordClient("Bot bench-token");
  client->Threads().SetIdleTime(idle_time);
  std::atomic<int64_t> delivered{0};
  client->OnMessageCreate([&](discord::DiscordClient&, const discord::MessageEvent&) {
    delivered.fetch_add(1, std::memory_order_relaxed);
  });
  int64_t sent = 0;
  for (auto _ : state) {
    auto e = discord::HandleGatewayMessage(*client, websocket::MessageKind::kText, MessageCreate());
    benchmark::DoNotOptimize(e);
    ++sent;
  }
  // Outside the timing: the last few calls finish and every thread retires.
  discord::HandlerThreads::Counts counts = client->Threads().Count();
  if (!client->Threads().Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)) ||
      delivered.load() != sent) {
    state.SkipWithError("handlers did not all run");
  }
  state.SetItemsProcessed(sent);
  state.counters["threads_started"] = static_cast<double>(counts.started);
}
void BM_MessageCreateTextHandlerThreads(benchmark::State& state) {
  RunOnHandlerThreads(state, discord::kDefaultHandlerIdleTime);
}
void BM_MessageCreateTextThreadPerCall(benchmark::State& state) {
  RunOnHandlerThreads(state, std::chrono::nanoseconds::zero());
}
// The floor under an event's cost: inflating it (for the compressed half)
// and one bare pass over its bytes, with nothing parsed. The pair is one
// event as text and the same event zlib-compressed, as the whole-program
// run sends them half and half; EVENT_BOUND_FILE names a file holding the
// event's text (bench/gateway/event_cpu.py writes the one its fake sends),
// else the 1.5 KB message above is used. Reported per event.
void BM_BoundInflateAndScan(benchmark::State& state) {
  static const std::string text = [] {
    const char* path = std::getenv("EVENT_BOUND_FILE");
    if (path == nullptr) return MessageCreate();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  static const std::string packed = Compress(text);
  z_stream z{};
  if (text.empty() || inflateInit(&z) != Z_OK) {
    state.SkipWithError("no event");
    return;
  }
  std::string out(text.size() * 2 + 64, '\0');
  // A bare scan: every byte looked at once (counting quotes), as any parser
  // must at least do.
  auto scan = [](const char* p, size_t n) {
    size_t quotes = 0;
    for (size_t i = 0; i < n; ++i) quotes += p[i] == '"';
    return quotes;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan(text.data(), text.size()));
    inflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
      state.SkipWithError("inflate failed");
      break;
    }
    benchmark::DoNotOptimize(scan(out.data(), out.size() - z.avail_out));
  }
  inflateEnd(&z);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.counters["event_bytes"] = static_cast<double>(text.size());
}
void BM_HeartbeatAck(benchmark::State& state) {
  static const std::string ack = R"({"op":11})";
  Run(state, websocket::MessageKind::kText, ack, false);
}

BENCHMARK(BM_MessageCreateText);
BENCHMARK(BM_MessageCreateTextNoHandler);
BENCHMARK(BM_MessageCreateZlib);
BENCHMARK(BM_MessageCreateTextHandlerThreads)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MessageCreateTextThreadPerCall)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HeartbeatAck);
BENCHMARK(BM_BoundInflateAndScan);

}  // namespace

BENCHMARK_MAIN();
