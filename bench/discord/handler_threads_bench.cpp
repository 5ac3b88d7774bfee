// What handing a call to a handler thread costs: the CPU time of the whole
// process (deliverer and handler threads, user and system) per call, with a
// trivial call, so that the figure is the handover itself.
//
// Arguments: batch, gap_us, spacing_us. The deliverer hands over `batch`
// calls, `spacing_us` of its own work apart (0: back to back), then sleeps
// `gap_us` before the next batch, as the gateway reader decodes the events
// of a TLS record one after another and then waits for the next record.
//   1/0/0       calls back to back, one after another
//   1/100/0     single calls about 100 µs apart (plus the sleep's slack)
//   16/2000/0   batches of 16 back to back, 2 ms apart
//   16/2000/15  batches of 16, 15 µs of decoding apart, 2 ms apart
// threads_started counts the threads the last run started. BM_Inline runs
// the same calls on the deliverer itself: the deliverer's own part (its
// sleeps, its work), which the handover's figures include too.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "discord/client.h"
#include "discord/handler_threads.h"
#include "platform/thread.h"

namespace {

void BusyFor(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Delivers the calls as described above; on_threads false runs each call on
// the deliverer instead of handing it over.
void Deliver(benchmark::State& state, bool on_threads) {
  const int64_t batch = state.range(0);
  const auto gap = std::chrono::microseconds(state.range(1));
  const auto spacing = std::chrono::microseconds(state.range(2));
  discord::HandlerThreads threads([](std::function<void()>& task) {
    return platform::StartDetachedThread(task, discord::kHandlerStackBytes);
  });
  std::atomic<int64_t> ran{0};
  int64_t sent = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    std::function<void()> task = [&ran] { ran.fetch_add(1, std::memory_order_relaxed); };
    if (!on_threads) {
      task();
    } else if (!threads.Run(task).status.ok()) {
      ++refused;
      task();
    }
    ++sent;
    if (sent % batch == 0) {
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    } else if (spacing.count() > 0) {
      BusyFor(spacing);
    }
  }
  // Outside the timing: the last calls finish and every thread retires.
  const uint64_t started = threads.Count().started;
  if (!threads.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)) || ran.load() != sent ||
      refused != 0) {
    state.SkipWithError("calls were refused or did not all run");
  }
  state.SetItemsProcessed(sent);
  state.counters["threads_started"] = static_cast<double>(started);
}

void BM_HandOver(benchmark::State& state) { Deliver(state, true); }
void BM_Inline(benchmark::State& state) { Deliver(state, false); }

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "gap_us", "spacing_us"})
      ->Args({1, 0, 0})
      ->Args({1, 100, 0})
      ->Args({16, 2000, 0})
      ->Args({16, 2000, 15})
      ->UseRealTime()
      ->MeasureProcessCPUTime();
}
BENCHMARK(BM_HandOver)->Apply(Shapes);
BENCHMARK(BM_Inline)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
