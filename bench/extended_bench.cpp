// The per-call extended-precision work, on the x87 unit (long double) and in the
// software type, side by side: gamma's table, auto levels' map, the histogram
// statistics, resample's column weights of a 1,000-pixel row.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

#include "frame/soft_extended.h"
#include "geometry/resample_loops.h"
#include "support/x87.h"
#include "tone/tone_arithmetic.h"

namespace {

namespace ta = qv::tone_arithmetic;

template <class X>
void GammaTable(benchmark::State& state) {
  const double exponent = ta::GammaExponent<X>(73.0);
  for (auto _ : state) {
    std::array<double, 256> table{};
    for (int i = 0; i < 256; ++i)
      table[static_cast<std::size_t>(i)] = ta::GammaEntry<X>(i, exponent);
    std::array<std::uint8_t, 256> map{};
    for (int v = 1; v < 256; ++v)
      map[static_cast<std::size_t>(v)] = ta::GammaValue<X>(table[static_cast<std::size_t>(v)], v);
    benchmark::DoNotOptimize(map);
  }
}

template <class X>
void AutoLevelsMap(benchmark::State& state) {
  for (auto _ : state) {
    std::array<std::uint8_t, 256> map{};
    benchmark::DoNotOptimize(ta::DarkClipCount<X>(640 * 480));
    benchmark::DoNotOptimize(ta::BrightClipCount<X>(640 * 470));
    for (int v = 0; v < 256; ++v)
      map[static_cast<std::size_t>(v)] = ta::LevelScaled<X>(v > 12 ? v - 12 : 0, 231);
    benchmark::DoNotOptimize(map);
  }
}

template <class X>
void HistogramStatistics(benchmark::State& state) {
  std::array<std::uint32_t, 256> counts{};
  std::uint64_t total = 0;
  std::uint64_t weighted = 0;
  for (std::uint32_t i = 0; i < 256; ++i) {
    counts[i] = (i * 2654435761u) % 5000u;
    total += counts[i];
    weighted += std::uint64_t{counts[i]} * i;
  }
  for (auto _ : state) {
    const double mean = ta::HistogramMean<X>(weighted, total);
    benchmark::DoNotOptimize(
        ta::HistogramStdDev<X>(std::span<const std::uint32_t, 256>(counts), 0, 255, mean, total));
  }
}

template <class X>
void ResampleColumnWeights(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t acc = 0;
    for (std::uint32_t j = 0; j < 1000; ++j) {
      const double w = qv::ResampleWeightIn<X>(acc, 1000);
      benchmark::DoNotOptimize(qv::WeightFallsShort<X>(w, 3, 7));
      benchmark::DoNotOptimize(qv::TruncatedProductIn<X>(200, w));
      acc = (acc + 637) % 1000;
    }
  }
}

#if defined(QV_TEST_HAS_X87)
BENCHMARK(GammaTable<long double>);
BENCHMARK(AutoLevelsMap<long double>);
BENCHMARK(HistogramStatistics<long double>);
BENCHMARK(ResampleColumnWeights<long double>);
#endif
BENCHMARK(GammaTable<qv::SoftExtended>);
BENCHMARK(AutoLevelsMap<qv::SoftExtended>);
BENCHMARK(HistogramStatistics<qv::SoftExtended>);
BENCHMARK(ResampleColumnWeights<qv::SoftExtended>);

}  // namespace
