// The cost of a row report when hosts bring their own threads: each host thread
// inverts its own narrow, tall image (8 pixels × 400,000 rows), so the time is almost
// all row walk and report. With the report's read of the callback pair lock-free, the
// per-row cost stays flat from 1 to 12 host threads: the CPU column is one host
// thread's time for its 400,000 rows.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "support/test_dib.h"

namespace {

constexpr std::int32_t kRows = 400000;

std::int16_t QVIP_API CountReport(std::uint32_t, std::int32_t, std::int32_t) { return 1; }

void InvertNarrowImage(benchmark::State& state) {
  qvtest::TestDib img(8, kRows);
  for (auto _ : state) benchmark::DoNotOptimize(QVIP_MAPINVERT(img.get(), 0, 7));
}

void BM_NoCallback(benchmark::State& state) { InvertNarrowImage(state); }

void BM_WithCallback(benchmark::State& state) {
  if (state.thread_index() == 0) QVIP_SETSTATUSCALLBACK(CountReport, 0);
  InvertNarrowImage(state);
  if (state.thread_index() == 0) QVIP_SETSTATUSCALLBACK(nullptr, 0);
}

BENCHMARK(BM_NoCallback)->ThreadRange(1, 12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithCallback)->ThreadRange(1, 12)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
