#include "maps/luminance.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "frame/extended.h"

namespace qv {
namespace {

// The luminance as extended precision evaluates it: products first, then the sum
// green, red, blue, truncated.
int ExtendedLuminance(int b, int g, int r) {
  const Extended sum =
      Extended(0.587) * Extended(g) + Extended(0.299) * Extended(r) + Extended(0.114) * Extended(b);
  return static_cast<int>(sum);
}

int DoubleLuminance(int b, int g, int r) {
  volatile double sum = 0.587 * g;  // volatile: each step rounded to double
  sum = sum + 0.299 * r;
  sum = sum + 0.114 * b;
  return static_cast<int>(sum);
}

TEST(PixelLuminance, EqualsExtendedEvaluationForEveryPixel) {
  long mismatches = 0;
  for (int b = 0; b < 256; ++b)
    for (int g = 0; g < 256; ++g)
      for (int r = 0; r < 256; ++r) {
        const auto y = PixelLuminance(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                                      static_cast<std::uint8_t>(r));
        if (y != ExtendedLuminance(b, g, r) && ++mismatches < 5) {
          ADD_FAILURE() << "b=" << b << " g=" << g << " r=" << r << ": " << int{y};
        }
      }
  EXPECT_EQ(mismatches, 0);
}

// The vector loops use the 16-bit form; it must give the 64-bit rule's value for
// every pixel, the ties (a weighted sum that is a multiple of 1000) included.
TEST(PixelLuminance, SixteenBitFormEqualsTheRuleForEveryPixel) {
  long mismatches = 0;
  for (int b = 0; b < 256; ++b)
    for (int g = 0; g < 256; ++g)
      for (int r = 0; r < 256; ++r) {
        const auto blue = static_cast<std::uint8_t>(b);
        const auto green = static_cast<std::uint8_t>(g);
        const auto red = static_cast<std::uint8_t>(r);
        const std::uint8_t y = PixelLuminanceBy16BitParts(blue, green, red);
        if (y != PixelLuminance(blue, green, red) && ++mismatches < 5) {
          ADD_FAILURE() << "b=" << b << " g=" << g << " r=" << r << ": " << int{y};
        }
      }
  EXPECT_EQ(mismatches, 0);
  // Ties on either side: (r 1, g 7, b 128) gives exactly 19 in decimals and lies
  // just above 19 with the double weights; grey 100 lies just below 100.
  EXPECT_EQ(PixelLuminanceBy16BitParts(128, 7, 1), 19);
  EXPECT_EQ(PixelLuminanceBy16BitParts(100, 100, 100), 99);
}

TEST(PixelLuminance, PlainDoubleEvaluationDiffers) {
  EXPECT_EQ(DoubleLuminance(255, 255, 255), 255);
  EXPECT_EQ(PixelLuminance(255, 255, 255), 254);
}

TEST(PixelLuminance, KnownValues) {
  struct Case {
    std::uint8_t b, g, r, y;
  };
  for (const Case& c : {Case{0, 0, 255, 76}, Case{0, 255, 0, 149}, Case{255, 0, 0, 29},
                        Case{200, 150, 100, 140}, Case{255, 255, 255, 254}, Case{128, 128, 128, 127},
                        Case{1, 1, 1, 0}, Case{0, 0, 0, 0}}) {
    EXPECT_EQ(PixelLuminance(c.b, c.g, c.r), c.y) << int{c.b} << "," << int{c.g} << "," << int{c.r};
  }
  // A grey gives one less than its value: the weights sum to just under 1.
  for (int v = 1; v < 256; ++v) {
    const auto u = static_cast<std::uint8_t>(v);
    EXPECT_EQ(PixelLuminance(u, u, u), v - 1);
  }
}

}  // namespace
}  // namespace qv
