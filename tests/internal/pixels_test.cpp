// The pixel-buffer conversions' fast row loops at every instruction-set level of the
// machine against the reference loops: every layout, both directions, every tail
// length of every step, with guard bytes around each row that no loop may touch;
// and the whole conversion on threads against one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "frame/threads.h"
#include "pixels/pixels.h"
#include "qvimage.h"
#include "qvmemory.h"
#include "support/simd_levels.h"

namespace qv {
namespace {

constexpr PixelLayout kLayouts[] = {PixelLayout::kRgb, PixelLayout::kBgr, PixelLayout::kGrey, PixelLayout::kRgba,
                                    PixelLayout::kBgra};
constexpr std::size_t kGuard = 64;

std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(random());
  return v;
}

// A row of `bytes` bytes between two guards, all of it noise.
struct GuardedRow {
  explicit GuardedRow(std::size_t bytes, std::uint32_t seed) : all(Noise(bytes + 2 * kGuard, seed)) {}
  std::uint8_t* data() { return all.data() + kGuard; }
  std::vector<std::uint8_t> all;
};

std::vector<std::size_t> Widths() {
  std::vector<std::size_t> widths;
  for (std::size_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (const std::size_t w : {127u, 128u, 129u, 1000u, 2729u}) widths.push_back(w);
  return widths;
}

class PixelRowLevels : public testing::TestWithParam<SimdLevel> {};

TEST_P(PixelRowLevels, IntoADibAsTheReference) {
  const qvtest::ScopedSimdLevel forced(GetParam());
  RowToDibFn* const fast = PickKernel(kRowToDibKernels);
  for (const PixelLayout layout : kLayouts) {
    const std::size_t bytes = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    for (const std::size_t width : Widths()) {
      for (const bool withAlpha : {false, true}) {
        const auto src = Noise(width * bytes, static_cast<std::uint32_t>(width));
        GuardedRow expected(3 * width, 1), actual(3 * width, 1);
        GuardedRow expectedAlpha(3 * width, 2), actualAlpha(3 * width, 2);
        RowToDibReference(layout, src.data(), expected.data(), withAlpha ? expectedAlpha.data() : nullptr, width);
        fast(layout, src.data(), actual.data(), withAlpha ? actualAlpha.data() : nullptr, width);
        ASSERT_EQ(actual.all, expected.all) << "layout " << int(layout) << " width " << width;
        ASSERT_EQ(actualAlpha.all, expectedAlpha.all) << "layout " << int(layout) << " width " << width;
      }
    }
  }
}

TEST_P(PixelRowLevels, OutOfADibAsTheReference) {
  const qvtest::ScopedSimdLevel forced(GetParam());
  RowFromDibFn* const fast = PickKernel(kRowFromDibKernels);
  for (const PixelLayout layout : kLayouts) {
    const std::size_t bytes = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    for (const std::size_t width : Widths()) {
      for (const bool withAlpha : {false, true}) {
        const auto bgr = Noise(3 * width, static_cast<std::uint32_t>(width));
        const auto alpha = Noise(3 * width, static_cast<std::uint32_t>(width) + 1);
        GuardedRow expected(width * bytes, 3), actual(width * bytes, 3);
        const std::uint8_t* a = withAlpha ? alpha.data() : nullptr;
        RowFromDibReference(layout, bgr.data(), a, expected.data(), width);
        fast(layout, bgr.data(), a, actual.data(), width);
        ASSERT_EQ(actual.all, expected.all) << "layout " << int(layout) << " width " << width;
      }
    }
  }
}

// Every pixel value through the grey loop: sixteen at a time, so the vector part runs.
TEST_P(PixelRowLevels, GreyOfEveryPixelAsTheReference) {
  const qvtest::ScopedSimdLevel forced(GetParam());
  RowFromDibFn* const fast = PickKernel(kRowFromDibKernels);
  const std::size_t width = 4096;
  std::vector<std::uint8_t> bgr(3 * width), expected(width), actual(width);
  for (std::uint32_t start = 0; start < (1u << 24); start += width) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t v = start + i;
      bgr[3 * i] = static_cast<std::uint8_t>(v);
      bgr[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      bgr[3 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    }
    RowFromDibReference(PixelLayout::kGrey, bgr.data(), nullptr, expected.data(), width);
    fast(PixelLayout::kGrey, bgr.data(), nullptr, actual.data(), width);
    ASSERT_EQ(actual, expected) << "pixels from " << start;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, PixelRowLevels,
                         testing::ValuesIn(qvtest::LevelsOfKernels({LevelsWithOwnKernel(kRowToDibKernels),
                                                                    LevelsWithOwnKernel(kRowFromDibKernels)})),
                         qvtest::SimdLevelTestName);

TEST(PixelConversionThreads, SameBlocksAndPixelsAsOneThread) {
  const std::uint64_t minimum = BytesPerWalkThread();
  SetBytesPerWalkThread(0);  // every image is split, however small
  const std::int32_t width = 37, height = 301;
  const auto source = Noise(std::size_t{4} * width * height, 9);
  auto convert = [&](std::int16_t threads) {
    QVIP_SETTHREADS(threads);
    void* alpha = nullptr;
    void* image = QVIP_DIBFROMPIXELS(source.data(), width, height, 4 * width, QVIP_PIXELS_BGRA, &alpha);
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(image),
                                  static_cast<const std::uint8_t*>(image) + QVMM_SIZE(image));
    out.insert(out.end(), static_cast<const std::uint8_t*>(alpha),
               static_cast<const std::uint8_t*>(alpha) + QVMM_SIZE(alpha));
    std::vector<std::uint8_t> back(source.size());
    EXPECT_EQ(QVIP_DIBTOPIXELS(image, alpha, back.data(), 4 * width, QVIP_PIXELS_RGBA), 1);
    out.insert(out.end(), back.begin(), back.end());
    QVMM_FREE(image);
    QVMM_FREE(alpha);
    return out;
  };
  const auto one = convert(1);
  const auto four = convert(4);
  QVIP_SETTHREADS(1);
  SetBytesPerWalkThread(minimum);
  EXPECT_EQ(four, one);
}

}  // namespace
}  // namespace qv
