#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_dib.h"

namespace qvtest {
namespace {

using Grey = std::vector<std::vector<std::uint8_t>>;
using Kernel = std::vector<std::int16_t>;

constexpr std::uint16_t kAllChannels = 7;
constexpr std::uint32_t kTapBytes = 1028;
constexpr std::uint32_t kPointer = sizeof(void*);

// A grey picture, rows first in memory.
std::unique_ptr<TestDib> GreyImage(const Grey& rows) {
  auto img = std::make_unique<TestDib>(static_cast<std::int32_t>(rows.front().size()),
                                       static_cast<std::int32_t>(rows.size()));
  img->setGrey(rows);
  return img;
}

std::int16_t Convolve(TestDib& img, const Kernel& k, std::int16_t kw, std::int16_t kh,
                      std::int16_t divisor, std::int16_t bias = 0, std::int16_t threshold = 0,
                      std::uint16_t channels = kAllChannels) {
  return QVIP_FILTERCONVOLUTION(img.get(), 0, channels, k.data(), kw, kh, divisor, bias, threshold, 0, 0);
}

void ExpectGrey(const TestDib& img, const Grey& expected) {
  for (std::size_t byte = 0; byte < 3; ++byte) {
    EXPECT_EQ(img.channel(byte), expected) << "byte " << byte;
  }
}

// ---------------------------------------------------------------------------------
// Convolution: worked examples.

struct ConvolutionCase {
  std::string name;
  Grey before;
  Kernel kernel;
  std::int16_t kw, kh, divisor, bias, threshold;
  Grey after;
};

class ConvolutionExample : public ::testing::TestWithParam<ConvolutionCase> {};

TEST_P(ConvolutionExample, GivesTheWorkedResult) {
  const ConvolutionCase& c = GetParam();
  MemoryBalance balance;
  auto img = GreyImage(c.before);
  ProgressRecorder progress;
  EXPECT_EQ(Convolve(*img, c.kernel, c.kw, c.kh, c.divisor, c.bias, c.threshold), 1);
  ExpectGrey(*img, c.after);
  EXPECT_EQ(progress.rows(), RowRun(static_cast<std::int32_t>(c.before.size())));
}

const Kernel kOnes3x3(9, 1);

INSTANTIATE_TEST_SUITE_P(
    Filters, ConvolutionExample,
    ::testing::Values(
        ConvolutionCase{"Identity", {{0, 7, 255}, {128, 1, 254}}, {1}, 1, 1, 1, 0, 0, {{0, 7, 255}, {128, 1, 254}}},
        ConvolutionCase{"NegatedIdentity", {{0, 7, 255}, {128, 1, 254}}, {-1}, 1, 1, -1, 0, 0,
                        {{0, 7, 255}, {128, 1, 254}}},
        // −15 ÷ 2 truncates to −7; −765 ÷ 2 + 200 clamps to 0.
        ConvolutionCase{"TruncatesTowardZero", {{5, 0, 255}}, {-3}, 1, 1, 2, 200, 0, {{193, 200, 0}}},
        ConvolutionCase{"RepeatsEdges", {{0, 90, 180}}, kOnes3x3, 3, 3, 9, 0, 0, {{30, 90, 150}}},
        // Element 0 weighs the pixel one before and one row before (in memory).
        ConvolutionCase{"IsNotMirrored", {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 3, 1, 0, 0,
                        {{1, 1, 2}, {1, 1, 2}, {4, 4, 5}}},
        // An even kernel reaches one further after the pixel than before it.
        ConvolutionCase{"EvenKernel", {{0, 100}}, {1, 1, 1, 1}, 2, 2, 4, 0, 0, {{50, 100}}},
        ConvolutionCase{"EvenKernelVertical", {{0}, {100}}, {1, 1, 1, 1}, 2, 2, 4, 0, 0, {{50}, {100}}},
        ConvolutionCase{"KernelLargerThanImage", {{77}}, Kernel(25, 1), 5, 5, 25, 0, 0, {{77}}},
        ConvolutionCase{"AllZeroKernelGivesBias", {{0, 200}, {77, 5}}, Kernel(9, 0), 3, 3, 1, 77, 0, {{77, 77}, {77, 77}}},
        // The change threshold: a 1 × 1 kernel adding 10 to 100 and 250.
        ConvolutionCase{"ThresholdMet", {{100, 250}}, {1}, 1, 1, 1, 10, 10, {{110, 250}}},
        ConvolutionCase{"ThresholdMissed", {{100, 250}}, {1}, 1, 1, 1, 10, 11, {{100, 250}}},
        ConvolutionCase{"ThresholdZeroWritesAll", {{100, 250}}, {1}, 1, 1, 1, 10, 0, {{110, 255}}},
        ConvolutionCase{"NegativeThresholdAtMost", {{100, 250}}, {1}, 1, 1, 1, 10, -10, {{110, 255}}},
        ConvolutionCase{"NegativeThresholdTooSmall", {{100, 250}}, {1}, 1, 1, 1, 10, -9, {{100, 255}}},
        ConvolutionCase{"MostNegativeThresholdWritesNothing", {{100, 250}}, {1}, 1, 1, 1, 10, -32768, {{100, 250}}}),
    [](const auto& p) { return p.param.name; });

TEST(FilterConvolution, ChannelMaskSelectsBytes) {
  struct Case {
    std::uint16_t channels;
    std::array<std::uint8_t, 3> pixel;  // blue, green, red
  };
  // A 1 × 1 kernel adding 10 to blue 10, green 20, red 30.
  for (const Case& c : {Case{0, {10, 20, 30}}, Case{8, {10, 20, 30}}, Case{5, {20, 20, 40}},
                        Case{2, {10, 30, 30}}, Case{0xFFFF, {20, 30, 40}}}) {
    TestDib img(2, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
      for (std::uint32_t x = 0; x < 2; ++x) img.setPixel(x, y, 10, 20, 30);
    ProgressRecorder progress;
    EXPECT_EQ(Convolve(img, {1}, 1, 1, 1, 10, 0, c.channels), 1);
    EXPECT_EQ(img.pixel(1, 1), c.pixel) << "mask " << c.channels;
    EXPECT_EQ(progress.rows(), RowRun(2)) << "mask " << c.channels;
  }
}

TEST(FilterConvolution, FillBytesAndColourTableAreNeverWritten) {
  DibShape shape;
  shape.width = 1;  // 3 pixel bytes, 1 fill byte per row
  shape.height = 3;
  shape.clrUsed = 2;
  TestDib img(shape);
  img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(40 * y + i); });
  img.colourTable()[0] = 0xAB;
  img.colourTable()[7] = 0xCD;
  const std::vector<std::uint8_t> fill{img.row(0)[3], img.row(1)[3], img.row(2)[3]};
  EXPECT_EQ(Convolve(img, {0}, 1, 1, 1, 200), 1);
  EXPECT_EQ(img.pixel(0, 2), (std::array<std::uint8_t, 3>{200, 200, 200}));
  EXPECT_EQ((std::vector<std::uint8_t>{img.row(0)[3], img.row(1)[3], img.row(2)[3]}), fill);
  EXPECT_EQ(img.colourTable()[0], 0xAB);
  EXPECT_EQ(img.colourTable()[7], 0xCD);
}

// q + bias can pass the 32-bit range when the weights sit at the limit; the clamp
// must see the true value, not a wrapped one.
TEST(FilterConvolution, BiasIsAddedWithoutWrapping) {
  // 257 weights of magnitude 32,767 and one of 385: |weights| sum to 8,421,504, the
  // most the 32-bit sum allows (× 255 = 2,147,483,520).
  for (const int sign : {1, -1}) {
    Kernel kernel(258, static_cast<std::int16_t>(sign * 32767));
    kernel.back() = static_cast<std::int16_t>(sign * 385);
    TestDib img(1, 1);
    img.setPixel(0, 0, 255, 255, 255);
    const auto bias = static_cast<std::int16_t>(sign > 0 ? 32767 : -32768);
    EXPECT_EQ(Convolve(img, kernel, 258, 1, 1, bias), 1);
    const std::uint8_t expected = sign > 0 ? 255 : 0;
    EXPECT_EQ(img.pixel(0, 0), (std::array<std::uint8_t, 3>{expected, expected, expected})) << sign;
  }
}

// ---------------------------------------------------------------------------------
// Convolution: refusals, empty images and progress.

TEST(FilterConvolution, RefusesBeforeTouchingTheHeader) {
  Kernel atLimitPlusOne(258, 32767);
  atLimitPlusOne.back() = 386;  // |weights| × 255 passes 2,147,483,647 by 255
  Kernel mostNegative(258, -32768);
  struct Case {
    std::string name;
    std::uint16_t bitCount;
    std::int32_t width;
    const std::int16_t* kernel;
    std::int16_t kw, kh, divisor;
  };
  const Kernel one{1};
  const std::vector<Case> cases{
      {"EightBit", 8, 2, one.data(), 1, 1, 1},
      {"ThirtyTwoBit", 32, 2, one.data(), 1, 1, 1},
      {"NegativeWidth", 24, -2, one.data(), 1, 1, 1},
      {"DivisorZero", 24, 2, one.data(), 1, 1, 0},
      {"WidthZero", 24, 2, one.data(), 0, 1, 1},
      {"HeightNegative", 24, 2, one.data(), 1, -3, 1},
      {"NullKernel", 24, 2, nullptr, 1, 1, 1},
      {"WeightsOverflow", 24, 2, atLimitPlusOne.data(), 258, 1, 1},
      {"MostNegativeWeightsOverflow", 24, 2, mostNegative.data(), 129, 2, 1},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    DibShape shape;
    shape.width = c.width;
    shape.height = 2;
    shape.bitCount = c.bitCount;
    TestDib img(shape);
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y * 31 + i * 7); });
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder progress;
    AllocationLog allocations;
    EXPECT_EQ(QVIP_FILTERCONVOLUTION(img.get(), 0, kAllChannels, c.kernel, c.kw, c.kh, c.divisor, 0, 0, 0, 0), 0)
        << c.name;
    EXPECT_EQ(img.bytes(), before) << c.name << ": header and pixels unchanged";
    EXPECT_TRUE(allocations.sizes().empty()) << c.name;
    EXPECT_TRUE(progress.reports().empty()) << c.name;
  }
  EXPECT_EQ(QVIP_FILTERCONVOLUTION(nullptr, 0, kAllChannels, atLimitPlusOne.data(), 1, 1, 1, 0, 0, 0, 0), 0);
}

TEST(FilterConvolution, AcceptsWeightsAtTheLimit) {
  Kernel atLimit(258, 32767);
  atLimit.back() = 385;
  TestDib img(1, 1);
  EXPECT_EQ(Convolve(img, atLimit, 258, 1, 1), 1);
}

TEST(FilterConvolution, ImageWithoutRowsIsDoneUntouched) {
  for (const std::int32_t height : {0, -4}) {
    MemoryBalance balance;
    TestDib img(3, height);
    ProgressRecorder progress;
    AllocationLog allocations;
    EXPECT_EQ(Convolve(img, kOnes3x3, 3, 3, 9), 1) << height;
    EXPECT_TRUE(allocations.sizes().empty()) << height;
    EXPECT_TRUE(progress.reports().empty()) << height;
    // The header is normalised first: a top-down image has |biHeight| rows.
    EXPECT_EQ(img.biSizeImage(), 12u * static_cast<std::uint32_t>(height < 0 ? -height : height));
  }
}

TEST(FilterConvolution, WidthZeroReportsEveryRow) {
  MemoryBalance balance;
  TestDib img(0, 3);
  ProgressRecorder progress;
  AllocationLog allocations;
  EXPECT_EQ(Convolve(img, kOnes3x3, 3, 3, 9), 1);
  EXPECT_EQ(progress.rows(), RowRun(3));
  // The copy of zero pixels still has its border columns.
  ASSERT_FALSE(allocations.sizes().empty());
  EXPECT_EQ(allocations.sizes().front(), 5u * 3u * 2u);
}

TEST(FilterConvolution, ReportsEachRowAfterItIsWritten) {
  static TestDib* image = nullptr;
  static std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> seen;
  TestDib img(2, 4);
  image = &img;
  seen.clear();
  QVIP_STATUSPROC savedProc = nullptr;
  std::uint32_t savedUser = 0;
  QVIP_GETSTATUSCALLBACK(&savedProc, &savedUser);
  QVIP_SETSTATUSCALLBACK(
      [](std::uint32_t user, std::int32_t row, std::int32_t rows) QVIP_API -> std::int16_t {
        EXPECT_EQ(user, 9u);
        EXPECT_EQ(rows, 4);
        std::vector<std::uint8_t> firstBytes;
        for (std::uint32_t r = 0; r < 4; ++r) firstBytes.push_back(image->row(r)[0]);
        seen.emplace_back(row, firstBytes);
        return 0;  // ignored: the filter runs to its last row
      },
      9);
  EXPECT_EQ(Convolve(img, {0}, 1, 1, 1, 50), 1);
  QVIP_SETSTATUSCALLBACK(savedProc, savedUser);
  const std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> expected{
      {0, {50, 0, 0, 0}}, {1, {50, 50, 0, 0}}, {2, {50, 50, 50, 0}}, {3, {50, 50, 50, 50}}};
  EXPECT_EQ(seen, expected);
}

TEST(FilterConvolution, TallImagesReportTheTrueRow) {
  constexpr std::int32_t kRows = 40000;
  TestDib img(1, kRows);
  for (std::uint32_t y = 0; y < kRows; ++y) {
    const auto v = static_cast<std::uint8_t>((y / 3) % 2 == 0 ? 0 : 90);
    img.setPixel(0, y, v, v, v);
  }
  ProgressRecorder progress;
  // A vertical 1 × 3 mean: rows 39,000 … are addressed past the 16-bit range.
  EXPECT_EQ(Convolve(img, {1, 1, 1}, 1, 3, 3), 1);
  ASSERT_EQ(progress.rows().size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(progress.rows().back(), (std::pair<std::int32_t, std::int32_t>{kRows - 1, kRows}));
  EXPECT_EQ(progress.rows()[32768], (std::pair<std::int32_t, std::int32_t>{32768, kRows}));
  // Each row is the mean of its neighbours in memory, the edges repeated.
  const auto value = [](std::int64_t y) {
    const std::int64_t r = std::clamp<std::int64_t>(y, 0, kRows - 1);
    return (r / 3) % 2 == 0 ? 0 : 90;
  };
  for (std::int64_t y = 0; y < kRows; ++y) {
    const auto expected = static_cast<std::uint8_t>((value(y - 1) + value(y) + value(y + 1)) / 3);
    ASSERT_EQ(img.pixel(0, static_cast<std::uint32_t>(y))[1], expected) << "row " << y;
  }
}

// ---------------------------------------------------------------------------------
// Convolution: blocks from the memory manager.

TEST(FilterConvolution, ObtainsCopyListAndOneTapPerWeight) {
  MemoryBalance balance;
  const Kernel fiveWeights{0, 1, 0, 2, 0, -3, 4, 0, 5};
  TestDib img(7, 4);
  AllocationLog allocations;
  EXPECT_EQ(Convolve(img, fiveWeights, 3, 3, 1), 1);
  const std::vector<std::uint32_t> expected{(4 + 2) * 3 * (7 + 2), 10 * kPointer, kTapBytes,
                                            kTapBytes, kTapBytes, kTapBytes, kTapBytes};
  EXPECT_EQ(allocations.sizes(), expected);
  EXPECT_EQ(allocations.flags(), std::vector<std::uint16_t>(expected.size(), 0x42));
}

TEST(FilterConvolution, AllZeroKernelObtainsNoTap) {
  MemoryBalance balance;
  TestDib img(2, 2);
  AllocationLog allocations;
  EXPECT_EQ(Convolve(img, Kernel(6, 0), 3, 2, 1, 77), 1);
  const std::vector<std::uint32_t> expected{(2 + 1) * 3 * (2 + 2), 7 * kPointer};
  EXPECT_EQ(allocations.sizes(), expected);
}

// Refusing the copy, the list, then each tap in turn: 0, pixels unchanged, no report,
// every block obtained so far released, and nothing asked for after the refusal.
TEST(FilterConvolution, RefusedBlockFailsCleanly) {
  const Kernel fiveWeights{0, 1, 0, 2, 0, -3, 4, 0, 5};
  for (int refused = 0; refused < 7; ++refused) {
    MemoryBalance balance;
    TestDib img(5, 3);
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(y * 50 + i * 3); });
    const Grey before[] = {img.channel(0), img.channel(1), img.channel(2)};
    ProgressRecorder progress;
    AllocationLog allocations(refused);
    EXPECT_EQ(Convolve(img, fiveWeights, 3, 3, 1), 0) << "refused " << refused;
    EXPECT_EQ(allocations.sizes().size(), static_cast<std::size_t>(refused + 1)) << "refused " << refused;
    for (std::size_t byte = 0; byte < 3; ++byte) {
      EXPECT_EQ(img.channel(byte), before[byte]) << "refused " << refused;
    }
    // The header was normalised before the first block was asked for.
    EXPECT_EQ(img.biSizeImage(), 16u * 3u) << "refused " << refused;
    EXPECT_TRUE(progress.reports().empty()) << "refused " << refused;
  }
}

// A copy whose size does not fit 32 bits is refused like a block the manager
// refuses: nothing is asked for, nothing is read, and the result is the failure one.
// Only the header is real here; the rows it declares are never touched.
TEST(FilterSizes, CopyBeyond32BitsIsRefused) {
  for (const bool despeckle : {false, true}) {
    MemoryBalance balance;
    TestDib img(1, 1);
    // biSizeImage = 196,608 × 21,845 = 4,294,901,760 still fits 32 bits, the copy of
    // (21,845 + 2) × 3 × (65,536 + 2) = 4,295,396,358 bytes does not.
    img.Put<std::int32_t>(4, 65536);
    img.Put<std::int32_t>(8, 21845);
    ProgressRecorder progress;
    AllocationLog allocations;
    const std::int16_t result = despeckle ? QVIP_FILTERDESPECKLE(img.get(), 0, kAllChannels, 0)
                                          : QVIP_FILTERBLUR(img.get(), 0, kAllChannels, 0);
    EXPECT_EQ(result, 0) << despeckle;
    EXPECT_TRUE(allocations.sizes().empty()) << despeckle;
    EXPECT_TRUE(progress.reports().empty()) << despeckle;
    EXPECT_EQ(img.biSizeImage(), 4294901760u) << "normalised first";
  }
}

// ---------------------------------------------------------------------------------
// Blur and sharpen.

struct PresetCase {
  std::string name;
  int preset;  // 0 blur, else sharpen with this strength flag
  std::uint16_t strong;
  Grey before;
  Grey after;
};

std::int16_t RunPreset(const PresetCase& c, TestDib& img, std::uint16_t channels = kAllChannels) {
  return c.preset == 0 ? QVIP_FILTERBLUR(img.get(), 0, channels, 0)
                       : QVIP_FILTERSHARPEN(img.get(), 0, channels, c.strong);
}

class PresetExample : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PresetExample, GivesTheWorkedResult) {
  const PresetCase& c = GetParam();
  MemoryBalance balance;
  auto img = GreyImage(c.before);
  AllocationLog allocations;
  ProgressRecorder progress;
  EXPECT_EQ(RunPreset(c, *img), 1);
  ExpectGrey(*img, c.after);
  EXPECT_EQ(progress.rows(), RowRun(static_cast<std::int32_t>(c.before.size())));
  const auto w = static_cast<std::uint32_t>(c.before.front().size());
  const auto h = static_cast<std::uint32_t>(c.before.size());
  std::vector<std::uint32_t> expected{(h + 2) * 3 * (w + 2), 10 * kPointer};
  expected.resize(11, kTapBytes);
  EXPECT_EQ(allocations.sizes(), expected);
}

const Grey kSpot{{100, 100, 100}, {100, 102, 100}, {100, 100, 100}};
const Grey kFlat{{77, 77, 77, 77}, {77, 77, 77, 77}};

INSTANTIATE_TEST_SUITE_P(
    Filters, PresetExample,
    ::testing::Values(PresetCase{"BlurRepeatsEdges", 0, 0, {{0, 90, 180}}, {{30, 90, 150}}},
                      PresetCase{"BlurKeepsFlat", 0, 0, kFlat, kFlat},
                      PresetCase{"StrongSharpenKeepsFlat", 1, 1, kFlat, kFlat},
                      PresetCase{"GentleSharpenKeepsFlat", 1, 0, kFlat, kFlat},
                      PresetCase{"StrongSharpenRow", 1, 1, {{10, 10, 50, 50}}, {{10, 0, 80, 50}}},
                      PresetCase{"GentleSharpenRow", 1, 0, {{10, 10, 50, 50}}, {{10, 0, 70, 50}}},
                      // The neighbours' computed 99 misses the threshold of 3.
                      PresetCase{"StrongSharpenSpot", 1, 1, kSpot,
                                 {{100, 100, 100}, {100, 106, 100}, {100, 100, 100}}},
                      PresetCase{"StrongFlagMinusOne", 1, 0xFFFF, kSpot,
                                 {{100, 100, 100}, {100, 106, 100}, {100, 100, 100}}},
                      PresetCase{"StrongFlag256", 1, 256, kSpot,
                                 {{100, 100, 100}, {100, 106, 100}, {100, 100, 100}}},
                      // The middle's computed 104 misses the threshold of 5.
                      PresetCase{"GentleSharpenSpot", 1, 0, kSpot, kSpot}),
    [](const auto& p) { return p.param.name; });

TEST(FilterBlur, ChannelMaskSelectsBytes) {
  for (const std::uint16_t channels : {std::uint16_t{0}, std::uint16_t{2}}) {
    TestDib img(3, 1);
    img.setGrey({{0, 90, 180}});
    ProgressRecorder progress;
    EXPECT_EQ(QVIP_FILTERBLUR(img.get(), 0, channels, 0), 1);
    const Grey blurred{{30, 90, 150}};
    const Grey unchanged{{0, 90, 180}};
    EXPECT_EQ(img.channel(1), channels == 2 ? blurred : unchanged) << channels;
    EXPECT_EQ(img.channel(0), unchanged) << channels;
    EXPECT_EQ(img.channel(2), unchanged) << channels;
    EXPECT_EQ(progress.rows(), RowRun(1));
  }
}

TEST(FilterPresets, RefuseWhatTheEngineRefuses) {
  DibShape shape;
  shape.width = 2;
  shape.height = 2;
  shape.bitCount = 8;
  TestDib eightBit(shape);
  const std::vector<std::uint8_t> before = eightBit.bytes();
  AllocationLog allocations;
  EXPECT_EQ(QVIP_FILTERBLUR(nullptr, 0, kAllChannels, 0), 0);
  EXPECT_EQ(QVIP_FILTERSHARPEN(nullptr, 0, kAllChannels, 1), 0);
  EXPECT_EQ(QVIP_FILTERBLUR(eightBit.get(), 0, kAllChannels, 0), 0);
  EXPECT_EQ(QVIP_FILTERSHARPEN(eightBit.get(), 0, kAllChannels, 0), 0);
  EXPECT_EQ(eightBit.bytes(), before);
  EXPECT_TRUE(allocations.sizes().empty());
}

// ---------------------------------------------------------------------------------
// Despeckle.

struct DespeckleCase {
  std::string name;
  Grey before;
  std::int16_t threshold;
  Grey after;
};

class DespeckleExample : public ::testing::TestWithParam<DespeckleCase> {};

TEST_P(DespeckleExample, GivesTheWorkedResult) {
  const DespeckleCase& c = GetParam();
  MemoryBalance balance;
  auto img = GreyImage(c.before);
  AllocationLog allocations;
  ProgressRecorder progress;
  EXPECT_EQ(QVIP_FILTERDESPECKLE(img->get(), 0, kAllChannels, c.threshold), 0);
  ExpectGrey(*img, c.after);
  EXPECT_EQ(progress.rows(), RowRun(static_cast<std::int32_t>(c.before.size())));
  const auto w = static_cast<std::uint32_t>(c.before.front().size());
  const auto h = static_cast<std::uint32_t>(c.before.size());
  EXPECT_EQ(allocations.sizes(), (std::vector<std::uint32_t>{(h + 2) * 3 * (w + 2)}));
}

const Grey kSpeck{{0, 0, 0}, {0, 255, 0}, {0, 0, 0}};
const Grey kTie{{0, 0, 0}, {0, 100, 30}, {30, 30, 30}};
const Grey kCross{{10, 20, 10}, {20, 200, 20}, {10, 20, 10}};
const Grey kFifty5x5(5, std::vector<std::uint8_t>(5, 50));

Grey WithMiddle(Grey g, std::uint8_t v) {
  g[g.size() / 2][g.front().size() / 2] = v;
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, DespeckleExample,
    ::testing::Values(
        DespeckleCase{"SpeckBelowThreshold", kSpeck, 254, WithMiddle(kSpeck, 0)},
        DespeckleCase{"SpeckAtThreshold", kSpeck, 255, kSpeck},
        DespeckleCase{"SpeckInFlatArea", WithMiddle(kFifty5x5, 200), 20, kFifty5x5},
        // Neighbours sum to 15: the mean truncates to 1 and neighbour 0 (1) is closest.
        DespeckleCase{"TruncatedMean", {{1, 2, 2}, {2, 50, 2}, {2, 2, 2}}, 10, {{1, 2, 2}, {2, 1, 2}, {2, 2, 2}}},
        // Every neighbour lies 15 from the mean: the lowest number, neighbour 0, wins.
        DespeckleCase{"TieTakesFirst50", kTie, 50, WithMiddle(kTie, 0)},
        DespeckleCase{"TieTakesFirst99", kTie, 99, WithMiddle(kTie, 0)},
        DespeckleCase{"TieAtThreshold", kTie, 100, kTie},
        // Every pixel decides on the values from before the call.
        DespeckleCase{"ThresholdZero", kCross, 0, {{20, 20, 20}, {20, 10, 20}, {20, 20, 20}}},
        DespeckleCase{"ThresholdTen", kCross, 10, {{10, 20, 10}, {20, 10, 20}, {10, 20, 10}}},
        DespeckleCase{"NegativeThresholdAlwaysWrites", kCross, -1, {{20, 20, 20}, {20, 10, 20}, {20, 20, 20}}},
        DespeckleCase{"MostNegativeThreshold", kCross, -32768, {{20, 20, 20}, {20, 10, 20}, {20, 20, 20}}},
        DespeckleCase{"SinglePixelNeverChanges", {{123}}, -5, {{123}}}),
    [](const auto& p) { return p.param.name; });

TEST(FilterDespeckle, ChannelMaskSelectsBytes) {
  for (const std::uint16_t channels : {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{1}}) {
    TestDib img(3, 3);
    img.setGrey(kSpeck);
    ProgressRecorder progress;
    EXPECT_EQ(QVIP_FILTERDESPECKLE(img.get(), 0, channels, 10), 0);
    EXPECT_EQ(img.channel(2), channels == 1 ? WithMiddle(kSpeck, 0) : kSpeck) << channels;
    EXPECT_EQ(img.channel(1), kSpeck) << channels;
    EXPECT_EQ(img.channel(0), kSpeck) << channels;
    EXPECT_EQ(progress.rows(), RowRun(3)) << channels;
  }
}

TEST(FilterDespeckle, ResultIsZeroOnEveryPath) {
  DibShape eight;
  eight.width = 3;
  eight.height = 3;
  eight.bitCount = 8;
  DibShape negativeWidth;
  negativeWidth.width = -3;
  negativeWidth.height = 3;
  struct Case {
    std::string name;
    DibShape shape;
    int refuse;               // allocation to refuse, or −1
    bool expectAllocation;    // whether the copy is asked for
    bool expectChange;        // whether the speck is removed
    bool expectNormalised;
  };
  const std::vector<Case> cases{
      {"EightBit", eight, -1, false, false, false},
      {"NegativeWidth", negativeWidth, -1, false, false, false},
      {"NoRows", DibShape{3, 0}, -1, false, false, false},  // normalised to stride × 0
      {"TopDown", DibShape{3, -2}, -1, false, false, true},
      {"CopyRefused", DibShape{3, 3}, 0, true, false, true},
      {"Filtered", DibShape{3, 3}, -1, true, true, true},
  };
  EXPECT_EQ(QVIP_FILTERDESPECKLE(nullptr, 0, kAllChannels, 0), 0);
  for (const Case& c : cases) {
    MemoryBalance balance;
    TestDib img(c.shape);
    const bool speck = c.shape.bitCount == 24 && c.shape.width == 3 && c.shape.height == 3;
    if (speck) img.setGrey(kSpeck);
    const std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder progress;
    AllocationLog allocations(c.refuse);
    EXPECT_EQ(QVIP_FILTERDESPECKLE(img.get(), 0, kAllChannels, 10), 0) << c.name;
    EXPECT_EQ(allocations.sizes().size(), c.expectAllocation ? 1u : 0u) << c.name;
    EXPECT_EQ(progress.rows(), c.expectChange ? RowRun(3) : RowRun(0)) << c.name;
    EXPECT_EQ(img.biSizeImage() != 0, c.expectNormalised) << c.name;
    if (speck) {
      EXPECT_EQ(img.channel(0), c.expectChange ? WithMiddle(kSpeck, 0) : kSpeck) << c.name;
    } else {
      // Pixels unchanged (the header may have been normalised).
      EXPECT_TRUE(std::equal(before.begin() + 40, before.end(), img.bytes().begin() + 40)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvtest
