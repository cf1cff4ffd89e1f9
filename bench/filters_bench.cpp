// The neighbourhood filters on a 2,729 × 2,048 image (the widest 24-bit row), each at
// every instruction-set level the machine runs, the reference loop included (the same
// bytes at every level). Run with --benchmark_filter to pick a filter; the ratio of a
// level's time to the reference's is its loop's gain.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "filters/filters.h"
#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace {

constexpr std::int32_t kWidth = 2729;
constexpr std::int32_t kHeight = 2048;

void Randomise(qvtest::TestDib& img) {
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> value(0, 255);
  img.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(value(gen)); });
}

// A scanned page: near-white paper (250 ± 2) with 2 % of its pixels ink (about 20).
void MakePage(qvtest::TestDib& img) {
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> paper(248, 252);
  std::uniform_int_distribution<int> ink(10, 30);
  std::uniform_int_distribution<int> percent(0, 99);
  for (std::uint32_t y = 0; y < img.rows(); ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x + 3 <= img.stride(); x += 3) {
      const bool inked = percent(gen) < 2;
      for (std::uint32_t c = 0; c < 3; ++c) row[x + c] = static_cast<std::uint8_t>(inked ? ink(gen) : paper(gen));
    }
  }
}

template <class Filter>
void Run(benchmark::State& state, Filter filter, void (*fill)(qvtest::TestDib&) = Randomise) {
  const auto level = static_cast<qv::SimdLevel>(state.range(0));
  if (!qv::ForceSimdLevel(level)) {
    state.SkipWithError("the machine does not run this level");
    return;
  }
  qvtest::TestDib img(kWidth, kHeight);
  fill(img);
  const std::vector<std::uint8_t> original = img.bytes();
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.begin(), original.end(), static_cast<std::uint8_t*>(img.get()));
    state.ResumeTiming();
    benchmark::DoNotOptimize(filter(img.get()));
  }
  qv::ForceSimdLevel(std::nullopt);
  state.SetLabel(qv::SimdLevelName(level));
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
// Sharpen's arithmetic without its change test (a threshold of 0 writes every byte):
// beside Sharpen, the cost of the test.
void SharpenWithoutChangeTest(benchmark::State& state) {
  const std::array<std::int16_t, 9> kernel{-1, -1, -1, -1, 14, -1, -1, -1, -1};
  Run(state, [&](void* img) { return qv::FilterConvolution(img, 7, kernel.data(), 3, 3, 6, 0, 0); });
}
void SharpenGreenOnly(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterSharpen(img, 2, 1); });
}
void Despeckle(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterDespeckle(img, 7, 10); });
}
void DespeckleScannedPage(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterDespeckle(img, 7, 10); }, MakePage);
}
// A threshold that no change passes: only the copy is obtained and filled and the rows
// reported, the part of every filter's time that its loop does not decide.
void DespeckleNothingWritten(benchmark::State& state) {
  Run(state, [](void* img) { return qv::FilterDespeckle(img, 7, 255); });
}

// The argument is the level: 0 reference, 1 baseline, 2 AVX2, 3 AVX-512, 4 AVX-512 VBMI.
void AllLevels(benchmark::internal::Benchmark* b) {
  for (int level = 0; level <= static_cast<int>(qv::SimdLevel::kAvx512Vbmi); ++level) b->Arg(level);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Convolution3x3)->Apply(AllLevels);
BENCHMARK(Convolution5x5)->Apply(AllLevels);
BENCHMARK(ConvolutionSparse7x7)->Apply(AllLevels);
BENCHMARK(Blur)->Apply(AllLevels);
BENCHMARK(Sharpen)->Apply(AllLevels);
BENCHMARK(SharpenWithoutChangeTest)->Apply(AllLevels);
BENCHMARK(SharpenGreenOnly)->Apply(AllLevels);
BENCHMARK(Despeckle)->Apply(AllLevels);
BENCHMARK(DespeckleScannedPage)->Apply(AllLevels);
BENCHMARK(DespeckleNothingWritten)->Apply(AllLevels);

}  // namespace
