#include <gtest/gtest.h>

#include "frame/packed_dib.h"

namespace qv {
namespace {

TEST(PackedDibStride, RoundsToWords) {
  EXPECT_EQ(PackedDibStride(3, 24), 12u);
}

}  // namespace
}  // namespace qv
