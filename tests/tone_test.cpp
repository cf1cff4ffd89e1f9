// The tone family through the public interface: histogram, histogram statistics,
// auto levels and gamma correction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "support/test_dib.h"

namespace qvtest {
namespace {

using Counts = std::array<std::uint32_t, 256>;
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;

Counts FilledCounts(std::uint32_t value) {
  Counts counts;
  counts.fill(value);
  return counts;
}

// ---------------------------------------------------------------- histogram ----

TEST(Histogram, EachTypeCountsItsByte) {
  struct Case {
    std::int16_t type;
    std::uint8_t counted;
  };
  // Pixel blue 10, green 20, red 30.
  for (const Case& c : {Case{QVIP_CHANNEL_RED, 30}, Case{QVIP_CHANNEL_GREEN, 20},
                        Case{QVIP_CHANNEL_BLUE, 10}, Case{7, 10}, Case{8, 10}}) {
    SCOPED_TRACE(c.type);
    TestDib img(1, 1);
    img.setPixel(0, 0, 10, 20, 30);
    Counts counts = FilledCounts(kUntouched);
    EXPECT_EQ(QVIP_HISTOGRAM(img.get(), c.type, counts.data()), 1);
    Counts expected{};
    expected[c.counted] = 1;
    EXPECT_EQ(counts, expected);
  }
}

TEST(Histogram, CountsEveryPixelOfEveryRowAndNothingElse) {
  // Width 5 leaves 1 fill byte per row, and a two-entry colour table moves the
  // pixel bits: a walk that reads fill bytes or starts in the wrong place shows up
  // as counts of 77 or of the table's bytes (also 77).
  DibShape shape{5, 4};
  shape.clrUsed = 2;
  TestDib img(shape);
  std::memset(img.colourTable(), 77, 8);
  img.fillBytes([](std::uint32_t y, std::uint32_t i) {
    return static_cast<std::uint8_t>(i >= 15 ? 77 : (y * 31u + i * 7u) % 70u);
  });
  const std::vector<std::uint8_t> before = img.bytes();

  for (std::int16_t type : {std::int16_t{1}, std::int16_t{2}, std::int16_t{4}, std::int16_t{7}, std::int16_t{8}}) {
    SCOPED_TRACE(type);
    const std::size_t byte = type == 1 ? 2 : type == 2 ? 1 : 0;
    Counts expected{};
    for (const auto& row : img.channel(byte))
      for (std::uint8_t v : row) ++expected[v];

    Counts counts = FilledCounts(kUntouched);
    ProgressRecorder progress;
    EXPECT_EQ(QVIP_HISTOGRAM(img.get(), type, counts.data()), 1);
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(counts[77], 0u);
    EXPECT_EQ(progress.rows(), RowRun(4));
  }
  // The image is only read; the header is not normalised (biSizeImage stays 0).
  EXPECT_EQ(img.bytes(), before);
  EXPECT_EQ(img.biSizeImage(), 0u);
}

TEST(Histogram, RefusalsAndEmptyImages) {
  enum class Table { kLeft, kZeroed };
  struct Case {
    const char* name;
    DibShape shape;
    std::int16_t type;
    std::int16_t result;
    Table table;
  };
  const Case cases[] = {
      {"depth 8", {2, 2, 8}, 4, 0, Table::kLeft},
      {"depth 32", {2, 2, 32}, 4, 0, Table::kLeft},
      {"negative width", {-2, 2}, 4, 0, Table::kLeft},
      {"negative width, no rows", {-2, 0}, 4, 0, Table::kLeft},
      {"unknown type with rows", {2, 2}, 3, 0, Table::kZeroed},
      {"type 0 with rows", {2, 2}, 0, 0, Table::kZeroed},
      {"no rows", {2, 0}, 4, 1, Table::kZeroed},
      {"no rows, unknown type", {2, 0}, 3, 1, Table::kZeroed},
      {"top-down rows are not walked", {2, -3}, 1, 1, Table::kZeroed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDib img(c.shape);
    img.fillBytes([](std::uint32_t, std::uint32_t i) { return static_cast<std::uint8_t>(i + 1); });
    const std::vector<std::uint8_t> before = img.bytes();
    Counts counts = FilledCounts(kUntouched);
    ProgressRecorder progress;
    EXPECT_EQ(QVIP_HISTOGRAM(img.get(), c.type, counts.data()), c.result);
    EXPECT_EQ(counts, c.table == Table::kLeft ? FilledCounts(kUntouched) : Counts{});
    EXPECT_TRUE(progress.reports().empty());
    EXPECT_EQ(img.bytes(), before);
  }
}

TEST(Histogram, NullPointersAreRefused) {
  TestDib img(2, 2);
  Counts counts = FilledCounts(kUntouched);
  EXPECT_EQ(QVIP_HISTOGRAM(nullptr, 4, counts.data()), 0);
  EXPECT_EQ(counts, FilledCounts(kUntouched));
  EXPECT_EQ(QVIP_HISTOGRAM(img.get(), 4, nullptr), 0);
}

// ------------------------------------------------------ histogram statistics ----

struct Stats {
  std::uint32_t total;
  std::int16_t minimum, maximum, mode, median;
  double mean, stdDev;
};

Stats Analyze(const Counts& counts, std::int16_t first, std::int16_t last) {
  QVIP_HISTOGRAMSTATS raw;
  std::memset(&raw, 0xAB, sizeof raw);
  EXPECT_EQ(QVIP_HISTOGRAMANALYZE(counts.data(), first, last, &raw), 1);
  return {raw.hsTotal, raw.hsMinimum, raw.hsMaximum, raw.hsMode, raw.hsMedian, raw.hsMean, raw.hsStdDev};
}

Counts CountsOf(std::initializer_list<std::pair<int, std::uint32_t>> entries) {
  Counts counts{};
  for (const auto& [index, count] : entries) counts[static_cast<std::size_t>(index)] = count;
  return counts;
}

TEST(HistogramAnalyze, Records) {
  struct Case {
    const char* name;
    Counts counts;
    std::int16_t first, last;
    Stats expected;
  };
  const Case cases[] = {
      {"empty table", {}, 0, 255, {0, 255, 0, 0, 0, 0.0, 0.0}},
      {"equal greatest counts: lowest index is the mode", CountsOf({{10, 5}, {20, 5}}), 0, 255,
       {10, 10, 20, 10, 10, 15.0, std::sqrt(250.0 / 9.0)}},
      {"three and one", CountsOf({{100, 3}, {200, 1}}), 0, 255, {4, 100, 200, 100, 100, 125.0, 50.0}},
      {"median reaches half at the first bin", CountsOf({{0, 2}, {1, 2}}), 0, 255,
       {4, 0, 1, 0, 0, 0.5, std::sqrt(1.0 / 3.0)}},
      {"odd total: half rounds down", CountsOf({{10, 1}, {11, 2}}), 0, 255,
       {3, 10, 11, 11, 10, 32.0 / 3.0, std::sqrt(1.0 / 3.0)}},
      {"all at 255", CountsOf({{255, 6}}), 0, 255, {6, 255, 255, 255, 255, 255.0, 0.0}},
      {"single index range", CountsOf({{77, 4}, {78, 9}}), 77, 77, {4, 77, 77, 77, 77, 77.0, 0.0}},
      {"counts outside the range take no part", CountsOf({{100, 3}, {200, 1}, {250, 9}, {20, 8}}), 21, 200,
       {4, 100, 200, 100, 100, 125.0, 50.0}},
      {"first above last", CountsOf({{45, 3}}), 50, 40, {0, 40, 50, 0, 0, 0.0, 0.0}},
      {"empty range keeps its start values", CountsOf({{45, 3}}), 50, 60, {0, 60, 50, 0, 0, 0.0, 0.0}},
      {"a total of 1", CountsOf({{42, 1}}), 0, 255, {1, 42, 42, 42, 42, 42.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stats s = Analyze(c.counts, c.first, c.last);
    EXPECT_EQ(s.total, c.expected.total);
    EXPECT_EQ(s.minimum, c.expected.minimum);
    EXPECT_EQ(s.maximum, c.expected.maximum);
    EXPECT_EQ(s.mode, c.expected.mode);
    EXPECT_EQ(s.median, c.expected.median);
    EXPECT_DOUBLE_EQ(s.mean, c.expected.mean);
    EXPECT_DOUBLE_EQ(s.stdDev, c.expected.stdDev);
  }
}

TEST(HistogramAnalyze, SumsBeyond32Bits) {
  // The weighted sum, 7,000,000,000, passes 2^32; a 32-bit sum would give 67.6.
  const Stats wide = Analyze(CountsOf({{100, 10'000'000}, {200, 30'000'000}}), 0, 255);
  EXPECT_EQ(wide.total, 40'000'000u);
  EXPECT_EQ(wide.mean, 175.0);
  EXPECT_EQ(wide.median, 200);
  EXPECT_DOUBLE_EQ(wide.stdDev, std::sqrt(7.5e10 / 39'999'999.0));

  // The total itself passes 2^32: hsTotal keeps the low 32 bits, while the median
  // and the mean use the whole total.
  const Stats huge = Analyze(CountsOf({{1, 0xFFFFFFFFu}, {255, 0xFFFFFFFFu}}), 0, 255);
  EXPECT_EQ(huge.total, 0xFFFFFFFEu);
  EXPECT_EQ(huge.mean, 128.0);
  EXPECT_EQ(huge.median, 1);
  EXPECT_EQ(huge.mode, 1);
  EXPECT_NEAR(huge.stdDev, 127.0, 1e-6);
}

TEST(HistogramAnalyze, ExtendedPrecisionResults) {
  // 115 / 2051: the quotient rounded to 64 bits and then to double lands one unit
  // above the double quotient 0x1.cb53c097c7155p-5.
  const Stats mean = Analyze(CountsOf({{0, 1936}, {1, 115}}), 0, 255);
  EXPECT_EQ(mean.mean, 0x1.cb53c097c7156p-5);

  // Mean 1610 / 9 is the same either way; the deviation's sum decides: extended
  // gives 190 / 3 rounded to nearest, a plain double sum one unit below it
  // (63.333333333333329).
  const Stats deviation = Analyze(CountsOf({{10, 1}, {200, 8}}), 0, 255);
  EXPECT_EQ(deviation.mean, 1610.0 / 9.0);
  EXPECT_EQ(deviation.stdDev, 0x1.faaaaaaaaaaabp+5);
}

TEST(HistogramAnalyze, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    bool nullCounts;
    bool nullStats;
    std::int16_t first, last;
  };
  const Case cases[] = {
      {"null counts", true, false, 0, 255},   {"null stats", false, true, 0, 255},
      {"first below 0", false, false, -1, 255}, {"last above 255", false, false, 0, 256},
      {"first above 255", false, false, 256, 300}, {"last below 0", false, false, 0, -1},
      {"both far out", false, false, -32768, 32767},
  };
  const Counts counts = CountsOf({{5, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVIP_HISTOGRAMSTATS stats;
    std::memset(&stats, 0xAB, sizeof stats);
    QVIP_HISTOGRAMSTATS untouched = stats;
    EXPECT_EQ(QVIP_HISTOGRAMANALYZE(c.nullCounts ? nullptr : counts.data(), c.first, c.last,
                                    c.nullStats ? nullptr : &stats),
              0);
    EXPECT_EQ(std::memcmp(&stats, &untouched, sizeof stats), 0);
  }
}

TEST(HistogramAnalyze, AnalysesWhatHistogramCounted) {
  TestDib img(3, 2);
  img.fillBytes([](std::uint32_t, std::uint32_t) { return std::uint8_t{255}; });
  Counts counts{};
  ASSERT_EQ(QVIP_HISTOGRAM(img.get(), 2, counts.data()), 1);
  const Stats s = Analyze(counts, 0, 255);
  EXPECT_EQ(s.total, 6u);
  EXPECT_EQ(s.minimum, 255);
  EXPECT_EQ(s.maximum, 255);
  EXPECT_EQ(s.mode, 255);
  EXPECT_EQ(s.median, 255);
}

// --------------------------------------------------------------- auto levels ----

TEST(AutoLevels, SinglePixelAndItsFillByte) {
  TestDib img(1, 1);
  img.setPixel(0, 0, 0, 125, 250);
  img.row(0)[3] = 125;
  ProgressRecorder progress;
  EXPECT_EQ(QVIP_AUTOLEVELS(img.get()), 0);
  EXPECT_EQ(img.pixel(0, 0), (std::array<std::uint8_t, 3>{0, 127, 255}));
  EXPECT_EQ(img.row(0)[3], 127);
  EXPECT_EQ(img.biSizeImage(), 4u);
}

TEST(AutoLevels, ClipsAndStretchesAThousandPixels) {
  // 25 × 40 pixels (one fill byte per row). Blue: 3 at 0, 2 at 1, 6 at 249, 4 at
  // 250, the other 985 between 2 and 248, so the black point is 2 and the white
  // point 248. Green and red run through every value.
  TestDib img(25, 40);
  for (std::uint32_t p = 0; p < 1000; ++p) {
    const std::uint8_t blue = p < 3 ? 0 : p < 5 ? 1 : p < 11 ? 249 : p < 15 ? 250 : static_cast<std::uint8_t>(2 + p % 247);
    img.setPixel(p % 25, p / 25, blue, static_cast<std::uint8_t>(p % 256), static_cast<std::uint8_t>(255 - p % 256));
  }
  for (std::uint32_t y = 0; y < 40; ++y) img.row(y)[75] = static_cast<std::uint8_t>(y % 2 ? 125 : 1);
  const std::vector<std::uint8_t> before = img.bytes();

  ProgressRecorder progress;
  EXPECT_EQ(QVIP_AUTOLEVELS(img.get()), 0);

  std::vector<std::pair<std::int32_t, std::int32_t>> twice = RowRun(40);
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(progress.rows(), twice);

  const std::vector<std::uint8_t> after = img.bytes();
  std::size_t checked = 0;
  for (std::size_t i = img.bitsOffset(); i < after.size(); ++i) {
    const std::uint8_t v = before[i];
    int expected = -1;
    if (v <= 2) expected = 0;
    if (v >= 248) expected = 255;
    if (v == 125) expected = 127;
    if (v == 64) expected = 64;  // (62 / 246) × 255 = 64.27
    if (expected < 0) continue;
    EXPECT_EQ(after[i], expected) << "byte " << i << " was " << int{v};
    ++checked;
  }
  EXPECT_GT(checked, 40u);
  // The fill bytes go through the same map.
  EXPECT_EQ(img.row(0)[75], 0);
  EXPECT_EQ(img.row(1)[75], 127);
}

TEST(AutoLevels, ZeroRangeSplitsAtThePoints) {
  // Every blue byte 32: the black search takes all 32 bins and the white search
  // comes down to 32, so the range is 0.
  TestDib img(256, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) img.setPixel(x, y, 32, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x));
  EXPECT_EQ(QVIP_AUTOLEVELS(img.get()), 0);
  for (std::uint32_t x = 0; x < 256; ++x) {
    const std::uint8_t expected = x <= 32 ? 0 : 255;
    EXPECT_EQ(img.pixel(x, 0), (std::array<std::uint8_t, 3>{0, expected, expected})) << x;
  }
}

// A callback that, on the first report it gets, installs a second one.
struct SwitchingHost {
  static inline int firstCalls = 0;
  static inline int secondCalls = 0;
  static std::int16_t QVIP_API First(std::uint32_t, std::int32_t, std::int32_t) {
    if (firstCalls++ == 0) QVIP_SETSTATUSCALLBACK(&Second, 2);
    return 1;
  }
  static std::int16_t QVIP_API Second(std::uint32_t, std::int32_t, std::int32_t) {
    ++secondCalls;
    return 1;
  }
};

TEST(AutoLevels, ReinstallsTheCallbackReadBeforeTheHistogramPass) {
  QVIP_STATUSPROC savedProc = nullptr;
  std::uint32_t savedUser = 0;
  QVIP_GETSTATUSCALLBACK(&savedProc, &savedUser);
  QVIP_SETSTATUSCALLBACK(&SwitchingHost::First, 1);

  TestDib img(2, 5);
  EXPECT_EQ(QVIP_AUTOLEVELS(img.get()), 0);
  // The histogram's first report goes to First, which installs Second for the other
  // four; the rewrite pass reports to First again.
  EXPECT_EQ(SwitchingHost::firstCalls, 1 + 5);
  EXPECT_EQ(SwitchingHost::secondCalls, 4);
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&proc, &user);
  EXPECT_EQ(proc, &SwitchingHost::First);
  EXPECT_EQ(user, 1u);

  QVIP_SETSTATUSCALLBACK(savedProc, savedUser);
}

// --------------------------------------------------------------------- gamma ----

struct GammaCase {
  const char* name;
  double gamma;
  std::vector<std::pair<int, int>> values;  // channel value → corrected value
};

std::vector<std::pair<int, int>> EveryValue(int (*rule)(int)) {
  std::vector<std::pair<int, int>> out;
  for (int v = 0; v < 256; ++v) out.emplace_back(v, rule(v));
  return out;
}

TEST(GammaCorrect, Curves) {
  const GammaCase cases[] = {
      // Each entry i of the 100 table is exactly i; a plain double evaluation gives
      // entries just below, so 33 would become 32.
      {"100 leaves every value", 100, EveryValue([](int v) { return v; })},
      {"200", 200, {{0, 0}, {1, 15}, {64, 127}, {128, 180}, {255, 255}}},
      {"50", 50, {{0, 0}, {1, 0}, {64, 16}, {128, 64}, {255, 255}}},
      // 255 × k lies just below 1, so even 255 goes to 0.
      {"0", 0, EveryValue([](int) { return 0; })},
      {"-0", -0.0, EveryValue([](int) { return 0; })},
      {"-100", -100, EveryValue([](int v) { return v == 0 ? 0 : 255; })},
      // For gammas 1 … 24 the 255 entry stays below 255 (254.99999999999997 at 10):
      // 255 becomes 254. A plain double evaluation rounds 255 × k to 1 and keeps 255.
      {"10 darkens 255", 10, {{255, 254}, {254, 245}, {1, 0}}},
      {"24 darkens 255", 24, {{255, 254}}},
      {"25 keeps 255", 25, {{255, 255}}},
      // An infinite gamma makes every entry 255; the ratio 255 / 27, rounded, times 27
      // falls just short of 255.
      {"infinite gamma", std::numeric_limits<double>::infinity(), {{0, 0}, {1, 255}, {27, 254}, {255, 255}}},
  };
  for (const GammaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pixel x holds x in blue and red and 255 − x in green.
    TestDib img(256, 1);
    for (std::uint32_t x = 0; x < 256; ++x)
      img.setPixel(x, 0, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(255 - x), static_cast<std::uint8_t>(x));
    EXPECT_EQ(QVIP_GAMMACORRECT(img.get(), c.gamma), 0);
    for (const auto& [v, expected] : c.values) {
      const auto u = static_cast<std::uint32_t>(v);
      EXPECT_EQ(img.pixel(u, 0)[0], expected) << "blue " << v;
      EXPECT_EQ(img.pixel(u, 0)[2], expected) << "red " << v;
      EXPECT_EQ(img.pixel(255 - u, 0)[1], expected) << "green " << v;
    }
  }
}

TEST(GammaCorrect, KeepsFillBytesAndReportsEachRow) {
  TestDib img(3, 2);  // 9 pixel bytes, 3 fill bytes per row
  img.fillBytes([](std::uint32_t, std::uint32_t i) { return static_cast<std::uint8_t>(i < 9 ? 64 : 200); });
  ProgressRecorder progress;
  EXPECT_EQ(QVIP_GAMMACORRECT(img.get(), 200), 0);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(img.row(y)[i], i < 9 ? 127 : 200) << y << "," << i;
  EXPECT_EQ(progress.rows(), RowRun(2));
  EXPECT_EQ(img.biSizeImage(), 24u);
}

// A callback that corrects another image while the outer call is walking.
struct NestedGamma {
  static inline TestDib* other = nullptr;
  static std::int16_t QVIP_API Report(std::uint32_t, std::int32_t, std::int32_t) {
    // The inner call reports to this callback too; it runs only once.
    if (TestDib* image = std::exchange(other, nullptr)) QVIP_GAMMACORRECT(image->get(), 50);
    return 1;
  }
};

TEST(GammaCorrect, NestedCallKeepsTheOuterCurve) {
  TestDib outer(1, 2);
  outer.setPixel(0, 0, 64, 64, 64);
  outer.setPixel(0, 1, 128, 128, 128);
  TestDib inner(1, 1);
  inner.setPixel(0, 0, 128, 128, 128);

  QVIP_STATUSPROC savedProc = nullptr;
  std::uint32_t savedUser = 0;
  QVIP_GETSTATUSCALLBACK(&savedProc, &savedUser);
  NestedGamma::other = &inner;
  QVIP_SETSTATUSCALLBACK(&NestedGamma::Report, 0);
  EXPECT_EQ(QVIP_GAMMACORRECT(outer.get(), 200), 0);
  QVIP_SETSTATUSCALLBACK(savedProc, savedUser);

  EXPECT_EQ(inner.pixel(0, 0), (std::array<std::uint8_t, 3>{64, 64, 64}));
  EXPECT_EQ(outer.pixel(0, 0), (std::array<std::uint8_t, 3>{127, 127, 127}));
  EXPECT_EQ(outer.pixel(0, 1), (std::array<std::uint8_t, 3>{180, 180, 180}));
}

// ------------------------------------------------- auto levels and gamma entry ----

// Both refuse with −1 before anything changes; an image without rows is done (0)
// with only the header normalised. Neither reports progress on these paths.
TEST(ToneCorrection, RefusalsAndEmptyImagesLeaveThePixelsAlone) {
  struct Case {
    const char* name;
    DibShape shape;
    std::int16_t (*run)(void*);
    std::int16_t result;
    std::uint32_t sizeImageAfter;
  };
  const auto levels = [](void* p) { return QVIP_AUTOLEVELS(p); };
  const auto gamma = [](void* p) { return QVIP_GAMMACORRECT(p, 200); };
  const auto nan = [](void* p) { return QVIP_GAMMACORRECT(p, std::numeric_limits<double>::quiet_NaN()); };
  const auto negativeNan = [](void* p) {
    return QVIP_GAMMACORRECT(p, -std::numeric_limits<double>::quiet_NaN());
  };
  const Case cases[] = {
      {"levels: depth 8", {2, 2, 8}, levels, -1, 0},
      {"levels: depth 32", {2, 2, 32}, levels, -1, 0},
      {"levels: negative width", {-2, 2}, levels, -1, 0},
      {"levels: no rows, header normalised", {2, 0}, levels, 0, 0},
      {"levels: top-down, header normalised, rows kept", {2, -3}, levels, 0, 24},
      {"gamma: depth 8", {2, 2, 8}, gamma, -1, 0},
      {"gamma: depth 32", {2, 2, 32}, gamma, -1, 0},
      {"gamma: negative width", {-2, 2}, gamma, -1, 0},
      {"gamma: not a number", {2, 2}, nan, -1, 0},
      {"gamma: negative not a number", {2, 2}, negativeNan, -1, 0},
      {"gamma: no rows, header normalised", {2, 0}, gamma, 0, 0},
      {"gamma: top-down, header normalised, rows kept", {2, -3}, gamma, 0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDib img(c.shape);
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(40 + y + i); });
    std::vector<std::uint8_t> before = img.bytes();
    ProgressRecorder progress;
    EXPECT_EQ(c.run(img.get()), c.result);
    EXPECT_EQ(img.biSizeImage(), c.sizeImageAfter);
    std::memcpy(before.data() + 20, &c.sizeImageAfter, 4);
    EXPECT_EQ(img.bytes(), before);
    EXPECT_TRUE(progress.reports().empty());
  }
  EXPECT_EQ(QVIP_AUTOLEVELS(nullptr), -1);
  EXPECT_EQ(QVIP_GAMMACORRECT(nullptr, 200), -1);
}

}  // namespace
}  // namespace qvtest
