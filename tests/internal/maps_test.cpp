// The colour maps' fast loops at every instruction-set level of the machine, each
// compared with the reference loops: every channel mask, every tail length, the
// threshold and posterize arguments across their ranges, every swap pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvimage.h"
#include "support/level_compare.h"
#include "support/simd_levels.h"

namespace qv {
namespace {

using qvtest::InPlaceOp;

struct MapCase {
  std::string name;
  InPlaceOp op;
};

std::vector<MapCase> MapCases() {
  std::vector<MapCase> cases;
  // Every mask of the three channels, with and without bits the maps ignore; 8 is
  // the luminance bit, which invert and posterize ignore too.
  const std::uint16_t masks[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 0x8005, 0xFFF2};
  for (const std::uint16_t mask : masks) {
    cases.push_back({"invert mask " + std::to_string(mask),
                     [mask](void* p) { return QVIP_MAPINVERT(p, 0, mask); }});
  }
  const std::int16_t levelCounts[] = {1, 2, 3, 4, 5, 7, 8, 16, 100, 254, 255, 256};
  for (const std::int16_t levels : levelCounts) {
    for (const std::uint16_t mask : {std::uint16_t{7}, std::uint16_t{1}, std::uint16_t{6}}) {
      cases.push_back({"posterize " + std::to_string(levels) + " mask " + std::to_string(mask),
                       [=](void* p) { return QVIP_MAPPOSTERIZE(p, 0, mask, levels); }});
    }
  }
  const std::int16_t thresholds[] = {-32768, -3, 0, 1, 127, 128, 200, 254, 255, 256, 1000, 32767};
  for (const std::int16_t threshold : thresholds) {
    // Channel modes, and the luminance mode (bit 8) with whatever else is set.
    const std::uint16_t thresholdMasks[] = {0, 1, 2, 4, 5, 7, 16, 8, 9, 15, 0x18, 0xFFFF};
    for (const std::uint16_t mask : thresholdMasks) {
      cases.push_back({"threshold " + std::to_string(threshold) + " mask " + std::to_string(mask),
                       [=](void* p) { return QVIP_MAPTHRESHOLD(p, 0, mask, threshold); }});
    }
  }
  const std::uint16_t selectors[] = {1, 2, 4, 3, 8};
  for (const std::uint16_t first : selectors) {
    for (const std::uint16_t second : selectors) {
      cases.push_back({"swap " + std::to_string(first) + " " + std::to_string(second),
                       [=](void* p) { return QVIP_MAPSWAP(p, 0, first, second); }});
    }
  }
  cases.push_back({"desaturate", [](void* p) { return QVIP_DESATURATE(p, 0); }});
  return cases;
}

class MapsFastLoops : public testing::TestWithParam<SimdLevel> {};

TEST_P(MapsFastLoops, MatchTheReferenceOnEveryTailLength) {
  std::uint32_t seed = 1;
  for (const MapCase& c : MapCases()) {
    SCOPED_TRACE(c.name);
    for (const qvtest::DibShape& shape : qvtest::TailShapes()) {
      SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height);
      qvtest::TestDib image(shape);
      qvtest::FillRandom(image, seed++);
      qvtest::ExpectSameAsReference(GetParam(), image, c.op);
      if (HasFailure()) return;  // one broken case is enough to read
    }
  }
}

TEST_P(MapsFastLoops, MatchTheReferenceOnWideRows) {
  // A row of 256 pixels holds every value in every channel (shifted per row); a row
  // of 2,729 pixels, the widest the original served, runs many whole steps.
  for (const std::int32_t width : {256, 2729}) {
    qvtest::TestDib image(width, 3);
    image.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>((i + 85u * y) % 256u); });
    for (const MapCase& c : MapCases()) {
      SCOPED_TRACE(testing::Message() << c.name << ", width " << width);
      qvtest::ExpectSameAsReference(GetParam(), image, c.op);
    }
  }
}

TEST_P(MapsFastLoops, RowsWithoutPixelsAndImagesWithoutRows) {
  // Width 0 walks and reports rows with no pixel bytes; heights 0 and −2 walk
  // nothing.
  for (const qvtest::DibShape shape : {qvtest::DibShape{0, 3}, qvtest::DibShape{5, 0}, qvtest::DibShape{5, -2}}) {
    qvtest::TestDib image(shape);
    qvtest::FillRandom(image, 99);
    for (const MapCase& c : MapCases()) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << shape.width << " x " << shape.height);
      qvtest::ExpectSameAsReference(GetParam(), image, c.op);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MapsFastLoops, testing::ValuesIn(qvtest::FastSimdLevels()),
                         qvtest::SimdLevelTestName);

}  // namespace
}  // namespace qv
