// Cost of choosing a reply for 2 KB texts that hold no keyword (the whole
// text is scanned): plain ASCII, and mixed with multi-byte characters and
// the two characters that lower-case into ASCII.
#include <benchmark/benchmark.h>

#include <string>

#include "bot/reply.h"

namespace {

std::string Fill(const std::string& unit, size_t size) {
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

void Run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto reply = bot::ChooseReply(std::string_view("555"), text);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ChooseReplyAscii2K(benchmark::State& state) {
  Run(state, Fill("Hey there, how is the wor ok TAS Projec assignmen going? ", 2048));
}
void BM_ChooseReplyMixed2K(benchmark::State& state) {
  Run(state, Fill("Caf\xC3\xA9 \xE2\x84\xAA \xC4\xB0 wor\xF0\x9F\x98\x80 ta\xE2\x80\xA8sk \xD0\x9F\xD1\x80\xD0\xB8 ", 2048));
}
void BM_ChooseReplyPhrase(benchmark::State& state) { Run(state, "kya kr rhe ho"); }

BENCHMARK(BM_ChooseReplyAscii2K);
BENCHMARK(BM_ChooseReplyMixed2K);
BENCHMARK(BM_ChooseReplyPhrase);

}  // namespace

BENCHMARK_MAIN();
