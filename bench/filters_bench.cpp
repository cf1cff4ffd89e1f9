// The neighbourhood filters on a 2000 × 1500 image, each on its reference loop and on
// its fast loop (the same bytes). Run with --benchmark_filter to pick a filter; the
// ratio of the two times is the fast loop's gain.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "filters/filters.h"
#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace {

constexpr std::int32_t kWidth = 2000;
constexpr std::int32_t kHeight = 1500;

void Randomise(qvtest::TestDib& img) {
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> value(0, 255);
  img.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(value(gen)); });
}

template <class Filter>
void Run(benchmark::State& state, Filter filter) {
  const bool reference = state.range(0) != 0;
  qvtest::TestDib img(kWidth, kHeight);
  Randomise(img);
  const std::vector<std::uint8_t> original = img.bytes();
  qv::ForceSimdLevel(reference ? std::optional(qv::SimdLevel::kReference) : std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.begin(), original.end(), static_cast<std::uint8_t*>(img.get()));
    state.ResumeTiming();
    benchmark::DoNotOptimize(filter(img.get()));
  }
  qv::ForceSimdLevel(std::nullopt);
  state.SetLabel(reference ? "reference" : "fast");
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

const std::vector<std::int16_t> kBox3(9, 1);
const std::vector<std::int16_t> kGauss5{1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1};
// A 7 × 7 kernel with five non-zero weights: a centre and four far corners.
const std::vector<std::int16_t> kSparse7 = [] {
  std::vector<std::int16_t> k(49, 0);
  k[0] = 1;
  k[6] = 1;
  k[24] = 4;
  k[42] = 1;
  k[48] = 1;
  return k;
}();

void Convolution3x3(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterConvolution(img, 7, kBox3.data(), 3, 3, 9, 0, 0); });
}
void Convolution5x5(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterConvolution(img, 7, kGauss5.data(), 5, 5, 256, 0, 0); });
}
void ConvolutionSparse7x7(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterConvolution(img, 7, kSparse7.data(), 7, 7, 8, 0, 0); });
}
void Blur(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterBlur(img, 7); });
}
void Sharpen(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterSharpen(img, 7, 0); });
}
void SharpenGreenOnly(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterSharpen(img, 2, 1); });
}
void Despeckle(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterDespeckle(img, 7, 10); });
}

// Argument 1: the reference loop; 0: the fast loop.
BENCHMARK(Convolution3x3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Convolution5x5)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvolutionSparse7x7)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Blur)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Sharpen)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(SharpenGreenOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Despeckle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
