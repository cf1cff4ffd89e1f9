// Resample's fast walk against its reference walk: random images, sizes and modes
// give the same bytes, the same reports and the same allocations.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace qv {
namespace {

struct Outcome {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;
  std::vector<std::uint32_t> allocations;
};

Outcome ResampleWith(bool reference, std::int32_t W, std::int32_t H, std::int16_t w, std::int16_t h,
            std::uint16_t interpolate, std::uint32_t seed) {
  ForceSimdLevel(reference ? std::optional(SimdLevel::kReference) : std::nullopt);
  qvtest::TestDib img(W, H);
  std::mt19937 random(seed);
  // Mostly extreme and repeated values, so that differences of ±255 and exact
  // quotients (the cases where a rounded product would cross an integer) are common.
  const std::uint8_t palette[] = {0, 255, 3, 6, 1, 254, 128};
  img.fillBytes([&](std::uint32_t, std::uint32_t) {
    return random() % 2 ? palette[random() % 7] : static_cast<std::uint8_t>(random());
  });
  Outcome out;
  {
    qvtest::ProgressRecorder recorder;
    qvtest::AllocationLog log;
    img.Replace(QVIP_RESAMPLE(img.get(), w, h, interpolate));
    out.reports = recorder.rows();
    out.allocations = log.sizes();
  }
  out.bytes = img.bytes();
  ForceSimdLevel(std::nullopt);
  return out;
}

TEST(ResampleFastPath, MatchesTheReferenceOnRandomSizes) {
  std::mt19937 random(2024);
  auto size = [&](std::uint32_t most) { return static_cast<std::int32_t>(1 + random() % most); };
  for (int trial = 0; trial < 400; ++trial) {
    qvtest::MemoryBalance balance;
    const std::int32_t W = size(trial < 200 ? 9 : 70), H = size(trial < 200 ? 6 : 40);
    const auto w = static_cast<std::int16_t>(size(trial < 200 ? 40 : 150));
    const auto h = static_cast<std::int16_t>(size(trial < 200 ? 20 : 90));
    const auto interpolate = static_cast<std::uint16_t>(trial % 3);  // 0, 1 and another non-zero value
    const auto seed = static_cast<std::uint32_t>(trial);
    const Outcome fast = ResampleWith(false, W, H, w, h, interpolate, seed);
    const Outcome reference = ResampleWith(true, W, H, w, h, interpolate, seed);
    ASSERT_EQ(fast.bytes, reference.bytes) << W << "x" << H << " -> " << w << "x" << h << " mode " << interpolate;
    EXPECT_EQ(fast.reports, reference.reports);
    EXPECT_EQ(fast.allocations, reference.allocations);
  }
}

// Widths whose quotients j × W / w fall on integers for many j, and a zero-width
// source, whose rows stay black in both walks.
TEST(ResampleFastPath, MatchesTheReferenceOnExactQuotientsAndEmptyRows) {
  const std::int32_t sizes[][4] = {{2, 2, 6, 6}, {3, 3, 9, 12}, {4, 2, 12, 6}, {6, 5, 3, 10},
                                   {5, 7, 15, 21}, {0, 3, 4, 5}, {7, 1, 1, 9}, {1, 4, 5, 1}};
  for (const auto& s : sizes)
    for (const std::uint16_t interpolate : {std::uint16_t{0}, std::uint16_t{1}}) {
      qvtest::MemoryBalance balance;
      const auto w = static_cast<std::int16_t>(s[2]), h = static_cast<std::int16_t>(s[3]);
      const Outcome fast = ResampleWith(false, s[0], s[1], w, h, interpolate, 99);
      const Outcome reference = ResampleWith(true, s[0], s[1], w, h, interpolate, 99);
      EXPECT_EQ(fast.bytes, reference.bytes) << s[0] << "x" << s[1] << " -> " << w << "x" << h;
      EXPECT_EQ(fast.reports, reference.reports);
    }
}

}  // namespace
}  // namespace qv
