// The pixel-buffer conversions' fast row loops at every instruction-set level of the
// machine against the reference loops: every layout, both directions, every tail
// length of every step, with guard bytes around each row that no loop may touch;
// and the whole conversion on threads against one thread.
#include <gtest/gtest.h>

#include <algorithm>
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

// A row of `bytes` bytes between two guards, all of it noise; the row starts `shift`
// bytes after a 64-byte boundary.
struct GuardedRow {
  GuardedRow(std::size_t rowBytes, std::uint32_t seed, std::size_t rowShift = 0)
      : bytes(rowBytes), shift(rowShift), buffer(Noise(64, seed)) {
    const auto noise = Noise(bytes + 2 * kGuard, seed);
    buffer.resize(bytes + 2 * kGuard + 128);
    std::copy(noise.begin(), noise.end(), data() - kGuard);
  }
  std::uint8_t* data() {
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data()) + kGuard;
    return buffer.data() + kGuard + (64 - at % 64) % 64 + shift;
  }
  // The row and its guards.
  std::vector<std::uint8_t> all() { return {data() - kGuard, data() + bytes + kGuard}; }
  std::size_t bytes, shift;
  std::vector<std::uint8_t> buffer;
};

// The writes a fast loop is tested with: ordinary stores, and streaming stores into
// rows at every alignment that matters to a 16-, 32- or 64-byte vector.
struct Writes {
  bool streaming;
  std::size_t shift;
};
constexpr Writes kWrites[] = {{false, 0}, {false, 7}, {true, 0}, {true, 1}, {true, 2},
                              {true, 15}, {true, 31}, {true, 33}, {true, 62}};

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
        for (const Writes writes : kWrites) {
          const auto src = Noise(width * bytes, static_cast<std::uint32_t>(width));
          GuardedRow expected(3 * width, 1, writes.shift), actual(3 * width, 1, writes.shift);
          GuardedRow expectedAlpha(3 * width, 2, writes.shift), actualAlpha(3 * width, 2, writes.shift);
          RowToDibReference(layout, src.data(), expected.data(), withAlpha ? expectedAlpha.data() : nullptr, width);
          fast(layout, src.data(), actual.data(), withAlpha ? actualAlpha.data() : nullptr, width, writes.streaming);
          ASSERT_EQ(actual.all(), expected.all()) << "layout " << int(layout) << " width " << width << " streaming "
                                              << writes.streaming << " shift " << writes.shift;
          ASSERT_EQ(actualAlpha.all(), expectedAlpha.all()) << "layout " << int(layout) << " width " << width;
        }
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
        for (const Writes writes : kWrites) {
          const auto bgr = Noise(3 * width, static_cast<std::uint32_t>(width));
          const auto alpha = Noise(3 * width, static_cast<std::uint32_t>(width) + 1);
          GuardedRow expected(width * bytes, 3, writes.shift), actual(width * bytes, 3, writes.shift);
          const std::uint8_t* a = withAlpha ? alpha.data() : nullptr;
          RowFromDibReference(layout, bgr.data(), a, expected.data(), width);
          fast(layout, bgr.data(), a, actual.data(), width, writes.streaming);
          ASSERT_EQ(actual.all(), expected.all()) << "layout " << int(layout) << " width " << width << " streaming "
                                              << writes.streaming << " shift " << writes.shift;
        }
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
    fast(PixelLayout::kGrey, bgr.data(), nullptr, actual.data(), width, false);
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

// A conversion large enough to be streamed, through the exports, on one thread and on
// four, at the machine's level against the reference loops: every block and buffer
// the same.
TEST(PixelConversionStreamed, SameAsTheReferenceLoops) {
  const std::int32_t width = 2049, height = 1400;  // 8.6 MB of DIB rows
  const auto source = Noise(std::size_t{4} * width * height, 10);
  auto convert = [&](int kind, std::int16_t threads) {
    QVIP_SETTHREADS(threads);
    const auto layout = static_cast<std::uint16_t>(kind);
    const auto bytes = static_cast<std::int32_t>(PixelLayoutBytes(layout));
    void* alpha = nullptr;
    void* image = QVIP_DIBFROMPIXELS(source.data(), width, height, bytes * width, layout, &alpha);
    EXPECT_NE(image, nullptr);
    std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(image),
                                  static_cast<const std::uint8_t*>(image) + QVMM_SIZE(image));
    std::vector<std::uint8_t> back(source.size());
    EXPECT_EQ(QVIP_DIBTOPIXELS(image, alpha, back.data(), bytes * width, layout), 1);
    out.insert(out.end(), back.begin(), back.end());
    QVMM_FREE(image);
    if (alpha != nullptr) QVMM_FREE(alpha);
    QVIP_SETTHREADS(1);
    return out;
  };
  for (const int layout : {QVIP_PIXELS_RGB, QVIP_PIXELS_BGR, QVIP_PIXELS_RGBA}) {
    std::vector<std::uint8_t> reference;
    {
      const qvtest::ScopedSimdLevel forced(SimdLevel::kReference);
      reference = convert(layout, 1);
    }
    EXPECT_EQ(convert(layout, 1), reference) << "layout " << layout;
    EXPECT_EQ(convert(layout, 4), reference) << "layout " << layout << " on four threads";
  }
}

}  // namespace
}  // namespace qv
