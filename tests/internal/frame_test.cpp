// The frame's own routines, which no export of the maps shows (none of them
// normalises): header normalisation, the stride, the pixel start and the row walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "frame/packed_dib.h"
#include "frame/progress.h"
#include "frame/row_walk.h"

namespace qv {
namespace {

struct HeaderCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  std::uint16_t bitCount;
  std::uint32_t clrUsed;
  std::uint32_t headerSize;
  // expected
  std::uint32_t stride;
  std::uint32_t bitsOffset;
  std::uint32_t sizeImageAfter;
  std::uint32_t clrUsedAfter;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// A header in a plain buffer: the frame addresses only what the header says.
std::vector<std::uint8_t> HeaderBlock(const HeaderCase& c) {
  std::vector<std::uint8_t> block(c.headerSize + 4, 0);
  if (block.empty()) return block;
  PackedDib dib(block.data());
  dib.SetSize(c.headerSize);
  dib.SetWidth(c.width);
  dib.SetHeight(c.height);
  dib.SetBitCount(c.bitCount);
  dib.SetClrUsed(c.clrUsed);
  return block;
}

TEST_P(HeaderTest, StrideBitsAndNormalisation) {
  const HeaderCase& c = GetParam();
  std::vector<std::uint8_t> block = HeaderBlock(c);
  const PackedDib dib(block.data());

  EXPECT_EQ(dib.Stride(), c.stride);
  EXPECT_EQ(dib.BitsOffset(), c.bitsOffset);
  EXPECT_EQ(dib.Bits(), block.data() + c.bitsOffset);
  EXPECT_EQ(dib.Row(2), block.data() + c.bitsOffset + 2 * c.stride);

  NormalizePackedDib(dib);
  EXPECT_EQ(dib.SizeImage(), c.sizeImageAfter);
  EXPECT_EQ(dib.ClrUsed(), c.clrUsedAfter);
  // Normalising fills in what the header implies, so the pixel start stays put.
  EXPECT_EQ(dib.BitsOffset(), c.bitsOffset);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, HeaderTest,
    ::testing::Values(
        HeaderCase{"rgb3x2", 3, 2, 24, 0, 40, 12, 40, 24, 0},
        HeaderCase{"rgbWithColourTable", 3, 2, 24, 2, 40, 12, 48, 24, 2},
        HeaderCase{"longHeader", 3, 2, 24, 0, 108, 12, 108, 24, 0},
        HeaderCase{"onePixelRow", 1, 5, 24, 0, 40, 4, 40, 20, 0},
        HeaderCase{"widestOriginalRow", 2729, 1, 24, 0, 40, 8188, 40, 8188, 0},
        // Past the original 16-bit stride limit: computed in 32 bits.
        HeaderCase{"wideRow", 4000, 3, 24, 0, 40, 12000, 40, 36000, 0},
        // width × bitCount passes 32 bits (a 32-bit stride would wrap to 4 bytes).
        HeaderCase{"strideBeyond32BitProduct", 178956971, 1, 24, 0, 40, 536870916, 40, 536870916, 0},
        // Past 65,535 rows: the fill-in uses the whole height.
        HeaderCase{"tallImage", 1, 70000, 24, 0, 40, 4, 40, 280000, 0},
        // A top-down image has |biHeight| rows.
        HeaderCase{"topDown", 3, -2, 24, 0, 40, 12, 40, 24, 0},
        HeaderCase{"eightBit", 5, 2, 8, 0, 40, 8, 40 + 1024, 16, 256},
        HeaderCase{"eightBitSixteenColours", 5, 2, 8, 16, 40, 8, 40 + 64, 16, 16},
        HeaderCase{"fourBit", 9, 1, 4, 0, 40, 8, 40 + 64, 8, 16},
        HeaderCase{"oneBit", 33, 1, 1, 0, 40, 8, 40 + 8, 8, 2},
        HeaderCase{"zeroBits", 3, 1, 0, 0, 40, 0, 44, 0, 1},
        HeaderCase{"sixteenBit", 3, 1, 16, 0, 40, 8, 40, 8, 0},
        HeaderCase{"thirtyTwoBit", 3, 1, 32, 0, 40, 12, 40, 12, 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& p) { return p.param.name; });

TEST(NormalizePackedDib, KeepsFieldsTheHostSet) {
  HeaderCase c{"", 3, 2, 8, 7, 40, 0, 0, 0, 0};
  std::vector<std::uint8_t> block = HeaderBlock(c);
  const PackedDib dib(block.data());
  dib.SetSizeImage(12345);
  NormalizePackedDib(dib);
  EXPECT_EQ(dib.SizeImage(), 12345u);
  EXPECT_EQ(dib.ClrUsed(), 7u);
}

TEST(PackedDib, ReadsHeadersAtAnyAlignment) {
  std::vector<std::uint8_t> buffer(64, 0);
  const PackedDib dib(buffer.data() + 1);
  dib.SetWidth(-7);
  dib.SetHeight(123456);
  EXPECT_EQ(dib.Width(), -7);
  EXPECT_EQ(dib.Height(), 123456);
}

// The row walk: rows in memory order, each reported once after it is done.
class RowWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetStatusCallback(&savedProc_, &savedUser_);
    log().clear();
    SetStatusCallback(&Record, 9);
  }
  void TearDown() override { SetStatusCallback(savedProc_, savedUser_); }

  struct Event {
    char kind;  // 'w' row walked, 'r' report
    std::int32_t row;
    std::int32_t rows;
    bool operator==(const Event&) const = default;
  };
  static std::vector<Event>& log() {
    static std::vector<Event> events;
    return events;
  }
  static std::int16_t QVIP_API Record(std::uint32_t user, std::int32_t row, std::int32_t rows) {
    EXPECT_EQ(user, 9u);
    log().push_back({'r', row, rows});
    return 0;  // a report's result never stops a walk
  }

  QVIP_STATUSPROC savedProc_ = nullptr;
  std::uint32_t savedUser_ = 0;
};

TEST_F(RowWalkTest, ReportsEachRowAfterItIsDone) {
  ForEachRow(3, [](std::uint32_t r) { log().push_back({'w', static_cast<std::int32_t>(r), 0}); });
  const std::vector<Event> expected = {{'w', 0, 0}, {'r', 0, 3}, {'w', 1, 0},
                                       {'r', 1, 3}, {'w', 2, 0}, {'r', 2, 3}};
  EXPECT_EQ(log(), expected);
}

TEST_F(RowWalkTest, NoRowsNoReports) {
  for (std::int32_t rows : {0, -5}) {
    ForEachRow(rows, [](std::uint32_t) { ADD_FAILURE() << "row walked"; });
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(RowWalkTest, PixelRowsLeaveOutTheFillBytes) {
  std::vector<std::uint8_t> block(40 + 2 * 8, 0);
  const PackedDib dib(block.data());
  dib.SetSize(40);
  dib.SetWidth(2);
  dib.SetHeight(2);
  dib.SetBitCount(24);
  std::vector<std::ptrdiff_t> starts;
  WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
    EXPECT_EQ(pixels.size(), 6u);
    starts.push_back(pixels.data() - block.data());
  });
  EXPECT_EQ(starts, (std::vector<std::ptrdiff_t>{40, 48}));
  EXPECT_EQ(log().size(), 2u);
}

}  // namespace
}  // namespace qv
