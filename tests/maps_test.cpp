// The colour maps through the C interface: their tables, channel selection, the
// luminance mode, the swap selectors, desaturate, and the entry rules every map
// shares (refusals, rows walked and reported, bytes never touched).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frame/extended.h"
#include "support/test_dib.h"

namespace qvtest {
namespace {

using Pixel = std::array<std::uint8_t, 3>;  // blue, green, red

// The luminance as the extended-precision evaluation gives it, independent of the
// library's integer rule.
std::uint8_t Luminance(int b, int g, int r) {
  using qv::Extended;
  return static_cast<std::uint8_t>(Extended(0.587) * Extended(g) + Extended(0.299) * Extended(r) +
                                   Extended(0.114) * Extended(b));
}

// ---------------------------------------------------------------------------
// What every map shares.

struct MapCall {
  std::string name;
  std::function<std::int16_t(void*)> run;
};

void PrintTo(const MapCall& c, std::ostream* os) { *os << c.name; }

std::vector<MapCall> AllMaps() {
  return {
      {"invert", [](void* p) { return QVIP_MAPINVERT(p, 0, 7); }},
      {"posterize", [](void* p) { return QVIP_MAPPOSTERIZE(p, 0, 7, 4); }},
      {"threshold", [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, 7, 128); }},
      {"thresholdLuminance", [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, 8, 128); }},
      {"swap", [](void* p) { return QVIP_MAPSWAP(p, 0, 1, 4); }},
      {"desaturate", [](void* p) { return QVIP_DESATURATE(p, 0); }},
  };
}

class EveryMap : public ::testing::TestWithParam<MapCall> {
 protected:
  // A picture that every map changes: no pixel is grey or at the threshold.
  static void Paint(TestDib& img) {
    img.fillBytes([](std::uint32_t y, std::uint32_t i) {
      return static_cast<std::uint8_t>(30 + 41 * y + 17 * i);
    });
  }
};

TEST_P(EveryMap, NullImageIsRefused) {
  ProgressRecorder recorder;
  EXPECT_EQ(GetParam().run(nullptr), 0);
  EXPECT_TRUE(recorder.reports().empty());
}

TEST_P(EveryMap, RefusesWhatItCannotWalkWithoutTouchingTheBlock) {
  const DibShape refused[] = {
      {.width = 4, .height = 2, .bitCount = 8},
      {.width = 4, .height = 2, .bitCount = 16},
      {.width = 4, .height = 2, .bitCount = 32},
      {.width = -3, .height = 2, .bitCount = 24},
  };
  for (const DibShape& shape : refused) {
    TestDib img(shape);
    Paint(img);
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    EXPECT_EQ(GetParam().run(img.get()), 0) << shape.bitCount << " bits, width " << shape.width;
    EXPECT_EQ(img.bytes(), before) << "header and pixels stay as they were";
    EXPECT_TRUE(recorder.reports().empty());
  }
}

TEST_P(EveryMap, ImageWithoutRowsIsDoneWithoutAReport) {
  for (std::int32_t height : {0, -5}) {
    TestDib img(3, height);
    Paint(img);
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    EXPECT_EQ(GetParam().run(img.get()), 1) << height;
    EXPECT_EQ(img.bytes(), before) << height;
    EXPECT_TRUE(recorder.reports().empty()) << height;
  }
}

TEST_P(EveryMap, ReportsEveryRowInMemoryOrder) {
  TestDib img(2, 3);
  Paint(img);
  ProgressRecorder recorder;
  EXPECT_EQ(GetParam().run(img.get()), 1);
  EXPECT_EQ(recorder.rows(), RowRun(3));
}

TEST_P(EveryMap, WidthZeroWalksRowsAndTouchesNothing) {
  TestDib img(DibShape{.width = 0, .height = 2});
  ProgressRecorder recorder;
  EXPECT_EQ(GetParam().run(img.get()), 1);
  EXPECT_EQ(recorder.rows(), RowRun(2));
}

TEST_P(EveryMap, LeavesFillBytesColourTableAndHeaderAlone) {
  // Widths 1 and 3 leave 1 and 3 fill bytes; the colour table of a 24-bit image
  // with biClrUsed 2 moves the rows 8 bytes on. biSizeImage 0 is not filled in.
  for (std::int32_t width : {1, 3}) {
    TestDib img(DibShape{.width = width, .height = 2, .clrUsed = 2});
    for (std::uint32_t i = 0; i < 8; ++i) img.colourTable()[i] = static_cast<std::uint8_t>(0xC0 + i);
    Paint(img);
    const std::vector<std::uint8_t> before = img.bytes();
    const std::uint32_t pixelBytes = 3u * static_cast<std::uint32_t>(width);

    ASSERT_EQ(GetParam().run(img.get()), 1);
    const std::vector<std::uint8_t> after = img.bytes();
    bool changed = false;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool inPixels = i >= img.bitsOffset() && (i - img.bitsOffset()) % img.stride() < pixelBytes;
      if (!inPixels) {
        EXPECT_EQ(after[i], before[i]) << "byte " << i << " outside the pixels, width " << width;
      }
      changed = changed || after[i] != before[i];
    }
    EXPECT_TRUE(changed) << "the pixels were found where the header puts them";
    EXPECT_EQ(img.biSizeImage(), 0u);
    EXPECT_EQ(img.biClrUsed(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, EveryMap, ::testing::ValuesIn(AllMaps()),
                         [](const ::testing::TestParamInfo<MapCall>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// The tables and channel selection of the three lookup maps.

// A 256-pixel row in which every channel takes every value, each channel shifted so
// that a pixel's three bytes differ.
TestDib AllValuesImage() {
  TestDib img(256, 1);
  for (std::uint32_t v = 0; v < 256; ++v) {
    img.setPixel(v, 0, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v + 85),
                 static_cast<std::uint8_t>(v + 170));
  }
  return img;
}

// Output ranges as the maps are documented: {last input of the range, output}.
using Ranges = std::vector<std::pair<int, int>>;

std::function<int(int)> FromRanges(const Ranges& ranges) {
  return [ranges](int v) {
    for (const auto& [last, out] : ranges)
      if (v <= last) return out;
    return -1;
  };
}

struct TableCase {
  std::string name;
  std::function<std::int16_t(void*, std::uint16_t)> run;
  std::function<int(int)> table;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

std::vector<TableCase> TableCases() {
  std::vector<TableCase> cases = {
      {"invert", [](void* p, std::uint16_t m) { return QVIP_MAPINVERT(p, 0, m); },
       [](int v) { return 255 - v; }},
  };
  const std::vector<std::pair<int, Ranges>> posterize = {
      {2, {{127, 0}, {255, 255}}},
      {3, {{85, 0}, {170, 127}, {255, 255}}},
      {4, {{63, 0}, {127, 85}, {191, 170}, {255, 255}}},
      {5, {{51, 0}, {102, 63}, {153, 127}, {204, 191}, {255, 255}}},
      {8, {{31, 0}, {63, 36}, {95, 72}, {127, 109}, {159, 145}, {191, 182}, {223, 218}, {255, 255}}},
  };
  for (const auto& [levels, ranges] : posterize) {
    cases.push_back({"posterize" + std::to_string(levels),
                     [levels = static_cast<std::int16_t>(levels)](void* p, std::uint16_t m) {
                       return QVIP_MAPPOSTERIZE(p, 0, m, levels);
                     },
                     FromRanges(ranges)});
  }
  // 255 levels: 0 and 1 → 0, each i from 2 to 254 → i − 1, 255 → 255.
  cases.push_back({"posterize255", [](void* p, std::uint16_t m) { return QVIP_MAPPOSTERIZE(p, 0, m, 255); },
                   [](int v) { return v <= 1 ? 0 : v == 255 ? 255 : v - 1; }});
  for (int t : {128, 1, 255, 0, -3, 256, 32767, -32768}) {
    cases.push_back({"threshold" + std::string(t < 0 ? "Minus" : "") + std::to_string(t < 0 ? -t : t),
                     [t = static_cast<std::int16_t>(t)](void* p, std::uint16_t m) {
                       return QVIP_MAPTHRESHOLD(p, 0, m, t);
                     },
                     [t](int v) { return v < t ? 0 : 255; }});
  }
  return cases;
}

class LookupMap : public ::testing::TestWithParam<TableCase> {};

TEST_P(LookupMap, RewritesExactlyTheSelectedChannelsThroughItsTable) {
  const TableCase& c = GetParam();
  // Bit 1 red (byte 2), bit 2 green (byte 1), bit 4 blue (byte 0); other bits ignored.
  for (int m : {1, 2, 4, 5, 7, 0, 16, 0x7FF0 | 3}) {
    const auto mask = static_cast<std::uint16_t>(m);
    TestDib img = AllValuesImage();
    const TestDib& orig = AllValuesImage();
    ASSERT_EQ(c.run(img.get(), mask), 1);
    for (std::uint32_t x = 0; x < 256; ++x) {
      const Pixel before = orig.pixel(x, 0);
      const Pixel after = img.pixel(x, 0);
      for (std::size_t byte = 0; byte < 3; ++byte) {
        const bool selected = (mask & (4 >> byte)) != 0;
        const int expected = selected ? c.table(before[byte]) : before[byte];
        ASSERT_EQ(after[byte], expected) << "mask " << mask << ", byte " << byte << ", value "
                                         << int{before[byte]};
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, LookupMap, ::testing::ValuesIn(TableCases()),
                         [](const ::testing::TestParamInfo<TableCase>& p) { return p.param.name; });

TEST(MapInvert, InvertingTwiceRestoresTheImage) {
  TestDib img(5, 3);
  img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y * 50 + i * 13); });
  const std::vector<std::uint8_t> before = img.bytes();
  img.setPixel(0, 0, 10, 20, 30);
  ASSERT_EQ(QVIP_MAPINVERT(img.get(), 0, 5), 1);
  EXPECT_EQ(img.pixel(0, 0), (Pixel{245, 20, 225}));
  ASSERT_EQ(QVIP_MAPINVERT(img.get(), 0, 5), 1);
  EXPECT_EQ(img.pixel(0, 0), (Pixel{10, 20, 30}));
  img.setPixel(0, 0, before[40], before[41], before[42]);
  EXPECT_EQ(img.bytes(), before);
}

TEST(MapPosterize, LevelsOutsideTwoTo255AreRefusedUnseen) {
  for (int levels : {1, 0, -1, 256, 32767, -32768}) {
    TestDib img = AllValuesImage();
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    EXPECT_EQ(QVIP_MAPPOSTERIZE(img.get(), 0, 7, static_cast<std::int16_t>(levels)), 0) << levels;
    EXPECT_EQ(img.bytes(), before);
    EXPECT_TRUE(recorder.reports().empty());
  }
}

// ---------------------------------------------------------------------------
// Threshold by luminance.

TEST(MapThreshold, LuminanceModeSetsAllThreeChannelsFromTheLuminance) {
  struct Case {
    Pixel pixel;
    std::int16_t threshold;
    std::uint16_t mask;
    Pixel expected;
  };
  const Case cases[] = {
      // Grey 128 has luminance 127: black by luminance, white per channel.
      {{128, 128, 128}, 128, 8, {0, 0, 0}},
      {{128, 128, 128}, 128, 7, {255, 255, 255}},
      // White has luminance 254: threshold 255 turns it black.
      {{255, 255, 255}, 255, 8, {0, 0, 0}},
      {{255, 255, 255}, 254, 8, {255, 255, 255}},
      // Blue 200, green 150, red 100 has luminance 140; the channel bits are ignored.
      {{200, 150, 100}, 140, 9, {255, 255, 255}},
      {{200, 150, 100}, 141, 9, {0, 0, 0}},
      {{200, 150, 100}, 141, 8 | 16, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    TestDib img(1, 1);
    img.setPixel(0, 0, c.pixel[0], c.pixel[1], c.pixel[2]);
    ASSERT_EQ(QVIP_MAPTHRESHOLD(img.get(), 0, c.mask, c.threshold), 1);
    EXPECT_EQ(img.pixel(0, 0), c.expected) << "threshold " << c.threshold << ", mask " << c.mask;
  }
}

TEST(MapThreshold, LuminanceModeOnEveryKindOfPixel) {
  std::mt19937 random(7);
  TestDib img(61, 17);
  img.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
  const std::vector<std::uint8_t> before = img.bytes();
  TestDib copy(61, 17);
  std::copy(before.begin(), before.end(), static_cast<std::uint8_t*>(copy.get()));

  ASSERT_EQ(QVIP_MAPTHRESHOLD(img.get(), 0, 8, 100), 1);
  ASSERT_EQ(QVIP_MAPTHRESHOLD(copy.get(), 0, 9, 100), 1);
  EXPECT_EQ(img.bytes(), copy.bytes()) << "mask 9 acts exactly as mask 8";

  TestDib orig(61, 17);
  std::copy(before.begin(), before.end(), static_cast<std::uint8_t*>(orig.get()));
  for (std::uint32_t y = 0; y < 17; ++y)
    for (std::uint32_t x = 0; x < 61; ++x) {
      const Pixel p = orig.pixel(x, y);
      const std::uint8_t v = Luminance(p[0], p[1], p[2]) < 100 ? 0 : 255;
      ASSERT_EQ(img.pixel(x, y), (Pixel{v, v, v})) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// Channel swap.

TEST(MapSwap, ExchangesTheTwoSelectedChannels) {
  struct Case {
    std::uint16_t first, second;
    Pixel expected;  // from blue 10, green 20, red 30
  };
  const Case cases[] = {
      {1, 4, {30, 20, 10}}, {4, 1, {30, 20, 10}}, {1, 2, {10, 30, 20}},
      {2, 4, {20, 10, 30}}, {2, 2, {10, 20, 30}}, {4, 4, {10, 20, 30}},
  };
  for (const Case& c : cases) {
    TestDib img(2, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) img.setPixel(x, y, 10, 20, 30);
    ProgressRecorder recorder;
    ASSERT_EQ(QVIP_MAPSWAP(img.get(), 0, c.first, c.second), 1);
    EXPECT_EQ(img.pixel(1, 1), c.expected) << c.first << "," << c.second;
    EXPECT_EQ(recorder.rows(), RowRun(2));
    // Swapping again with the same pair restores the pixel.
    ASSERT_EQ(QVIP_MAPSWAP(img.get(), 0, c.first, c.second), 1);
    EXPECT_EQ(img.pixel(1, 1), (Pixel{10, 20, 30}));
  }
}

TEST(MapSwap, ValuesThatAreNotSelectorsAreRefusedUnseen) {
  const std::pair<std::uint16_t, std::uint16_t> refused[] = {{1, 3}, {8, 4}, {0, 1}, {2, 7}, {5, 6}, {4, 0x104}};
  for (const auto& [first, second] : refused) {
    TestDib img(2, 2);
    img.setPixel(0, 0, 10, 20, 30);
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    EXPECT_EQ(QVIP_MAPSWAP(img.get(), 0, first, second), 0) << first << "," << second;
    EXPECT_EQ(img.bytes(), before);
    EXPECT_TRUE(recorder.reports().empty());
  }
  // An image without rows is done before the selectors are looked at.
  TestDib empty(2, 0);
  EXPECT_EQ(QVIP_MAPSWAP(empty.get(), 0, 1, 3), 1);
}

// ---------------------------------------------------------------------------
// Desaturate.

TEST(Desaturate, SetsEachPixelToItsLuminance) {
  struct Case {
    Pixel pixel;
    std::uint8_t grey;
  };
  const Case cases[] = {
      {{255, 255, 255}, 254}, {{0, 0, 0}, 0},     {{0, 0, 255}, 76},
      {{0, 255, 0}, 149},     {{255, 0, 0}, 29},  {{200, 150, 100}, 140},
      {{1, 1, 1}, 0},         {{128, 128, 128}, 127},
  };
  TestDib img(static_cast<std::int32_t>(std::size(cases)), 1);
  for (std::uint32_t x = 0; x < std::size(cases); ++x)
    img.setPixel(x, 0, cases[x].pixel[0], cases[x].pixel[1], cases[x].pixel[2]);
  ASSERT_EQ(QVIP_DESATURATE(img.get(), 0), 1);
  for (std::uint32_t x = 0; x < std::size(cases); ++x) {
    const std::uint8_t g = cases[x].grey;
    EXPECT_EQ(img.pixel(x, 0), (Pixel{g, g, g})) << x;
  }
}

TEST(Desaturate, DarkensGreysByOneEachTimeAndNeverGivesWhite) {
  TestDib img(256, 1);
  for (std::uint32_t v = 0; v < 256; ++v) {
    const auto u = static_cast<std::uint8_t>(v);
    img.setPixel(v, 0, u, u, u);
  }
  ASSERT_EQ(QVIP_DESATURATE(img.get(), 0), 1);
  ASSERT_EQ(QVIP_DESATURATE(img.get(), 0), 1);
  for (std::uint32_t v = 0; v < 256; ++v) {
    const auto g = static_cast<std::uint8_t>(v < 2 ? 0 : v - 2);
    EXPECT_EQ(img.pixel(v, 0), (Pixel{g, g, g})) << v;
  }

  std::mt19937 random(11);
  TestDib noise(97, 13);
  noise.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random() | 0xF0); });
  ASSERT_EQ(QVIP_DESATURATE(noise.get(), 0), 1);
  for (std::uint32_t y = 0; y < 13; ++y)
    for (std::uint32_t x = 0; x < 97; ++x) {
      const Pixel p = noise.pixel(x, y);
      ASSERT_LT(p[0], 255);
      ASSERT_EQ(p[0], p[1]);
      ASSERT_EQ(p[1], p[2]);
    }
}

}  // namespace
}  // namespace qvtest
