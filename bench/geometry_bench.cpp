// Resample (nearest and bilinear, fast walk and reference walk) and crop. Each
// operation releases its source, so every iteration starts from a fresh copy made
// outside the timed region.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace {

constexpr std::int32_t kWidth = 1600;
constexpr std::int32_t kHeight = 1200;

const qvtest::TestDib& Source() {
  static const qvtest::TestDib img = [] {
    qvtest::TestDib noise(kWidth, kHeight);
    std::mt19937 random(1);
    noise.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
    return noise;
  }();
  return img;
}

void* FreshCopy() {
  const qvtest::TestDib& source = Source();
  void* block = QVMM_ALLOCFLAGS(qvtest::kBlockFlags, static_cast<std::uint32_t>(source.totalBytes()));
  std::memcpy(block, source.get(), source.totalBytes());
  return block;
}

template <class Op>
void RunGeometry(benchmark::State& state, bool reference, std::int64_t pixelsOut, Op op) {
  qv::ForceSimdLevel(reference ? std::optional(qv::SimdLevel::kReference) : std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    void* copy = FreshCopy();
    state.ResumeTiming();
    void* result = op(copy);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    QVMM_FREE(result);
    state.ResumeTiming();
  }
  qv::ForceSimdLevel(std::nullopt);
  state.SetItemsProcessed(state.iterations() * pixelsOut);
}

// Enlarging 1600 × 1200 to 2400 × 1800 and reducing it to 1000 × 750.
void Resample(benchmark::State& state, bool reference, std::int16_t w, std::int16_t h, std::uint16_t mode) {
  RunGeometry(state, reference, std::int64_t{w} * h,
              [&](void* p) { return QVIP_RESAMPLE(p, w, h, mode); });
}

void BM_ResampleNearestUp(benchmark::State& s) { Resample(s, false, 2400, 1800, 0); }
void BM_ResampleNearestUpReference(benchmark::State& s) { Resample(s, true, 2400, 1800, 0); }
void BM_ResampleBilinearUp(benchmark::State& s) { Resample(s, false, 2400, 1800, 1); }
void BM_ResampleBilinearUpReference(benchmark::State& s) { Resample(s, true, 2400, 1800, 1); }
void BM_ResampleNearestDown(benchmark::State& s) { Resample(s, false, 1000, 750, 0); }
void BM_ResampleNearestDownReference(benchmark::State& s) { Resample(s, true, 1000, 750, 0); }
void BM_ResampleBilinearDown(benchmark::State& s) { Resample(s, false, 1000, 750, 1); }
void BM_ResampleBilinearDownReference(benchmark::State& s) { Resample(s, true, 1000, 750, 1); }

void BM_Crop(benchmark::State& state) {
  const QVIP_RECT rect{100, 100, 1299, 999};
  RunGeometry(state, false, std::int64_t{1200} * 900, [&](void* p) { return QVIP_CROP(p, &rect); });
}

BENCHMARK(BM_ResampleNearestUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleNearestUpReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleBilinearUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleBilinearUpReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleNearestDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleNearestDownReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleBilinearDown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleBilinearDownReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crop)->Unit(benchmark::kMillisecond);

}  // namespace
