// The colour maps on a 2000 × 1500 24-bit image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "support/test_dib.h"

namespace {

qvtest::TestDib NoiseImage() {
  qvtest::TestDib img(2000, 1500);
  std::mt19937 random(1);
  img.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
  return img;
}

template <class Op>
void RunMap(benchmark::State& state, Op op) {
  qvtest::TestDib img = NoiseImage();
  for (auto _ : state) benchmark::DoNotOptimize(op(img.get()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2000 * 1500 * 3);
}

void BM_Invert(benchmark::State& s) { RunMap(s, [](void* p) { return QVIP_MAPINVERT(p, 0, 7); }); }
void BM_InvertRed(benchmark::State& s) { RunMap(s, [](void* p) { return QVIP_MAPINVERT(p, 0, 1); }); }
void BM_Posterize(benchmark::State& s) { RunMap(s, [](void* p) { return QVIP_MAPPOSTERIZE(p, 0, 7, 5); }); }
void BM_ThresholdLuminance(benchmark::State& s) {
  RunMap(s, [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, 8, 128); });
}
void BM_Swap(benchmark::State& s) { RunMap(s, [](void* p) { return QVIP_MAPSWAP(p, 0, 1, 4); }); }
void BM_Desaturate(benchmark::State& s) { RunMap(s, [](void* p) { return QVIP_DESATURATE(p, 0); }); }

BENCHMARK(BM_Invert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvertRed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Posterize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThresholdLuminance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Desaturate)->Unit(benchmark::kMillisecond);

}  // namespace
