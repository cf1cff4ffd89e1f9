// The streamed row copy at every level of the machine against memcpy: every length
// around the vector sizes, every alignment of the destination and the source, and
// guard bytes around the row that it may not touch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "frame/streaming.h"
#include "support/simd_levels.h"

namespace qv {
namespace {

class StreamedRowCopyLevels : public testing::TestWithParam<SimdLevel> {};

TEST_P(StreamedRowCopyLevels, SameBytesAsMemcpy) {
  const qvtest::ScopedSimdLevel forced(GetParam());
  RowCopyFn* const copy = PickKernel(kStreamedRowCopyKernels);
  constexpr std::size_t kGuard = 64;
  std::vector<std::size_t> lengths(200);
  std::iota(lengths.begin(), lengths.end(), std::size_t{0});
  lengths.insert(lengths.end(), {255, 256, 257, 1000, 8187});
  std::vector<std::uint8_t> src(8187 + 3 * kGuard);
  std::iota(src.begin(), src.end(), std::uint8_t{7});
  for (const std::size_t bytes : lengths) {
    for (std::size_t shift = 0; shift < 64; shift += bytes < 200 ? 9 : 1) {
      std::vector<std::uint8_t> expected(bytes + 3 * kGuard, 0xA5), actual(expected);
      const std::uint8_t* from = src.data() + kGuard + shift / 2;
      std::memcpy(expected.data() + kGuard + shift, from, bytes);
      copy(actual.data() + kGuard + shift, from, bytes);
      EndStreamedStores();
      ASSERT_EQ(actual, expected) << bytes << " bytes, shift " << shift;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamedRowCopyLevels,
                         testing::ValuesIn(LevelsWithOwnKernel(kStreamedRowCopyKernels)),
                         qvtest::SimdLevelTestName);

// Small results keep memcpy; large ones stream at a vector level, and a copy at the
// reference level never streams.
TEST(RowCopyFor, StreamsOnlyLargeResultsAtAVectorLevel) {
  EXPECT_FALSE(StreamsResult(kStreamedResultBytes - 1));
  EXPECT_TRUE(StreamsResult(kStreamedResultBytes));
  EXPECT_NE(RowCopyFor(false), PickKernel(kStreamedRowCopyKernels));
  {
    const qvtest::ScopedSimdLevel forced(SimdLevel::kReference);
    EXPECT_NE(RowCopyFor(true), PickKernel(kStreamedRowCopyKernels));
  }
  if (ActiveSimdLevel() != SimdLevel::kReference) {
    EXPECT_EQ(RowCopyFor(true), PickKernel(kStreamedRowCopyKernels));
  }
}

}  // namespace
}  // namespace qv
