// The fast filter loops against their reference loops: the same bytes (header, fill
// bytes and colour table included), the same reports and the same blocks, on random
// images and arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "filters/filters.h"
#include "filters/padded_copy.h"
#include "filters/truncating_division.h"
#include "frame/dispatch.h"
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

// Runs `filter` on a fresh image made by `make`, on the reference or the fast path.
template <class Make, class Filter>
Outcome RunOn(bool reference, Make&& make, Filter&& filter) {
  ForceSimdLevel(reference ? std::optional(SimdLevel::kReference) : std::nullopt);
  TestDib img(make.shape);
  make.fill(img);
  Outcome out;
  {
    ProgressRecorder progress;
    AllocationLog allocations;
    out.result = filter(img.get());
    out.reports = progress.reports();
    out.blocks = allocations.sizes();
  }
  ForceSimdLevel(std::nullopt);
  out.bytes = img.bytes();
  return out;
}

// A random image: sizes that cross the fast loop's run length, colour tables, and
// pixel values from a narrow or a full range (narrow ranges make ties and flat areas).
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

TEST(FilterConvolutionFast, MatchesReferenceOnRandomInput) {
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
    const Outcome reference = RunOn(true, image, filter);
    const Outcome fast = RunOn(false, image, filter);
    ASSERT_EQ(reference.result, 1);
    ASSERT_TRUE(fast == reference) << "trial " << trial << ": " << image.shape.width << " x " << image.shape.height
                                   << ", kernel " << kw << " x " << kh << ", divisor " << divisor << ", bias "
                                   << bias << ", threshold " << threshold << ", channels " << channels;
  }
}

TEST(FilterConvolutionFast, PresetsMatchReference) {
  std::mt19937 gen(7);
  for (int trial = 0; trial < 60; ++trial) {
    const RandomImage image = MakeImage(gen);
    const auto channels = static_cast<std::uint16_t>(RandomInt16(gen, 0, 7));
    const std::uint16_t strong = Pick<std::uint16_t>(gen, {0, 1});
    for (const auto& filter : {std::function<std::int16_t(void*)>([&](void* img) { return FilterBlur(img, channels); }),
                               std::function<std::int16_t(void*)>(
                                   [&](void* img) { return FilterSharpen(img, channels, strong); })}) {
      ASSERT_TRUE(RunOn(false, image, filter) == RunOn(true, image, filter)) << "trial " << trial;
    }
  }
}

TEST(FilterDespeckleFast, MatchesReferenceOnRandomInput) {
  std::mt19937 gen(1337);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomImage image = MakeImage(gen);
    const std::int16_t threshold =
        Pick<std::int16_t>(gen, {0, 1, 2, 5, 10, 50, 254, 255, 256, -1, -300, -32768, 32767});
    const auto channels = static_cast<std::uint16_t>(RandomInt16(gen, 0, 15));
    const auto filter = [&](void* img) { return FilterDespeckle(img, channels, threshold); };
    const Outcome reference = RunOn(true, image, filter);
    ASSERT_EQ(reference.result, 0);
    ASSERT_TRUE(RunOn(false, image, filter) == reference)
        << "trial " << trial << ": " << image.shape.width << " x " << image.shape.height << ", threshold "
        << threshold << ", channels " << channels;
  }
}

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

}  // namespace
}  // namespace qv
