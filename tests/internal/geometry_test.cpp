// The geometry family's fast loops against its reference loops, at every level the
// machine has: resample (nearest and bilinear) and the kernel's quarter turn give the
// same bytes (fill bytes included), the same reports and the same allocations. And
// the integer weights of the fast resample against the extended-precision products
// they stand for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "frame/extended.h"
#include "frame/streaming.h"
#include "frame/threads.h"
#include "geometry/resample_loops.h"
#include "kernel/kernel.h"
#include "kernel/kernel_loops.h"
#include "support/simd_levels.h"
#include "support/test_dib.h"

namespace qv {
namespace {

// T(d × fx) as the reference forms it: the exact product, truncated toward zero.
int ExtendedTruncation(int d, std::uint32_t acc, std::uint32_t n) {
  return static_cast<int>(Extended(d) * Extended(ResampleWeight(acc, n)));
}

// Every difference and every accumulator of each divisor gives the reference's
// truncated product.
void ExpectWeightsExact(std::uint32_t n) {
  for (std::uint32_t acc = 0; acc < n; ++acc) {
    const TruncationWeight weight = MakeTruncationWeight(acc, n);
    for (int d = -255; d <= 255; ++d) {
      const int expected = ExtendedTruncation(d, acc, n);
      if (TruncateWeighted(d, weight) != expected) {
        FAIL() << "d " << d << " acc " << acc << " n " << n << ": " << TruncateWeighted(d, weight)
               << " instead of " << expected;
      }
    }
  }
}

TEST(ResampleWeights, TruncateLikeExtendedProductsForEverySmallDivisor) {
  for (std::uint32_t n = 1; n <= 300; ++n) {
    ExpectWeightsExact(n);
    if (HasFatalFailure()) return;
  }
}

// The largest divisors (where 255 / 2^23 comes closest to 1 / n), and divisors with
// many factors, whose quotients land on integers for many differences.
TEST(ResampleWeights, TruncateLikeExtendedProductsForLargeDivisors) {
  for (const std::uint32_t n : {32767u, 32766u, 27720u, 5458u, 2048u, 65u * 63u}) {
    ExpectWeightsExact(n);
    if (HasFatalFailure()) return;
  }
}

// Every product that lands on an integer, for every divisor up to 32,767: the one
// case where the weight's side of acc / n decides the truncation. acc / n = i / g in
// lowest terms, and d × acc / n is an integer exactly when g divides d.
TEST(ResampleWeights, TruncateLikeExtendedProductsWhereverTheQuotientIsAnInteger) {
  for (std::uint32_t g = 2; g <= 255; ++g) {
    for (std::uint32_t i = 1; i < g; ++i) {
      if (std::gcd(i, g) != 1) continue;
      for (std::uint32_t m = 1; m * g <= 32767; ++m) {
        const std::uint32_t n = m * g;
        const std::uint32_t acc = m * i;
        const TruncationWeight weight = MakeTruncationWeight(acc, n);
        for (int d = static_cast<int>(g); d <= 255; d += static_cast<int>(g)) {
          for (const int signedD : {d, -d}) {
            const int expected = ExtendedTruncation(signedD, acc, n);
            ASSERT_EQ(TruncateWeighted(signedD, weight), expected)
                << "d " << signedD << " acc " << acc << " n " << n;
          }
        }
      }
    }
  }
}

struct Outcome {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;
  std::vector<std::uint32_t> allocations;
  bool replaced = false;
};

// Mostly extreme and repeated values, so that differences of ±255 and exact
// quotients (where a rounded product would cross an integer) are common.
void FillTestBytes(qvtest::TestDib& img, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::uint8_t palette[] = {0, 255, 3, 6, 1, 254, 128};
  img.fillBytes([&](std::uint32_t, std::uint32_t) {
    return random() % 2 ? palette[random() % 7] : static_cast<std::uint8_t>(random());
  });
}

template <class Op>
Outcome RunAt(SimdLevel level, const qvtest::DibShape& shape, std::uint32_t seed, Op op) {
  const qvtest::ScopedSimdLevel forced(level);
  qvtest::MemoryBalance balance;
  qvtest::TestDib img(shape);
  FillTestBytes(img, seed);
  Outcome out;
  {
    qvtest::ProgressRecorder recorder;
    qvtest::AllocationLog log;
    void* before = img.get();
    void* result = op(before);
    out.replaced = result != before;
    img.Replace(result);
    out.reports = recorder.rows();
    out.allocations = log.sizes();
  }
  out.bytes = img.bytes();
  return out;
}

void ExpectSame(const Outcome& fast, const Outcome& reference, const std::string& what) {
  EXPECT_EQ(fast.replaced, reference.replaced) << what;
  EXPECT_EQ(fast.bytes, reference.bytes) << what;
  EXPECT_EQ(fast.reports, reference.reports) << what;
  EXPECT_EQ(fast.allocations, reference.allocations) << what;
}

class GeometryLevels : public testing::TestWithParam<SimdLevel> {
 protected:
  void ExpectResampleMatches(std::int32_t W, std::int32_t H, std::int32_t w, std::int32_t h,
                             std::uint32_t seed = 7, std::uint16_t otherMode = 1) {
    for (const std::uint16_t interpolate : {std::uint16_t{0}, otherMode}) {
      auto op = [&](void* p) {
        return QVIP_RESAMPLE(p, static_cast<std::int16_t>(w), static_cast<std::int16_t>(h),
                             interpolate);
      };
      const qvtest::DibShape shape{W, H};
      ExpectSame(RunAt(GetParam(), shape, seed, op), RunAt(SimdLevel::kReference, shape, seed, op),
                 std::to_string(W) + "x" + std::to_string(H) + " -> " + std::to_string(w) + "x" +
                     std::to_string(h) + (interpolate ? " bilinear" : " nearest"));
    }
  }

  void ExpectRotateMatches(const qvtest::DibShape& shape, std::uint32_t seed = 11) {
    auto op = [](void* p) { return QVIP_ROTATE90(p, 0); };
    ExpectSame(RunAt(GetParam(), shape, seed, op), RunAt(SimdLevel::kReference, shape, seed, op),
               std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " +
                   std::to_string(shape.bitCount) + " bits");
  }
};

// Rotate's suite runs at the levels where the turn has a version of its own.
class RotateLevels : public GeometryLevels {};

// Every source width and every destination width from 1 to 70: each tail of every
// run and vector width, on both sides, enlarging and reducing.
TEST_P(GeometryLevels, ResampleMatchesTheReferenceForWidthsUpTo70) {
  for (std::int32_t width = 1; width <= 70; ++width) {
    ExpectResampleMatches(width, 3, 37, 4);
    ExpectResampleMatches(23, 2, width, 3);
    ExpectResampleMatches(width, 2, width + 1, 5);
  }
}

TEST_P(GeometryLevels, ResampleMatchesTheReferenceOnRandomSizes) {
  std::mt19937 random(2024);
  auto size = [&](std::uint32_t most) { return static_cast<std::int32_t>(1 + random() % most); };
  for (std::uint32_t trial = 0; trial < 150; ++trial) {
    // Any non-zero mode interpolates.
    ExpectResampleMatches(size(90), size(30), size(200), size(60), trial,
                          static_cast<std::uint16_t>(1 + trial % 2));
  }
}

// Quotients j × W / w that fall on integers for many j, 1-pixel images, runs longer
// than one scratch run, and the extreme widths: one column to 32,767 and back.
TEST_P(GeometryLevels, ResampleMatchesTheReferenceOnEdgeSizes) {
  const std::int32_t sizes[][4] = {
      {2, 2, 6, 6},       {3, 3, 9, 12},      {4, 2, 12, 6},    {6, 5, 3, 10},
      {5, 7, 15, 21},     {7, 1, 1, 9},       {1, 4, 5, 1},     {1, 1, 1, 1},
      {1, 1, 40, 3},      {40, 3, 1, 1},      {1, 2, 32767, 2}, {32767, 2, 1, 3},
      {1300, 3, 2600, 4}, {2729, 2, 1364, 3}, {9, 255, 9, 256}, {255, 3, 256, 2}};
  for (const auto& s : sizes) ExpectResampleMatches(s[0], s[1], s[2], s[3]);
}

TEST_P(GeometryLevels, ResampleOfAnEmptyRowGivesBlackRowsAndTheSameReports) {
  ExpectResampleMatches(0, 3, 4, 5);
}

// The fast walk with its destination rows streamed, against the reference walk on a
// target of the same shape. Both targets start poisoned, so a pixel byte the fast
// walk leaves unwritten, or a fill byte it writes, shows as a difference.
struct StreamedRun {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;
  std::vector<std::uint32_t> allocations;
};

StreamedRun RunStreamed(std::optional<SimdLevel> level, const qvtest::TestDib& source, std::int32_t w,
                        std::int32_t h, std::uint32_t colours, bool interpolate) {
  qvtest::TestDib target(qvtest::DibShape{.width = w, .height = h, .clrUsed = colours});
  std::memset(static_cast<std::uint8_t*>(target.get()) + target.bitsOffset(), 0xA5,
              std::size_t{target.stride()} * static_cast<std::uint32_t>(h));
  StreamedRun run;
  {
    qvtest::ProgressRecorder recorder;
    qvtest::AllocationLog log;
    if (level) {
      const qvtest::ScopedSimdLevel forced(*level);
      ResampleFast(PackedDib(source.get()), PackedDib(target.get()), interpolate, true);
    } else {
      ResampleReference(PackedDib(source.get()), PackedDib(target.get()), interpolate);
    }
    run.reports = recorder.rows();
    run.allocations = log.sizes();
  }
  run.bytes = target.bytes();
  return run;
}

// Destination rows at every 4-byte offset from a cache line (the colour table moves
// the rows), shorter than a line, a whole number of lines, and longer than one piece
// of the streamed blend; on one thread and on four, where neighbouring rows (sharing
// a line) are written by different threads.
TEST_P(GeometryLevels, StreamedResultMatchesTheReferenceAtEveryRowAlignment) {
  const std::uint64_t minimum = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  const std::int32_t sizes[][4] = {{5, 3, 1, 4},    {9, 4, 5, 9},    {37, 5, 21, 4},   {40, 3, 64, 5},
                                   {13, 6, 85, 12}, {90, 7, 45, 3},  {300, 4, 700, 7}, {1000, 3, 1400, 5},
                                   {700, 9, 350, 4}};
  for (const std::int16_t threads : {std::int16_t{1}, std::int16_t{4}}) {
    QVIP_SETTHREADS(threads);
    for (const auto& s : sizes) {
      qvtest::TestDib source(qvtest::DibShape{s[0], s[1]});
      FillTestBytes(source, static_cast<std::uint32_t>(s[0] * 31 + s[2]));
      NormalizePackedDib(PackedDib(source.get()));
      for (std::uint32_t colours = 0; colours < 16; ++colours) {
        for (const bool interpolate : {false, true}) {
          const StreamedRun expected = RunStreamed(std::nullopt, source, s[2], s[3], colours, interpolate);
          const StreamedRun actual = RunStreamed(GetParam(), source, s[2], s[3], colours, interpolate);
          const std::string what = std::to_string(s[0]) + "x" + std::to_string(s[1]) + " -> " +
                                   std::to_string(s[2]) + "x" + std::to_string(s[3]) + ", " +
                                   std::to_string(colours) + " colours, " + std::to_string(threads) +
                                   (interpolate ? " threads, bilinear" : " threads, nearest");
          EXPECT_EQ(actual.bytes, expected.bytes) << what;
          EXPECT_EQ(actual.reports, expected.reports) << what;
          EXPECT_EQ(actual.allocations, expected.allocations) << what;
        }
      }
    }
  }
  QVIP_SETTHREADS(1);
  SetBytesPerWalkThread(minimum);
}

#if defined(__linux__)
// Only memory that already has its pages is streamed into: a fresh mapping has none
// until it is written, and then has them all.
TEST(StreamedResults, GoOnlyToMemoryThatHasItsPages) {
  const std::size_t bytes = std::size_t{16} << 20;
  void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* memory = static_cast<std::uint8_t*>(raw);
  EXPECT_FALSE(HasPagesBehind(memory + 40, bytes - 40));
  EXPECT_FALSE(StreamsResultInto(memory + 40, bytes - 40));
  std::memset(memory, 1, bytes / 2);
  EXPECT_FALSE(HasPagesBehind(memory + 40, bytes - 40));
  std::memset(memory, 1, bytes);
  EXPECT_TRUE(HasPagesBehind(memory + 40, bytes - 40));
  EXPECT_TRUE(StreamsResultInto(memory + 40, bytes - 40));
  EXPECT_FALSE(StreamsResultInto(memory + 40, kStreamedResultBytes - 1));
  munmap(raw, bytes);
}
#endif

// A result large enough for Resample to stream it, through the entry point.
TEST_P(GeometryLevels, ResampleMatchesTheReferenceWhereTheResultIsStreamed) {
  const std::int32_t width = 1024, height = 700;
  ASSERT_TRUE(StreamsResult(std::uint64_t{2 * width} * 3 * (2 * height)));
  for (const std::uint16_t interpolate : {std::uint16_t{0}, std::uint16_t{1}}) {
    auto op = [&](void* p) {
      return QVIP_RESAMPLE(p, static_cast<std::int16_t>(2 * width), static_cast<std::int16_t>(2 * height),
                           interpolate);
    };
    const qvtest::DibShape shape{width, height};
    // The reference's result, made once for every level.
    static std::optional<Outcome> expected[2];
    if (!expected[interpolate]) expected[interpolate] = RunAt(SimdLevel::kReference, shape, 3, op);
    // The result's block comes uncleared from a released mapping of its size: one
    // poisoned first, so that a byte the walk leaves unwritten shows.
    const auto resultBytes = static_cast<std::uint32_t>(expected[interpolate]->bytes.size());
    void* poisoned = QVMM_ALLOCFLAGS(qvtest::kBlockFlags, resultBytes);
    ASSERT_NE(poisoned, nullptr);
    std::memset(poisoned, 0xA5, resultBytes);
    QVMM_FREE(poisoned);
    ExpectSame(RunAt(GetParam(), shape, 3, op), *expected[interpolate], interpolate ? "bilinear" : "nearest");
  }
}

TEST_P(RotateLevels, RotateMatchesTheReferenceForEveryDepthAndWidthUpTo70) {
  for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{24}, std::uint16_t{32}}) {
    for (std::int32_t width = 1; width <= 70; ++width) {
      ExpectRotateMatches({.width = width, .height = 3, .bitCount = bits});
      ExpectRotateMatches({.width = 5, .height = width, .bitCount = bits});
    }
    ExpectRotateMatches({.width = 1, .height = 1, .bitCount = bits});
    // Whole 16 × 16 blocks with every remainder of rows and pixels beside them, and
    // more than one square of blocks.
    for (const std::int32_t side : {15, 16, 17, 31, 32, 33, 47, 48, 63}) {
      ExpectRotateMatches({.width = side, .height = 48, .bitCount = bits});
      ExpectRotateMatches({.width = 32, .height = side, .bitCount = bits});
    }
    ExpectRotateMatches({.width = 131, .height = 97, .bitCount = bits});
    ExpectRotateMatches({.width = 300, .height = 261, .bitCount = bits});
    ExpectRotateMatches({.width = 0, .height = 4, .bitCount = bits});
  }
}

// Turns kept in one record: each quarter turn as the caller would get it from as
// many calls of the operation, at every level.
TEST_P(RotateLevels, TurnsHeldInOneRecordEqualOneTurnPerCall) {
  const qvtest::ScopedSimdLevel forced(GetParam());
  for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{24}, std::uint16_t{32}}) {
    for (int turns = 0; turns <= 4; ++turns) {
      qvtest::MemoryBalance balance;
      const qvtest::DibShape shape{.width = 7, .height = 5, .bitCount = bits};
      qvtest::TestDib byCalls(shape);
      qvtest::TestDib held(shape);
      FillTestBytes(byCalls, 5);
      FillTestBytes(held, 5);
      for (int t = 0; t < turns; ++t) byCalls.Replace(QVIP_ROTATE90(byCalls.get(), 0));

      KernelRecord record;
      ASSERT_TRUE(KernelLoad(record, held.get()));
      for (int t = 0; t < turns; ++t) ASSERT_TRUE(KernelRotate(record));
      const GlobalHandle handle = KernelExport(record);
      KernelRelease(record);
      ASSERT_TRUE(handle);
      qvtest::TestDib exported(1, 1);
      QVMM_FREE(exported.get());
      exported.Replace(LockGlobalHandle(handle));
      // The exported block as rotate passes it on: counted in the total from here.
      QVMM_ADJUSTALLOCATEDBYTES(QVMM_SIZE(exported.get()));

      std::vector<std::uint8_t> expected = byCalls.bytes();
      std::vector<std::uint8_t> got = exported.bytes();
      if (turns == 0) {
        // The caller's own block keeps its header; compare the pixel rows only.
        expected.erase(expected.begin(), expected.begin() + 40);
        got.erase(got.begin(), got.begin() + 40);
      }
      EXPECT_EQ(got, expected) << turns << " turns at " << bits << " bits";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFastLevel, GeometryLevels,
                         testing::ValuesIn(qvtest::FastSimdLevels()), qvtest::SimdLevelTestName);
INSTANTIATE_TEST_SUITE_P(EveryTurnLevel, RotateLevels, testing::ValuesIn(TurnKernelLevels()),
                         qvtest::SimdLevelTestName);

}  // namespace
}  // namespace qv
