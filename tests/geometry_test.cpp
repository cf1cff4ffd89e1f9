// The geometry family through the C interface: resample, crop and rotate. Every
// test also checks that the memory manager holds what it held before once the host
// has released what it holds (MemoryBalance), on success and on every failure path.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "support/test_dib.h"

namespace qvtest {
namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;
using Pixel = std::array<std::uint8_t, 3>;

// Random pixel bytes; the fill bytes stay zero, as a host leaves them.
void PaintNoise(TestDib& img, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::uint32_t used = static_cast<std::uint32_t>(img.biWidth() < 0 ? -img.biWidth() : img.biWidth()) *
                             img.biBitCount() / 8u;
  img.fillBytes([&](std::uint32_t, std::uint32_t i) {
    return i < used ? static_cast<std::uint8_t>(random()) : std::uint8_t{0};
  });
}

// Every byte after the header and colour table.
std::vector<std::uint8_t> PixelBytes(const TestDib& img) {
  const std::vector<std::uint8_t> all = img.bytes();
  return {all.begin() + static_cast<std::ptrdiff_t>(img.bitsOffset()), all.end()};
}

// The pixel rows of a 24-bit image with a grey picture: each value in all three bytes.
TestDib GreyImage(const Rows& rows) {
  TestDib img(static_cast<std::int32_t>(rows[0].size()), static_cast<std::int32_t>(rows.size()));
  img.setGrey(rows);
  return img;
}

// The header of a new block made by the library, and the block's exact size.
void ExpectNewHeader(const TestDib& img, std::int32_t width, std::int32_t height,
                     std::uint16_t bitCount, std::uint32_t colours) {
  EXPECT_EQ(img.biSize(), 40u);
  EXPECT_EQ(img.biWidth(), width);
  EXPECT_EQ(img.biHeight(), height);
  EXPECT_EQ(img.Get<std::uint16_t>(12), 1u) << "biPlanes";
  EXPECT_EQ(img.biBitCount(), bitCount);
  EXPECT_EQ(img.Get<std::uint32_t>(16), 0u) << "biCompression";
  const std::uint32_t sizeImage = HostStride(static_cast<std::uint32_t>(width), bitCount) *
                                  static_cast<std::uint32_t>(height);
  EXPECT_EQ(img.biSizeImage(), sizeImage);
  EXPECT_EQ(img.biClrUsed(), colours);
  EXPECT_EQ(img.Get<std::uint32_t>(36), 0u) << "biClrImportant";
  EXPECT_EQ(QVMM_SIZE(img.get()), 40u + 4u * colours + sizeImage);
}

void ExpectZeroFillBytes(const TestDib& img) {
  const std::uint32_t used = static_cast<std::uint32_t>(img.biWidth()) * img.biBitCount() / 8u;
  for (std::uint32_t r = 0; r < img.rows(); ++r)
    for (std::uint32_t i = used; i < img.stride(); ++i) EXPECT_EQ(img.row(r)[i], 0) << "row " << r;
}

// ---------------------------------------------------------------------------
// Resample

TEST(Resample, SameSizeIsAnIdenticalCopyInBothModes) {
  for (const std::uint16_t interpolate : {std::uint16_t{0}, std::uint16_t{1}}) {
    MemoryBalance balance;
    TestDib img(5, 4);
    PaintNoise(img, 7);
    const std::vector<std::uint8_t> before = PixelBytes(img);
    void* old = img.get();
    ProgressRecorder recorder;
    img.Replace(QVIP_RESAMPLE(img.get(), 5, 4, interpolate));
    ASSERT_NE(img.get(), old);
    EXPECT_EQ(QVMM_SIZE(old), 0u) << "the caller's block is released";
    ExpectNewHeader(img, 5, 4, 24, 0);
    EXPECT_EQ(PixelBytes(img), before) << "interpolate " << interpolate;
    EXPECT_EQ(recorder.rows(), RowRun(4));
  }
}

TEST(Resample, WholeFactorReductionTakesEveryKthPixel) {
  for (std::uint32_t k : {2u, 3u})
    for (const std::uint16_t interpolate : {std::uint16_t{0}, std::uint16_t{1}}) {
      MemoryBalance balance;
      TestDib img(12, 6);
      PaintNoise(img, k);
      TestDib source(12, 6);
      std::memcpy(source.get(), img.get(), img.totalBytes());
      const auto w = static_cast<std::int16_t>(12 / k), h = static_cast<std::int16_t>(6 / k);
      img.Replace(QVIP_RESAMPLE(img.get(), w, h, interpolate));
      ASSERT_EQ(img.biWidth(), w);
      for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(h); ++i)
        for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(w); ++j)
          EXPECT_EQ(img.pixel(j, i), source.pixel(k * j, k * i)) << k << " " << interpolate;
    }
}

struct EnlargeCase {
  const char* name;
  Rows source;
  std::int16_t width, height;
  std::uint16_t interpolate;
  Rows expected;
};

TEST(Resample, EnlargesByTheDescribedRule) {
  const EnlargeCase cases[] = {
      {"rising pair", {{0, 100}}, 6, 1, 1, {{0, 33, 66, 100, 100, 100}}},
      {"falling pair truncates toward zero", {{100, 0}}, 6, 1, 1, {{100, 67, 34, 0, 0, 0}}},
      {"exact products", {{0, 3}}, 6, 1, 1, {{0, 0, 1, 3, 3, 3}}},
      {"2x2 interpolated",
       {{0, 100}, {60, 10}},
       4, 4, 1,
       {{0, 50, 100, 100}, {30, 43, 55, 55}, {60, 35, 10, 10}, {60, 35, 10, 10}}},
      {"2x2 nearest",
       {{0, 100}, {60, 10}},
       4, 4, 0,
       {{0, 0, 100, 100}, {0, 0, 100, 100}, {60, 60, 10, 10}, {60, 60, 10, 10}}},
      {"1x1 nearest", {{77}}, 3, 2, 0, {{77, 77, 77}, {77, 77, 77}}},
      {"1x1 interpolated", {{77}}, 3, 2, 1, {{77, 77, 77}, {77, 77, 77}}},
      // Width 1: every pixel from the first column with fx = 0; only the vertical
      // blend remains.
      {"new width 1", {{10, 200, 250}, {90, 0, 5}}, 1, 4, 1, {{10}, {50}, {90}, {90}}},
      {"new width 1 nearest", {{10, 200, 250}, {90, 0, 5}}, 1, 3, 0, {{10}, {10}, {90}}},
  };
  for (const EnlargeCase& c : cases) {
    MemoryBalance balance;
    TestDib img = GreyImage(c.source);
    img.Replace(QVIP_RESAMPLE(img.get(), c.width, c.height, c.interpolate));
    ASSERT_EQ(img.biWidth(), c.width) << c.name;
    for (std::size_t byte = 0; byte < 3; ++byte) EXPECT_EQ(img.channel(byte), c.expected) << c.name;
    ExpectZeroFillBytes(img);
  }
}

// Rounding the product of an integer difference and a weight to double before the
// truncation gives other bytes: 3 × (1/3) rounds to exactly 1. The library takes the
// exact product, just below 1, and truncates it to 0.
TEST(Resample, TakesEachProductExactlyWhereADoubleProductWouldRound) {
  const volatile double third = 1.0 / 3.0;
  const double plain = 3 * third;
  ASSERT_EQ(static_cast<int>(plain), 1) << "the double product rounds up to 1";

  MemoryBalance balance;
  TestDib img = GreyImage({{0, 3}});
  img.Replace(QVIP_RESAMPLE(img.get(), 6, 1, 1));
  EXPECT_EQ(img.pixel(1, 0), (Pixel{0, 0, 0}));
  EXPECT_EQ(img.pixel(2, 0), (Pixel{1, 1, 1}));
}

TEST(Resample, ReportsEverySourceRowWhateverTheNewHeight) {
  for (const std::int16_t height : {std::int16_t{1}, std::int16_t{3}, std::int16_t{7}}) {
    MemoryBalance balance;
    TestDib img(2, 3);
    ProgressRecorder recorder;
    img.Replace(QVIP_RESAMPLE(img.get(), 4, height, 1));
    EXPECT_EQ(img.biHeight(), height);
    EXPECT_EQ(recorder.rows(), RowRun(3)) << "new height " << height;
  }
}

TEST(Resample, CarriesTheColourTableOfA24BitSource) {
  MemoryBalance balance;
  TestDib img(DibShape{.width = 2, .height = 1, .clrUsed = 2, .headerSize = 108});
  const std::array<std::uint8_t, 8> table{1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(img.colourTable(), table.data(), table.size());
  img.Put<std::int32_t>(24, 3000);  // resolution is not carried over
  img.setPixel(0, 0, 10, 20, 30);
  img.setPixel(1, 0, 40, 50, 60);
  img.Replace(QVIP_RESAMPLE(img.get(), 4, 2, 0));
  ExpectNewHeader(img, 4, 2, 24, 2);
  EXPECT_EQ(img.Get<std::int32_t>(24), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(img.colourTable(), img.colourTable() + 8),
            std::vector<std::uint8_t>(table.begin(), table.end()));
  EXPECT_EQ(img.pixel(0, 1), (Pixel{10, 20, 30}));
  EXPECT_EQ(img.pixel(3, 1), (Pixel{40, 50, 60}));
}

struct RefusedResample {
  const char* name;
  DibShape shape;
  std::int16_t width, height;
};

TEST(Resample, RefusesWithoutAllocatingReleasingOrChangingAnything) {
  const RefusedResample cases[] = {
      {"source height 0", {.width = 3, .height = 0}, 4, 4},
      {"top-down source", {.width = 3, .height = -3}, 4, 4},
      {"new width 0", {.width = 3, .height = 2}, 0, 4},
      {"new height -1", {.width = 3, .height = 2}, 4, -1},
      {"8 bits", {.width = 3, .height = 2, .bitCount = 8}, 4, 4},
      {"32 bits", {.width = 3, .height = 2, .bitCount = 32}, 4, 4},
      {"negative width", {.width = -3, .height = 2}, 4, 4},
  };
  for (const RefusedResample& c : cases) {
    MemoryBalance balance;
    TestDib img(c.shape);
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y + i + 1); });
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    AllocationLog log;
    EXPECT_EQ(QVIP_RESAMPLE(img.get(), c.width, c.height, 1), img.get()) << c.name;
    EXPECT_EQ(img.bytes(), before) << c.name << ": header not even normalised";
    EXPECT_TRUE(log.sizes().empty()) << c.name;
    EXPECT_TRUE(recorder.reports().empty()) << c.name;
  }
  EXPECT_EQ(QVIP_RESAMPLE(nullptr, 4, 4, 1), nullptr);
}

TEST(Resample, RefusedBlockGivesBackTheNormalisedSource) {
  MemoryBalance balance;
  TestDib img(3, 2);
  PaintNoise(img, 3);
  const std::vector<std::uint8_t> pixels = PixelBytes(img);
  ProgressRecorder recorder;
  AllocationLog log(/*refuseAt=*/0);
  EXPECT_EQ(QVIP_RESAMPLE(img.get(), 6, 4, 1), img.get());
  ASSERT_EQ(log.sizes(), (std::vector<std::uint32_t>{40u + 20u * 4u}));
  EXPECT_EQ(log.flags(), (std::vector<std::uint16_t>{0x42}));
  EXPECT_EQ(img.biSizeImage(), 24u) << "normalised before the block was asked for";
  EXPECT_EQ(PixelBytes(img), pixels);
  EXPECT_TRUE(recorder.reports().empty());
}

// ---------------------------------------------------------------------------
// Crop

TestDib CropSource(const DibShape& shape, std::uint32_t seed) {
  TestDib img(shape);
  PaintNoise(img, seed);
  for (std::uint32_t i = 0; i < 4u * img.colourCount(); ++i)
    img.colourTable()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return img;
}

std::vector<std::uint8_t> Table(const TestDib& img) {
  return {img.colourTable(), img.colourTable() + 4u * img.colourCount()};
}

TEST(Crop, CutsTheRectangleRowByRow) {
  struct Case {
    const char* name;
    DibShape shape;
    QVIP_RECT rect;
    std::uint32_t pixelBytes;
  };
  const Case cases[] = {
      {"whole 24-bit image", {.width = 5, .height = 3}, {0, 0, 4, 2}, 3},
      {"one pixel", {.width = 5, .height = 3}, {3, 1, 3, 1}, 3},
      {"3 x 2 cut", {.width = 6, .height = 4}, {2, 1, 4, 2}, 3},
      {"8-bit with 16 colours", {.width = 7, .height = 3, .bitCount = 8, .clrUsed = 16}, {1, 0, 5, 2}, 1},
      {"whole 8-bit image", {.width = 7, .height = 3, .bitCount = 8}, {0, 0, 6, 2}, 1},
      {"24-bit with a colour table", {.width = 5, .height = 3, .clrUsed = 3}, {1, 1, 3, 2}, 3},
      {"16-bit", {.width = 5, .height = 3, .bitCount = 16}, {1, 0, 3, 1}, 2},
      {"32-bit", {.width = 5, .height = 3, .bitCount = 32}, {2, 1, 4, 2}, 4},
      {"past 64 KiB", {.width = 640, .height = 103}, {5, 100, 9, 102}, 3},
      {"large enough to be streamed", {.width = 2100, .height = 1400}, {3, 1, 2097, 1398}, 3},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    TestDib img = CropSource(c.shape, 11);
    TestDib source = CropSource(c.shape, 11);
    ProgressRecorder recorder;
    img.Replace(QVIP_CROP(img.get(), &c.rect));
    const std::int32_t w = c.rect.right - c.rect.left + 1, h = c.rect.bottom - c.rect.top + 1;
    ExpectNewHeader(img, w, h, c.shape.bitCount, source.colourCount());
    EXPECT_EQ(Table(img), Table(source)) << c.name;
    for (std::uint32_t r = 0; r < static_cast<std::uint32_t>(h); ++r) {
      const std::uint8_t* from = source.row(static_cast<std::uint32_t>(c.rect.top) + r) +
                                 static_cast<std::uint32_t>(c.rect.left) * c.pixelBytes;
      EXPECT_EQ(std::vector<std::uint8_t>(img.row(r), img.row(r) + w * static_cast<std::int32_t>(c.pixelBytes)),
                std::vector<std::uint8_t>(from, from + w * static_cast<std::int32_t>(c.pixelBytes)))
          << c.name << " row " << r;
    }
    ExpectZeroFillBytes(img);
    EXPECT_EQ(recorder.rows(), RowRun(h)) << c.name;
  }
}

TEST(Crop, PastTheFirst64KiBStartsAtTheRowOffset) {
  MemoryBalance balance;
  TestDib img(640, 101);
  img.row(100)[0] = 200;  // byte 192,000 of the pixel bits
  img.row(100)[1] = 201;
  img.row(100)[2] = 202;
  ASSERT_EQ(img.row(100) - img.row(0), 192000);
  const QVIP_RECT rect{0, 100, 0, 100};
  img.Replace(QVIP_CROP(img.get(), &rect));
  EXPECT_EQ(img.pixel(0, 0), (Pixel{200, 201, 202}));
}

TEST(Crop, NullRectangleLeavesTheHeaderUntouched) {
  MemoryBalance balance;
  TestDib img(DibShape{.width = 3, .height = 2, .bitCount = 8});
  const std::vector<std::uint8_t> before = img.bytes();
  ProgressRecorder recorder;
  EXPECT_EQ(QVIP_CROP(img.get(), nullptr), img.get());
  EXPECT_EQ(img.biSizeImage(), 0u);
  EXPECT_EQ(img.biClrUsed(), 0u);
  EXPECT_EQ(img.bytes(), before);
  EXPECT_TRUE(recorder.reports().empty());
  const QVIP_RECT rect{0, 0, 0, 0};
  EXPECT_EQ(QVIP_CROP(nullptr, &rect), nullptr);
  EXPECT_EQ(QVIP_CROP(nullptr, nullptr), nullptr);
}

TEST(Crop, RefusesRectanglesAndFormatsItCannotCut) {
  struct Case {
    const char* name;
    DibShape shape;
    QVIP_RECT rect;
  };
  const Case cases[] = {
      {"right before left", {.width = 5, .height = 3}, {3, 0, 2, 1}},
      {"bottom before top", {.width = 5, .height = 3}, {0, 2, 1, 1}},
      {"left outside", {.width = 5, .height = 3}, {-1, 0, 2, 1}},
      {"top outside", {.width = 5, .height = 3}, {0, -1, 2, 1}},
      {"right outside", {.width = 5, .height = 3}, {0, 0, 5, 1}},
      {"bottom outside", {.width = 5, .height = 3}, {0, 0, 2, 3}},
      {"top-down image", {.width = 5, .height = -3}, {0, 0, 2, 1}},
      {"negative width", {.width = -5, .height = 3}, {0, 0, 2, 1}},
      {"1 bit", {.width = 40, .height = 3, .bitCount = 1}, {0, 0, 2, 1}},
      {"4 bits", {.width = 8, .height = 3, .bitCount = 4}, {0, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    TestDib img = CropSource(c.shape, 5);
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder recorder;
    AllocationLog log;
    EXPECT_EQ(QVIP_CROP(img.get(), &c.rect), img.get()) << c.name;
    EXPECT_EQ(img.bytes(), before) << c.name;
    EXPECT_TRUE(log.sizes().empty()) << c.name;
    EXPECT_TRUE(recorder.reports().empty()) << c.name;
  }
}

TEST(Crop, RefusedBlockGivesBackTheNormalisedSource) {
  MemoryBalance balance;
  TestDib img = CropSource({.width = 4, .height = 3, .bitCount = 8}, 9);
  const std::vector<std::uint8_t> pixels = PixelBytes(img);
  AllocationLog log(/*refuseAt=*/0);
  const QVIP_RECT rect{1, 1, 2, 2};
  EXPECT_EQ(QVIP_CROP(img.get(), &rect), img.get());
  EXPECT_EQ(log.sizes(), (std::vector<std::uint32_t>{40u + 1024u + 8u}));
  EXPECT_EQ(img.biClrUsed(), 256u);
  EXPECT_EQ(img.biSizeImage(), 12u);
  EXPECT_EQ(PixelBytes(img), pixels);
}

// ---------------------------------------------------------------------------
// Rotate

TEST(Rotate90, TurnsClockwiseAsThePictureIsShown) {
  const DibShape shapes[] = {
      {.width = 5, .height = 3, .bitCount = 24},
      {.width = 3, .height = 7, .bitCount = 8},
      {.width = 4, .height = 2, .bitCount = 8, .clrUsed = 5},
      {.width = 2, .height = 5, .bitCount = 32},
      {.width = 3, .height = 2, .bitCount = 24, .clrUsed = 2, .headerSize = 108},
  };
  for (const DibShape& shape : shapes) {
    MemoryBalance balance;
    TestDib img = CropSource(shape, 21);
    img.Put<std::int32_t>(24, 1111);
    img.Put<std::int32_t>(28, 2222);
    TestDib source = CropSource(shape, 21);
    const std::uint32_t bytes = shape.bitCount / 8u;
    const auto W = static_cast<std::uint32_t>(shape.width), H = static_cast<std::uint32_t>(shape.height);
    const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
    const std::uint32_t oldSize = QVMM_SIZE(img.get());
    ProgressRecorder recorder;

    void* old = img.get();
    img.Replace(QVIP_ROTATE90(img.get(), 0));
    ASSERT_NE(img.get(), old) << shape.bitCount;
    EXPECT_EQ(QVMM_SIZE(old), 0u);
    ExpectNewHeader(img, shape.height, shape.width, shape.bitCount, source.colourCount());
    EXPECT_EQ(img.Get<std::int32_t>(24), 2222) << "resolutions exchanged";
    EXPECT_EQ(img.Get<std::int32_t>(28), 1111);
    EXPECT_EQ(Table(img), Table(source));
    for (std::uint32_t r = 0; r < W; ++r)
      for (std::uint32_t j = 0; j < H; ++j)
        for (std::uint32_t b = 0; b < bytes; ++b)
          ASSERT_EQ(img.row(r)[j * bytes + b], source.row(j)[(W - 1 - r) * bytes + b])
              << shape.bitCount << " bits, row " << r << " pixel " << j;
    ExpectZeroFillBytes(img);
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), total - oldSize + QVMM_SIZE(img.get()))
        << "the new block enters the total with exactly its size";
    EXPECT_TRUE(recorder.reports().empty());
  }
}

TEST(Rotate90, SecondArgumentChangesNothing) {
  MemoryBalance balance;
  TestDib a = CropSource({.width = 4, .height = 3}, 2);
  TestDib b = CropSource({.width = 4, .height = 3}, 2);
  a.Replace(QVIP_ROTATE90(a.get(), 0));
  b.Replace(QVIP_ROTATE90(b.get(), 0xffff));
  EXPECT_EQ(a.bytes(), b.bytes());
}

TEST(Rotate90, GivesBackWhatTheKernelCannotLoad) {
  const DibShape shapes[] = {
      {.width = 16, .height = 2, .bitCount = 1},
      {.width = 4, .height = 2, .bitCount = 4},
      {.width = 4, .height = 2, .bitCount = 16},
      {.width = 4, .height = 0},
      {.width = 4, .height = -2},
      {.width = -4, .height = 2},
      // More colour-table entries than an 8-bit index can reach.
      {.width = 4, .height = 2, .clrUsed = 257},
  };
  for (const DibShape& shape : shapes) {
    MemoryBalance balance;
    TestDib img = CropSource(shape, 4);
    const std::vector<std::uint8_t> before = img.bytes();
    EXPECT_EQ(QVIP_ROTATE90(img.get(), 0), img.get()) << shape.bitCount << " " << shape.height;
    EXPECT_EQ(img.bytes(), before);
  }
  EXPECT_EQ(QVIP_ROTATE90(nullptr, 0), nullptr);
}

// The kernel takes three blocks of global memory in order (the loaded copy, the
// turned rows, the exported image); refusing any one gives the caller's block back.
TEST(Rotate90, RefusedKernelBlocksGiveBackTheCallersBlock) {
  const std::uint32_t table = 4u * 256u, rows = 8u * 3u, turned = 4u * 5u;
  for (int refuse = 0; refuse < 3; ++refuse) {
    MemoryBalance balance;
    TestDib img = CropSource({.width = 5, .height = 3, .bitCount = 8}, 8);
    const std::vector<std::uint8_t> before = img.bytes();
    AllocationLog log(refuse);
    EXPECT_EQ(QVIP_ROTATE90(img.get(), 0), img.get()) << refuse;
    EXPECT_EQ(img.bytes(), before);
    // The loaded rows, the turned rows, then the exported image with its table.
    const std::vector<std::uint32_t> all{rows, turned, 40u + table + turned};
    EXPECT_EQ(log.sizes(), std::vector<std::uint32_t>(all.begin(), all.begin() + refuse + 1));
  }
}

// ---------------------------------------------------------------------------
// All three

// A new block whose size does not fit 32 bits (here 4 × biClrUsed alone is 2^32) is
// never asked for: each operation takes its refused-block path. The source's header
// holds the count while its own block does not, so nothing may read the table.
TEST(Geometry, BlocksBeyond32BitsAreRefusedLikeARefusedBlock) {
  const DibShape shape{.width = 2, .height = 2, .clrUsed = 0x40000000u};
  const QVIP_RECT rect{0, 0, 1, 1};
  struct Case {
    const char* name;
    void* (*run)(void*, const QVIP_RECT*);
    std::uint32_t sizeImageAfter;  // resample and crop normalise first, rotate never
  };
  const Case cases[] = {
      {"resample", [](void* p, const QVIP_RECT*) { return QVIP_RESAMPLE(p, 3, 3, 1); }, 16},
      {"crop", [](void* p, const QVIP_RECT* r) { return QVIP_CROP(p, r); }, 16},
      {"rotate", [](void* p, const QVIP_RECT*) { return QVIP_ROTATE90(p, 0); }, 0},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    TestDib img(shape);
    AllocationLog log;
    EXPECT_EQ(c.run(img.get(), &rect), img.get()) << c.name;
    EXPECT_TRUE(log.sizes().empty()) << c.name;
    EXPECT_EQ(img.biSizeImage(), c.sizeImageAfter) << c.name;
  }
}

}  // namespace
}  // namespace qvtest
