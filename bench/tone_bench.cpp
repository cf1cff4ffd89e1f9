// The tone operations on a 2000 × 1500 24-bit image, each with its fast loop and
// with the reference loop (the plain per-pixel evaluation) as the baseline.
// The image is restored before every corrected run, outside the timing, so each run
// sees the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "frame/dispatch.h"
#include "support/test_dib.h"
#include "tone/tone.h"

namespace {

constexpr std::int32_t kWidth = 2000;
constexpr std::int32_t kHeight = 1500;

// A random photograph-like spread of bytes: uniform noise over most of the range.
qvtest::TestDib& Source() {
  static qvtest::TestDib* image = [] {
    auto* img = new qvtest::TestDib(kWidth, kHeight);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(10, 240);
    img->fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(byte(rng)); });
    return img;
  }();
  return *image;
}

// Runs op on a fresh copy of the source each iteration, with the reference loops
// forced or not.
template <class Op>
void RunOnCopy(benchmark::State& state, bool reference, Op op) {
  qvtest::TestDib& source = Source();
  qvtest::TestDib work(kWidth, kHeight);
  const std::size_t bytes = source.totalBytes();
  qv::ForceSimdLevel(reference ? std::optional(qv::SimdLevel::kReference) : std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.get(), source.get(), bytes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(op(work.get()));
    benchmark::ClobberMemory();
  }
  qv::ForceSimdLevel(std::nullopt);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void Histogram(benchmark::State& state, bool reference) {
  qvtest::TestDib& source = Source();
  qv::CountsTable counts{};
  qv::ForceSimdLevel(reference ? std::optional(qv::SimdLevel::kReference) : std::nullopt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::Histogram(source.get(), 2, counts.data()));
    benchmark::ClobberMemory();
  }
  qv::ForceSimdLevel(std::nullopt);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

void AutoLevels(benchmark::State& state, bool reference) {
  RunOnCopy(state, reference, [](void* image) { return qv::AutoLevels(image); });
}

void Gamma(benchmark::State& state, bool reference) {
  RunOnCopy(state, reference, [](void* image) { return qv::GammaCorrect(image, 180.0); });
}

BENCHMARK_CAPTURE(Histogram, reference, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Histogram, fast, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AutoLevels, reference, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AutoLevels, fast, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gamma, reference, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gamma, fast, false)->Unit(benchmark::kMillisecond);

}  // namespace
