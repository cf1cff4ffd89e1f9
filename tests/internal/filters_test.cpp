// The fast filter loops of every instruction-set level against their reference loops:
// the same bytes (header, fill bytes and colour table included), the same reports and
// the same blocks; and the pieces the fast loops are built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filters/convolution_loops.h"
#include "filters/filters.h"
#include "filters/isolated_pixels_loops.h"
#include "filters/padded_copy.h"
#include "filters/truncating_division.h"
#include "frame/dispatch.h"
#include "frame/threads.h"
#include "support/simd_levels.h"
#include "support/test_dib.h"

namespace qv {
namespace {

using qvtest::AllocationLog;
using qvtest::DibShape;
using qvtest::ProgressRecorder;
using qvtest::TestDib;

struct Outcome {
  std::int16_t result = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<qvtest::Report> reports;
  std::vector<std::uint32_t> blocks;
  bool operator==(const Outcome&) const = default;
};

// An image to filter: its shape and how its bytes are made. Pixel values come from a
// narrow or a full range around a random centre (narrow ranges make ties and flat
// areas); the fill bytes and the colour table get values of their own, so a loop that
// writes them shows.
struct RandomImage {
  DibShape shape;
  std::uint32_t seed;
  int spread;
  void fill(TestDib& img) const {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> base(0, 255);
    std::uniform_int_distribution<int> step(-spread, spread);
    const int centre = base(gen);
    img.fillBytes([&](std::uint32_t, std::uint32_t) {
      return static_cast<std::uint8_t>(std::clamp(centre + step(gen), 0, 255));
    });
    for (std::uint32_t i = 0; i < 4 * img.colourCount(); ++i) img.colourTable()[i] = static_cast<std::uint8_t>(i * 13);
  }
};

// Runs `filter` on a fresh image at `level`: the result, every byte of the block
// (header, colour table and fill bytes included), the reports and the blocks obtained.
template <class Image, class Filter>
Outcome RunAt(SimdLevel level, const Image& image, Filter&& filter) {
  const qvtest::ScopedSimdLevel forced(level);
  TestDib img(image.shape);
  image.fill(img);
  Outcome out;
  {
    ProgressRecorder progress;
    AllocationLog allocations;
    out.result = filter(img.get());
    out.reports = progress.reports();
    out.blocks = allocations.sizes();
  }
  out.bytes = img.bytes();
  return out;
}

RandomImage MakeImage(std::mt19937& gen) {
  std::uniform_int_distribution<int> width(0, 40);
  std::uniform_int_distribution<int> wide(500, 1100);  // rows longer than one run
  std::uniform_int_distribution<int> height(1, 9);
  std::uniform_int_distribution<int> coin(0, 3);
  RandomImage image;
  image.shape.width = coin(gen) == 0 ? wide(gen) : width(gen);
  image.shape.height = height(gen);
  image.shape.clrUsed = coin(gen) == 0 ? 3u : 0u;
  image.seed = static_cast<std::uint32_t>(gen());
  image.spread = std::array<int, 4>{2, 20, 128, 255}[static_cast<std::size_t>(coin(gen))];
  return image;
}

template <class T>
T Pick(std::mt19937& gen, std::initializer_list<T> values) {
  std::uniform_int_distribution<std::size_t> index(0, values.size() - 1);
  return *(values.begin() + static_cast<std::ptrdiff_t>(index(gen)));
}

std::int16_t RandomInt16(std::mt19937& gen, int low, int high) {
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(low, high)(gen));
}

// Every width from 1 to 70 pixels (3 to 210 bytes: every tail length of every vector
// width), then rows that end just before, on and after a run boundary and rows of
// several runs; heights 1, 2 and odd ones; with and without a colour table.
std::vector<RandomImage> EdgeImages(int spread) {
  std::vector<RandomImage> images;
  std::uint32_t seed = 1;
  for (std::int32_t width = 1; width <= 70; ++width) {
    const std::int32_t height = std::array<std::int32_t, 4>{1, 3, 2, 5}[static_cast<std::size_t>(width % 4)];
    images.push_back({DibShape{width, height, 24, width % 5 == 0 ? 2u : 0u}, seed++, spread});
  }
  for (const std::int32_t width : {511, 512, 513, 1100}) images.push_back({DibShape{width, 3}, seed++, spread});
  return images;
}

// The channel masks: none, each channel, each pair, all three, and masks with bits
// the filters ignore.
constexpr std::array<std::uint16_t, 10> kMasks{0, 1, 2, 4, 3, 5, 6, 7, 8, 0xFFF9};

std::string Describe(const RandomImage& image, std::uint16_t channels) {
  return std::to_string(image.shape.width) + " x " + std::to_string(image.shape.height) + ", spread " +
         std::to_string(image.spread) + ", channels " + std::to_string(channels);
}

struct ConvolutionCase {
  const char* name;
  std::int16_t kw;
  std::int16_t kh;
  std::vector<std::int16_t> kernel;
  std::int16_t divisor;
  std::int16_t bias;
  std::int16_t threshold;
};

std::vector<std::int16_t> Filled(std::size_t count, std::int16_t weight) { return std::vector<std::int16_t>(count, weight); }

// Weights that alternate in sign, each of magnitude `magnitude`.
std::vector<std::int16_t> Alternating(std::size_t count, std::int16_t magnitude) {
  std::vector<std::int16_t> k(count);
  for (std::size_t i = 0; i < count; ++i) k[i] = static_cast<std::int16_t>(i % 2 == 0 ? magnitude : -magnitude);
  return k;
}

// Kernels, divisors, biases and thresholds at the edges of both sum widths of the
// fast loops (every |S| ≤ 32,767 or not), of the division and of the change test.
const std::vector<ConvolutionCase>& ConvolutionCases() {
  static const std::vector<ConvolutionCase> cases{
      {"box 3x3", 3, 3, Filled(9, 1), 9, 0, 0},
      {"box 3x3 over 10", 3, 3, Filled(9, 1), 10, 0, 0},
      {"box 3x3 over 7: quotients beyond 255", 3, 3, Filled(9, 1), 7, 0, 0},
      {"box 3x3 over 1000: a shift after the multiply", 3, 3, Filled(9, 1), 1000, 0, 0},
      {"box 3x3, bias 5", 3, 3, Filled(9, 1), 9, 5, 0},
      {"box 3x3, bias -5", 3, 3, Filled(9, 1), 9, -5, 0},
      {"negated box 3x3 over -9", 3, 3, Filled(9, -1), -9, 0, 0},
      {"box 3x3 over -9: every sum dropped", 3, 3, Filled(9, 1), -9, -3, 0},
      {"box 3x3 of 3 over 9", 3, 3, Filled(9, 3), 9, 0, 0},
      {"box 7x7", 7, 7, Filled(49, 1), 49, 0, 1},
      {"box 16x8: the largest window sum in 16 bits", 16, 8, Filled(128, 1), 100, -20, 0},
      {"box 43x3: window sums beyond 16 bits", 43, 3, Filled(129, 1), 129, 0, 0},
      {"one weight but for two elements", 5, 3, [] { auto k = Filled(15, -2); k[3] = 5; k[11] = -7; return k; }(), -5, 128, 0},
      {"one weight but for three elements", 3, 3, {1, 1, 2, 1, 3, 1, 4, 1, 1}, 5, 0, 0},
      {"sharpen strong", 3, 3, {-1, -1, -1, -1, 12, -1, -1, -1, -1}, 4, 0, 3},
      {"sharpen gentle", 3, 3, {-1, -1, -1, -1, 14, -1, -1, -1, -1}, 6, 0, 5},
      {"identity 1x1", 1, 1, {1}, 1, 0, 0},
      {"negated 1x1", 1, 1, {-1}, -1, 0, 0},
      {"weight 128: the largest 16-bit sum", 1, 1, {128}, 3, -1, 0},
      {"weight -129: the smallest 32-bit sum", 1, 1, {-129}, -3, 1, 0},
      {"gauss 5x5", 5, 5, {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1}, 256, 0, 0},
      {"7x7 odd taps", 7, 7, Alternating(49, 3000), 7, -100, -5},
      {"2x2 even", 2, 2, Filled(4, 1), 4, 0, 0},
      {"4x1 even", 4, 1, {1, -2, 3, 5}, 2, 10, 1},
      {"1x6 even", 1, 6, {2, 0, -1, 0, 3, 1}, -3, 50, 0},
      {"sparse 7x7", 7, 7, [] { auto k = Filled(49, 0); k[0] = 1; k[6] = 2; k[24] = 5; k[42] = -1; k[48] = 1; return k; }(), 8, 0, 2},
      {"all zero, bias 77", 3, 3, Filled(9, 0), 1, 77, 0},
      {"extreme weights", 3, 3, {32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768, 32767}, 32767, 0, 0},
      {"sum near 2^31", 16, 16, Alternating(256, 32767), -32768, 3, 0},
      {"sum near 2^31, divisor 1", 16, 16, Alternating(256, 32767), 1, -32768, 0},
      {"divisor -32768, 16-bit sums", 3, 3, Filled(9, 14), -32768, 200, 0},
      {"divisor 32767, bias 32767", 5, 5, Filled(25, 200), 32767, 32767, 0},
      {"bias -32767", 3, 3, Alternating(9, 5000), 1000, -32767, 0},
      {"negative divisor, bias 0, 32-bit sums", 5, 5, Alternating(25, 3000), -7, 0, 0},
      {"negative divisor, bias -1, 16-bit sums", 3, 3, {1, -2, 1, -2, 4, -2, 1, -2, 1}, -2, -1, 0},
      {"positive weights, bias 1, 32-bit sums", 3, 3, Filled(9, 3000), 1000, 1, 0},
      {"threshold 255", 3, 3, {1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0, 255},
      {"threshold 256: nothing passes", 3, 3, {1, 2, 1, 2, 4, 2, 1, 2, 1}, 16, 0, 256},
      {"threshold -1", 3, 3, {0, -1, 0, -1, 5, -1, 0, -1, 0}, 1, 0, -1},
      {"threshold -255", 3, 3, {0, -1, 0, -1, 5, -1, 0, -1, 0}, 1, 0, -255},
      {"threshold -32768: nothing passes", 3, 3, {0, -1, 0, -1, 5, -1, 0, -1, 0}, 1, 0, -32768},
      {"threshold 32767", 3, 3, Filled(9, 1), 9, 0, 32767},
  };
  return cases;
}

// The fast loops of every level this machine runs, each against the reference.
class FastFilters : public testing::TestWithParam<SimdLevel> {};

TEST_P(FastFilters, ConvolutionMatchesReferenceOnEveryWidthAndMask) {
  for (const ConvolutionCase& c : ConvolutionCases()) {
    const auto filter = [&](std::uint16_t channels) {
      return [&c, channels](void* img) {
        return FilterConvolution(img, channels, c.kernel.data(), c.kw, c.kh, c.divisor, c.bias, c.threshold);
      };
    };
    for (const int spread : {3, 255}) {
      for (const RandomImage& image : EdgeImages(spread)) {
        for (const std::uint16_t channels : kMasks) {
          const Outcome reference = RunAt(SimdLevel::kReference, image, filter(channels));
          ASSERT_EQ(reference.result, 1);
          ASSERT_TRUE(RunAt(GetParam(), image, filter(channels)) == reference)
              << c.name << ": " << Describe(image, channels);
        }
      }
    }
  }
}

TEST_P(FastFilters, ConvolutionMatchesReferenceOnRandomInput) {
  std::mt19937 gen(20240505);
  for (int trial = 0; trial < 600; ++trial) {
    const RandomImage image = MakeImage(gen);
    const std::int16_t kw = RandomInt16(gen, 1, 7);
    const std::int16_t kh = RandomInt16(gen, 1, 7);
    // Small weights, weights near the 32-bit limit of the sum, and sparse kernels.
    const int magnitude = Pick(gen, {1, 20, 3000, 32767});
    const int zeroChance = Pick(gen, {0, 50, 90, 100});
    std::vector<std::int16_t> kernel(static_cast<std::size_t>(kw * kh));
    std::int64_t budget = std::numeric_limits<std::int32_t>::max() / 255;
    for (std::int16_t& w : kernel) {
      if (RandomInt16(gen, 0, 99) < zeroChance) continue;
      w = RandomInt16(gen, -magnitude, magnitude);
      if (magnitude == 32767 && RandomInt16(gen, 0, 1) == 0) w = w < 0 ? -32768 : 32767;
      if (std::abs(std::int64_t{w}) > budget) w = 0;
      budget -= std::abs(std::int64_t{w});
    }
    std::int16_t divisor = Pick<std::int16_t>(gen, {1, -1, 2, 3, 7, 9, -6, 16, 255, 1000, 32767, -32768, 0});
    if (divisor == 0) divisor = RandomInt16(gen, -32768, 32767);
    if (divisor == 0) divisor = 5;
    const std::int16_t bias = Pick<std::int16_t>(gen, {0, 0, 77, -100, 32767, -32768, 300});
    const std::int16_t threshold =
        Pick<std::int16_t>(gen, {0, 1, 3, 5, 100, 255, 256, -1, -5, -255, -256, -32768, 32767});
    const auto channels = static_cast<std::uint16_t>(RandomInt16(gen, 0, 15));

    const auto filter = [&](void* img) {
      return FilterConvolution(img, channels, kernel.data(), kw, kh, divisor, bias, threshold);
    };
    const Outcome reference = RunAt(SimdLevel::kReference, image, filter);
    ASSERT_EQ(reference.result, 1);
    ASSERT_TRUE(RunAt(GetParam(), image, filter) == reference)
        << "trial " << trial << ": " << Describe(image, channels) << ", kernel " << kw << " x " << kh
        << ", divisor " << divisor << ", bias " << bias << ", threshold " << threshold;
  }
}

TEST_P(FastFilters, PresetsMatchReference) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 60; ++trial) {
    const RandomImage image = MakeImage(gen);
    const auto channels = static_cast<std::uint16_t>(RandomInt16(gen, 0, 7));
    const std::uint16_t strong = Pick<std::uint16_t>(gen, {0, 1});
    for (const auto& filter : {std::function<std::int16_t(void*)>([&](void* img) { return FilterBlur(img, channels); }),
                               std::function<std::int16_t(void*)>(
                                   [&](void* img) { return FilterSharpen(img, channels, strong); })}) {
      ASSERT_TRUE(RunAt(GetParam(), image, filter) == RunAt(SimdLevel::kReference, image, filter))
          << "trial " << trial << ": " << Describe(image, channels);
    }
  }
}

TEST_P(FastFilters, DespeckleMatchesReferenceOnEveryWidthAndMask) {
  // 254 and 255 are the last thresholds that write and the first that cannot.
  for (const std::int16_t threshold : std::initializer_list<std::int16_t>{0, 1, 10, 254, 255, -1, -32768, 32767}) {
    for (const int spread : {3, 40, 255}) {
      for (const RandomImage& image : EdgeImages(spread)) {
        for (const std::uint16_t channels : kMasks) {
          const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
          const Outcome reference = RunAt(SimdLevel::kReference, image, filter);
          ASSERT_EQ(reference.result, 0);
          ASSERT_TRUE(RunAt(GetParam(), image, filter) == reference)
              << "threshold " << threshold << ": " << Describe(image, channels);
        }
      }
    }
  }
}

TEST_P(FastFilters, DespeckleMatchesReferenceOnRandomInput) {
  std::mt19937 gen(1337);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomImage image = MakeImage(gen);
    const std::int16_t threshold =
        Pick<std::int16_t>(gen, {0, 1, 2, 5, 10, 50, 254, 255, 256, -1, -300, -32768, 32767});
    const auto channels = static_cast<std::uint16_t>(RandomInt16(gen, 0, 15));
    const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
    const Outcome reference = RunAt(SimdLevel::kReference, image, filter);
    ASSERT_EQ(reference.result, 0);
    ASSERT_TRUE(RunAt(GetParam(), image, filter) == reference)
        << "trial " << trial << ": " << Describe(image, channels) << ", threshold " << threshold;
  }
}

// A flat picture with specks: paper of one value and a grain of ±grain, and about one
// byte in `every` a speck of any value, so that most vectors have every neighbour
// within the threshold of their bytes and the others only a few bytes that are not.
struct SpeckledImage {
  DibShape shape;
  std::uint32_t seed;
  int grain;
  int every;
  void fill(TestDib& img) const {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> paper(-grain, grain);
    std::uniform_int_distribution<int> speck(0, every - 1);
    std::uniform_int_distribution<int> any(0, 255);
    img.fillBytes([&](std::uint32_t, std::uint32_t) {
      return static_cast<std::uint8_t>(speck(gen) == 0 ? any(gen) : 244 + paper(gen));
    });
  }
};

TEST_P(FastFilters, DespeckleMatchesReferenceOnSpeckledPaper) {
  std::uint32_t seed = 5;
  for (const std::int32_t width : {1, 5, 21, 22, 43, 64, 70, 511, 600}) {
    for (const int every : {50, 400, 5000}) {
      const SpeckledImage image{DibShape{width, 9, 24, width % 2 == 0 ? 2u : 0u}, seed++, 2, every};
      for (const std::int16_t threshold : std::initializer_list<std::int16_t>{0, 3, 4, 10, 254, -1}) {
        for (const std::uint16_t channels : {std::uint16_t{7}, std::uint16_t{2}, std::uint16_t{5}}) {
          const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
          const Outcome reference = RunAt(SimdLevel::kReference, image, filter);
          ASSERT_TRUE(RunAt(GetParam(), image, filter) == reference)
              << width << " pixels, a speck in " << every << ", threshold " << threshold << ", channels "
              << channels;
        }
      }
    }
  }
}

// Bytes from both ends of the range and its middle: means near 127 and 128 with
// neighbours 127 or 128 away on both sides, where a distance taken modulo 256 could
// tie or wrap.
struct ExtremesImage {
  DibShape shape;
  std::uint32_t seed;
  void fill(TestDib& img) const {
    static constexpr std::array<std::uint8_t, 10> kValues = {0, 1, 2, 126, 127, 128, 129, 253, 254, 255};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> pick(0, kValues.size() - 1);
    img.fillBytes([&](std::uint32_t, std::uint32_t) { return kValues[pick(gen)]; });
  }
};

TEST_P(FastFilters, DespeckleMatchesReferenceOnExtremeValues) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    const ExtremesImage image{DibShape{static_cast<std::int32_t>(20 + 7 * seed), 7}, seed};
    for (const std::int16_t threshold : std::initializer_list<std::int16_t>{0, 10, 126, 127, 128}) {
      const auto filter = [&](void* img) { return FilterDespeckle(img, 7, threshold); };
      ASSERT_TRUE(RunAt(GetParam(), image, filter) == RunAt(SimdLevel::kReference, image, filter))
          << "seed " << seed << ", threshold " << threshold;
    }
  }
}

// With no callback installed the fast walk builds the padded copy band by band. Run
// with no callback at `level` on `threads` threads (every image on threads), the
// result, bytes and blocks must be those of the reference walk over the whole copy.
struct BandedRun {
  std::int16_t result = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> blocks;
  bool operator==(const BandedRun&) const = default;
};

template <class Image, class Filter>
BandedRun RunWithoutCallback(SimdLevel level, std::int16_t threads, const Image& image, Filter&& filter) {
  const qvtest::ScopedSimdLevel forced(level);
  const std::int16_t previous = SetThreadCount(threads);
  const std::uint64_t least = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  TestDib img(image.shape);
  image.fill(img);
  BandedRun out;
  {
    AllocationLog allocations;
    out.result = filter(img.get());
    out.blocks = allocations.sizes();
  }
  out.bytes = img.bytes();
  SetBytesPerWalkThread(least);
  SetThreadCount(previous);
  return out;
}

TEST_P(FastFilters, BandedCopyMatchesTheWholeCopyAtEveryThreadCount) {
  struct Case {
    const char* name;
    std::function<std::int16_t(void*)> filter;
  };
  static const std::int16_t k3[] = {-1, -2, -1, -2, 13, -2, -1, -2, -1};
  static const std::int16_t k5x5[25] = {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1};
  static const std::int16_t k1x6[] = {2, 0, -1, 0, 3, 1};
  static const std::vector<std::int16_t> k17 = [] {
    std::vector<std::int16_t> k(17 * 17, 1);
    k[17 * 8 + 8] = -30;
    return k;
  }();
  const std::vector<Case> cases = {
      {"3x3", [](void* i) { return FilterConvolution(i, 7, k3, 3, 3, 3, 5, 0); }},
      {"5x5, one channel", [](void* i) { return FilterConvolution(i, 2, k5x5, 5, 5, 256, 0, 0); }},
      {"1x6: an even height", [](void* i) { return FilterConvolution(i, 5, k1x6, 1, 6, -3, 50, 0); }},
      {"17x17: beyond the banded border", [](void* i) { return FilterConvolution(i, 7, k17.data(), 17, 17, 7, 0, 0); }},
      {"blur", [](void* i) { return FilterBlur(i, 7); }},
      {"sharpen", [](void* i) { return FilterSharpen(i, 7, 1); }},
      {"despeckle", [](void* i) { return FilterDespeckle(i, 7, 10); }},
  };
  // Heights below, at and past a chunk of the ring and a band's share; widths of one
  // pixel, a few and of several runs.
  std::uint32_t seed = 99;
  for (const Case& c : cases) {
    for (const std::int32_t width : {1, 6, 37, 600}) {
      for (const std::int32_t height : {1, 2, 3, 16, 17, 40, 131}) {
        const RandomImage image{DibShape{width, height, 24, width % 2 == 0 ? 2u : 0u}, seed++, 255};
        const BandedRun reference = RunWithoutCallback(SimdLevel::kReference, 1, image, c.filter);
        for (const std::int16_t threads : std::initializer_list<std::int16_t>{1, 2, 3, 5, 15}) {
          ASSERT_TRUE(RunWithoutCallback(GetParam(), threads, image, c.filter) == reference)
              << c.name << ", " << width << " x " << height << ", " << threads << " threads";
        }
      }
    }
  }
}

// With no callback, despeckle works on the image rows in place, keeping the rows it
// still needs as it goes: every tail length of every vector width, rows shorter than
// two vectors, every mask and the thresholds at the ends (bands on several threads:
// below and BandedCopyMatchesTheWholeCopyAtEveryThreadCount).
TEST_P(FastFilters, DespeckleInPlaceMatchesReferenceOnEveryWidthAndMask) {
  for (const std::int16_t threshold : std::initializer_list<std::int16_t>{0, 10, 254, 255, -1}) {
    for (const int spread : {3, 255}) {
      for (const RandomImage& image : EdgeImages(spread)) {
        for (const std::uint16_t channels : kMasks) {
          const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
          ASSERT_TRUE(RunWithoutCallback(GetParam(), 1, image, filter) ==
                      RunWithoutCallback(SimdLevel::kReference, 1, image, filter))
              << "threshold " << threshold << ": " << Describe(image, channels);
        }
      }
    }
  }
}

TEST_P(FastFilters, DespeckleInPlaceMatchesReferenceOnSpeckledPaperAndExtremes) {
  std::uint32_t seed = 11;
  for (const std::int32_t width : {1, 21, 22, 43, 64, 70, 600}) {
    const SpeckledImage paper{DibShape{width, 9, 24, width % 2 == 0 ? 2u : 0u}, seed++, 2, 50};
    const ExtremesImage extremes{DibShape{width, 7}, seed++};
    for (const std::int16_t threshold : std::initializer_list<std::int16_t>{0, 4, 127, 128}) {
      for (const std::uint16_t channels : {std::uint16_t{7}, std::uint16_t{5}}) {
        const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
        ASSERT_TRUE(RunWithoutCallback(GetParam(), 1, paper, filter) ==
                    RunWithoutCallback(SimdLevel::kReference, 1, paper, filter))
            << "paper, " << width << " pixels, threshold " << threshold << ", channels " << channels;
        ASSERT_TRUE(RunWithoutCallback(GetParam(), 1, extremes, filter) ==
                    RunWithoutCallback(SimdLevel::kReference, 1, extremes, filter))
            << "extremes, " << width << " pixels, threshold " << threshold << ", channels " << channels;
      }
    }
  }
}

// A level that filters a few rows to a pass does so in groups from the top of each
// band, the last group shorter: every height up to three groups and a row, on one
// thread and on three (bands that start and end inside a group), for rows only the
// windows on the stack cover, rows with one vector inside and long rows.
TEST_P(FastFilters, DespeckleInPlaceMatchesReferenceInGroupsOfRows) {
  std::uint32_t seed = 71;
  for (const std::int32_t width : {1, 43, 44, 66, 600}) {
    for (std::int32_t height = 1; height <= 13; ++height) {
      const RandomImage image{DibShape{width, height, 24, width % 2 == 0 ? 2u : 0u}, seed++, 40};
      for (const std::uint16_t channels : {std::uint16_t{7}, std::uint16_t{6}}) {
        const auto filter = [&](void* img) { return FilterDespeckle(img, channels, 3); };
        const BandedRun reference = RunWithoutCallback(SimdLevel::kReference, 1, image, filter);
        for (const std::int16_t threads : std::initializer_list<std::int16_t>{1, 3}) {
          ASSERT_TRUE(RunWithoutCallback(GetParam(), threads, image, filter) == reference)
              << width << " x " << height << ", channels " << channels << ", " << threads << " threads";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, FastFilters,
                         testing::ValuesIn(qvtest::LevelsOfKernels({ConvolutionKernelLevels(),
                                                                    DespeckleKernelLevels()})),
                         qvtest::SimdLevelTestName);

// Every copy byte holds the image byte at the nearest position inside the image,
// for borders that differ on every side.
TEST(PaddedCopy, RepeatsTheEdgesOnEverySide) {
  const std::vector<CopyBorders> borderSets{{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 1, 0, 3}, {0, 4, 2, 0}};
  for (const DibShape shape : {DibShape{1, 1}, DibShape{4, 3}, DibShape{3, 5, 24, 2}}) {
    TestDib img(shape);
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y * 41 + i * 7 + 1); });
    const PackedDib dib(img.get());
    for (const CopyBorders& b : borderSets) {
      const PaddedCopy copy(dib, b);
      ASSERT_TRUE(copy.Obtained());
      copy.Fill(dib);
      const auto w = static_cast<std::int64_t>(shape.width);
      const auto h = static_cast<std::int64_t>(shape.height);
      ASSERT_EQ(copy.RowLength(), 3 * (w + b.left + b.right));
      ASSERT_EQ(copy.RowCount(), h + b.top + b.bottom);
      for (std::int64_t r = 0; r < copy.RowCount(); ++r) {
        const auto y = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r - b.top, 0, h - 1));
        for (std::int64_t c = 0; c < w + b.left + b.right; ++c) {
          const auto x = static_cast<std::uint32_t>(std::clamp<std::int64_t>(c - b.left, 0, w - 1));
          for (std::size_t byte = 0; byte < 3; ++byte) {
            ASSERT_EQ(copy.From(static_cast<std::uint32_t>(r))[static_cast<std::size_t>(3 * c) + byte],
                      img.pixel(x, y)[byte])
                << shape.width << " x " << shape.height << ", borders " << b.left << b.right << b.top
                << b.bottom << ", copy pixel " << c << " of row " << r;
          }
        }
      }
    }
  }
}

// The banded walk hands every row the copy rows the whole copy holds for it, while
// each row's image bytes are overwritten as soon as it is done (on any thread), and
// makes the reports of the whole walk in order. The row it offers to prefetch is a
// whole image row whose copy row is not built yet, and tall images get such offers.
TEST(PaddedCopy, BandsShowTheImageAsItWasBeforeAnyRowWasWritten) {
  const std::vector<CopyBorders> borderSets{{1, 1, 1, 1}, {2, 2, 2, 2}, {0, 3, 0, 5}, {1, 0, 3, 0}, {8, 8, 8, 8}};
  const std::uint64_t least = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  for (const std::int16_t threads : std::initializer_list<std::int16_t>{1, 2, 4, 15}) {
    const std::int16_t previous = SetThreadCount(threads);
    for (const std::int32_t height : {1, 2, 5, 16, 33, 100}) {
      for (const CopyBorders& b : borderSets) {
        TestDib img(DibShape{7, height});
        img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y * 29 + i * 3 + 1); });
        const PackedDib dib(img.get());
        const PaddedCopy whole(dib, b);
        ASSERT_TRUE(whole.Obtained());
        whole.Fill(dib);
        const PaddedCopy banded(dib, b);
        ASSERT_TRUE(banded.Obtained());
        const std::size_t windowBytes = std::size_t{whole.RowLength()} * (b.top + b.bottom + 1);
        std::vector<int> seen(static_cast<std::size_t>(height), 0);
        std::atomic<int> offers{0};
        ProgressRecorder progress;
        ASSERT_TRUE(WalkCopyBands(dib, banded, [&](std::uint32_t y, std::span<const std::uint8_t> windows,
                                                   std::span<const std::uint8_t> ahead) {
          ++seen[y];
          if (!ahead.empty()) {
            ++offers;
            std::uint32_t q = 0;
            while (q < dib.Rows() && dib.RowPixels(q).data() != ahead.data()) ++q;
            ASSERT_LT(q, dib.Rows()) << "row " << y << " offers bytes that are no image row";
            EXPECT_EQ(ahead.size(), dib.RowPixels(q).size());
            EXPECT_GT(q, y + b.bottom) << "row " << y << " offers a row already copied";
          }
          ASSERT_GE(windows.size(), windowBytes) << "row " << y;
          EXPECT_TRUE(std::equal(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(windowBytes),
                                 whole.From(y).begin()))
              << threads << " threads, height " << height << ", borders " << b.left << b.right << b.top << b.bottom
              << ", row " << y;
          for (std::uint8_t& byte : dib.RowPixels(y)) byte = 0xEE;
        }));
        EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(height), 1));
        if (threads == 1 && height == 100) {
          EXPECT_GT(offers.load(), 0);
        }
        std::vector<std::pair<std::int32_t, std::int32_t>> expected;
        for (std::int32_t r = 0; r < height; ++r) expected.emplace_back(r, height);
        EXPECT_EQ(progress.rows(), expected);
        EXPECT_FALSE(banded.Filled());
      }
    }
    SetThreadCount(previous);
  }
  SetBytesPerWalkThread(least);
}

// A callback installed when the call starts gets today's whole copy; without one the
// copy's block is obtained and released (the same blocks) but left as it came.
TEST(PaddedCopy, OnlyACallbackFreeFastCallLeavesTheBlockUnfilled) {
  TestDib img(DibShape{5, 4});
  img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y + i + 1); });
  const PackedDib dib(img.get());
  {
    const PaddedCopy copy(dib, CopyBorders{1, 1, 1, 1});
    copy.FillUnlessBanded(dib);
    EXPECT_FALSE(copy.Filled());
  }
  {
    ProgressRecorder progress;
    const PaddedCopy copy(dib, CopyBorders{1, 1, 1, 1});
    copy.FillUnlessBanded(dib);
    EXPECT_TRUE(copy.Filled());
  }
  {
    SetCopyInBands(false);
    const PaddedCopy copy(dib, CopyBorders{1, 1, 1, 1});
    copy.FillUnlessBanded(dib);
    EXPECT_TRUE(copy.Filled());
    SetCopyInBands(true);
  }
}

// The multiply-shift quotient equals the truncating division for every divisor, on
// the numerators where an error would first show: the bound itself, and each side
// of multiples of the divisor near 0 and near the bound.
TEST(TruncatingDivider, EqualsTruncatingDivision) {
  const std::vector<std::uint32_t> bounds{0, 1, 255, 2295, 32767, 32768, 65535, 8421504u * 255u};
  for (const std::uint32_t bound : bounds) {
    for (int d = -32768; d <= 32767; ++d) {
      if (d == 0) continue;
      const TruncatingDivider divider(static_cast<std::int16_t>(d), bound);
      const auto a = static_cast<std::int64_t>(std::abs(d));
      const auto check = [&](std::int64_t n) {
        if (n > bound || n < -std::int64_t{bound}) return;
        const auto value = static_cast<std::int32_t>(n);
        const std::int32_t expected = value / d;
        if (divider.Divide(value) != expected) {
          FAIL() << value << " / " << d << " (bound " << bound << "): " << divider.Divide(value);
        }
        if (divider.Narrow() && divider.DivideNarrow(value) != expected) {
          FAIL() << value << " / " << d << " narrow (bound " << bound << ")";
        }
      };
      const std::int64_t top = bound - bound % a;
      for (const std::int64_t m : {std::int64_t{0}, a, 2 * a, top - a, top}) {
        for (const std::int64_t n : {m - 1, m, m + 1}) {
          check(n);
          check(-n);
        }
      }
      check(bound);
      check(-std::int64_t{bound});
      if (HasFailure()) return;
    }
  }
}

// The 16-bit rule equals the truncating division for every divisor and every
// numerator the 16-bit sums can hold, under each bound on them (which may let the rule
// leave its shift out): at each side of every multiple of the divisor up to the bound
// (where an error would first show), and at every numerator for the divisors whose
// rule is special (±1, ±2, powers of two, the extremes).
TEST(ShortTruncatingDivider, EqualsTruncatingDivision) {
  for (const int bound : {255, 2295, 5610, 32767}) {
    SCOPED_TRACE(bound);
    const auto check = [bound](const ShortTruncatingDivider& divider, int n, int d) {
      if (n < -bound || n > bound) return true;
      return divider.Divide(static_cast<std::int16_t>(n)) == n / d;
    };
    for (int d = -32768; d <= 32767; ++d) {
      if (d == 0) continue;
      const ShortTruncatingDivider divider(static_cast<std::int16_t>(d), static_cast<std::uint32_t>(bound));
      const int a = std::abs(d);
      for (int m = 0; m <= bound + a; m += a) {
        for (const int n : {m - 1, m, m + 1, bound}) {
          ASSERT_TRUE(check(divider, n, d)) << n << " / " << d;
          ASSERT_TRUE(check(divider, -n, d)) << -n << " / " << d;
        }
      }
    }
    for (const int d : {1, -1, 2, -2, 3, 6, 9, 64, 4096, 32767, -32767, -32768}) {
      const ShortTruncatingDivider divider(static_cast<std::int16_t>(d), static_cast<std::uint32_t>(bound));
      for (int n = -bound; n <= bound; ++n) ASSERT_TRUE(check(divider, n, d)) << n << " / " << d;
    }
  }
  // The bound leaves the shift out for the divisors of the presets.
  for (const auto& [d, bound] : {std::pair{9, 2295}, std::pair{4, 5100}, std::pair{6, 5610}, std::pair{16, 4080}}) {
    EXPECT_EQ(ShortTruncatingDivider(static_cast<std::int16_t>(d), static_cast<std::uint32_t>(bound)).Shift(), 0)
        << d;
  }
}

}  // namespace
}  // namespace qv
