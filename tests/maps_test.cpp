#include <gtest/gtest.h>

#include "support/test_dib.h"

namespace qvtest {
namespace {

TEST(MapInvert, InvertsSelectedChannels) {
  TestDib img(1, 1);
  img.setPixel(0, 0, 10, 20, 30);
  EXPECT_EQ(QVIP_MAPINVERT(img.get(), 0, 5), 1);
  EXPECT_EQ(img.pixel(0, 0), (std::array<std::uint8_t, 3>{245, 20, 225}));
}

}  // namespace
}  // namespace qvtest
