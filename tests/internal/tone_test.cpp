// The tone family's per-call tables and fast loops: the level points, the gamma
// table in extended precision, and each fast loop against its reference loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/dispatch.h"
#include "frame/threads.h"
#include "support/level_compare.h"
#include "support/simd_levels.h"
#include "support/test_dib.h"
#include "tone/tone.h"

namespace qv {
namespace {

TEST(LevelPoints, SearchesFromBothEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint32_t>> counts;
    std::int32_t pixels;
    LevelPoints expected;
  };
  const Case cases[] = {
      {"one pixel: both thresholds 0", {{125, 1}}, 1, {0, 250}},
      // T1 = 5 reached on bin 1, T2 = 10 reached on bin 249.
      {"thousand pixels", {{0, 3}, {1, 2}, {249, 6}, {250, 4}, {125, 985}}, 1000, {2, 248}},
      {"dark threshold reached on bin 30", {{30, 5}, {125, 995}}, 1000, {31, 124}},
      {"bins 0 … 30 too few: black point 32", {{31, 4}, {100, 996}}, 1000, {32, 99}},
      {"bins 34 … 250 too few: white point 32", {{32, 1000}}, 1000, {32, 32}},
      // 200 pixels above 250 lower the bright threshold to 10, reached on bin 200;
      // the search itself never adds those bins.
      {"top bins lower the bright threshold", {{255, 100}, {251, 100}, {200, 10}, {100, 990}}, 1200, {32, 199}},
      {"only top bins: bright threshold 0", {{255, 1000}}, 1000, {32, 250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountsTable counts{};
    for (const auto& [index, count] : c.counts) counts[static_cast<std::size_t>(index)] = count;
    const LevelPoints points = FindLevelPoints(counts, c.pixels);
    EXPECT_EQ(points.black, c.expected.black);
    EXPECT_EQ(points.white, c.expected.white);
  }
}

TEST(LevelPoints, MapValues) {
  struct Case {
    LevelPoints points;
    int v;
    int expected;
  };
  const Case cases[] = {
      {{0, 250}, 0, 0},    {{0, 250}, 125, 127}, {{0, 250}, 250, 255}, {{0, 250}, 255, 255},
      {{2, 248}, 2, 0},    {{2, 248}, 125, 127}, {{2, 248}, 247, 253}, {{2, 248}, 248, 255},
      // A range of 1: everything above the black point is capped at 255.
      {{31, 32}, 31, 0},   {{31, 32}, 32, 255},  {{31, 32}, 200, 255},
      // A range of 0.
      {{32, 32}, 32, 0},   {{32, 32}, 33, 255},  {{32, 32}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelValue(c.points, c.v), c.expected) << c.points.black << ".." << c.points.white << " v " << c.v;
    EXPECT_EQ(LevelMap(c.points)[static_cast<std::size_t>(c.v)], c.expected);
  }
}

// The same table in plain double arithmetic, to show where extended precision
// decides an entry.
double PlainDoubleGammaEntry(double gamma, int i) {
  const double exponent = gamma == 0.0 ? std::numeric_limits<double>::max() : 1.0 / (gamma * 0.01);
  return std::pow(static_cast<double>(i) * (1.0 / 255.0), exponent) * 255.0;
}

TEST(GammaTable, ExtendedPrecisionEntries) {
  EXPECT_EQ(GammaExponent(100), 1.0);
  EXPECT_EQ(GammaExponent(200), 0.5);
  EXPECT_EQ(GammaExponent(0), std::numeric_limits<double>::max());
  EXPECT_EQ(GammaExponent(-0.0), std::numeric_limits<double>::max());

  // At 100 every entry is exactly its index; plain doubles leave 33 a unit short.
  const GammaTable identity = MakeGammaTable(100);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[static_cast<std::size_t>(i)], i) << i;
  EXPECT_LT(PlainDoubleGammaEntry(100, 33), 33.0);

  // At 200 entry 1 is sqrt(255) rounded once from extended; the double chain
  // lands a unit higher.
  EXPECT_EQ(MakeGammaTable(200)[1], 0x1.feffbfdfebf1fp+3);
  EXPECT_EQ(PlainDoubleGammaEntry(200, 1), 0x1.feffbfdfebf2p+3);

  // 255 × k stays below 1: the 255 entry at 10 is 254.99999999999997, where plain
  // doubles give exactly 255.
  EXPECT_LT(MakeGammaTable(10)[255], 255.0);
  EXPECT_EQ(PlainDoubleGammaEntry(10, 255), 255.0);
  EXPECT_EQ(MakeGammaTable(0)[255], 0.0);
}

// Forces the reference loops for its lifetime.
class ReferenceLoops {
 public:
  ReferenceLoops() { ForceSimdLevel(SimdLevel::kReference); }
  ~ReferenceLoops() { ForceSimdLevel(std::nullopt); }
  ReferenceLoops(const ReferenceLoops&) = delete;
  ReferenceLoops& operator=(const ReferenceLoops&) = delete;
};

// Each fast loop at each fast level of the machine against its reference loop.
class ToneFastLoops : public testing::TestWithParam<SimdLevel> {};

// Random images of assorted shapes (some with a colour table, which moves the
// pixel bits), each with its bytes drawn from a random sub-range so that the level
// points land in many places.
struct RandomImages {
  std::mt19937 rng{20240611};
  qvtest::DibShape NextShape() {
    qvtest::DibShape shape;
    shape.width = std::uniform_int_distribution<std::int32_t>(0, 13)(rng);
    shape.height = std::uniform_int_distribution<std::int32_t>(1, 5)(rng);
    shape.clrUsed = std::uniform_int_distribution<std::uint32_t>(0, 1)(rng) * 3u;
    return shape;
  }
  void Fill(qvtest::TestDib& img) {
    const int lo = std::uniform_int_distribution<int>(0, 255)(rng);
    const int hi = std::uniform_int_distribution<int>(lo, 255)(rng);
    std::uniform_int_distribution<int> byte(lo, hi);
    img.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(byte(rng)); });
  }
};

TEST_P(ToneFastLoops, MatchTheReferenceLoops) {
  const double gammas[] = {-1000, -100, -1,  -1e-300, 0,   1e-310, 1,     10,  24.5,
                           50,    99.99, 100, 133.7,  200, 1000,   1e6,   std::numeric_limits<double>::infinity()};
  RandomImages images;
  for (int round = 0; round < 200; ++round) {
    const qvtest::DibShape shape = images.NextShape();
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << shape.width << " x " << shape.height);
    qvtest::TestDib fast(shape);
    images.Fill(fast);
    qvtest::TestDib reference(shape);
    std::memcpy(reference.get(), fast.get(), fast.totalBytes());

    for (std::int16_t type : {std::int16_t{1}, std::int16_t{2}, std::int16_t{4}, std::int16_t{7}, std::int16_t{8}}) {
      CountsTable fastCounts{};
      CountsTable referenceCounts{};
      {
        qvtest::ScopedSimdLevel forced(GetParam());
        EXPECT_EQ(Histogram(fast.get(), type, fastCounts.data()), 1);
      }
      {
        ReferenceLoops forced;
        EXPECT_EQ(Histogram(reference.get(), type, referenceCounts.data()), 1);
      }
      EXPECT_EQ(fastCounts, referenceCounts) << "type " << type;
    }

    if (round % 2 == 0) {
      {
        qvtest::ScopedSimdLevel forced(GetParam());
        EXPECT_EQ(AutoLevels(fast.get()), 0);
      }
      ReferenceLoops forced;
      EXPECT_EQ(AutoLevels(reference.get()), 0);
    } else {
      const double gamma = gammas[static_cast<std::size_t>(round / 2) % std::size(gammas)];
      SCOPED_TRACE(gamma);
      {
        qvtest::ScopedSimdLevel forced(GetParam());
        EXPECT_EQ(GammaCorrect(fast.get(), gamma), 0);
      }
      ReferenceLoops forced;
      EXPECT_EQ(GammaCorrect(reference.get(), gamma), 0);
    }
    EXPECT_EQ(fast.bytes(), reference.bytes());
  }
}

TEST_P(ToneFastLoops, GammaMapIsThePerValueRuleForEveryValue) {
  // One image holding every value in every channel, corrected both ways.
  for (double gamma : {-250.0, -100.0, 0.0, 1.0, 10.0, 50.0, 100.0, 150.0, 200.0, 333.3, 1e6}) {
    SCOPED_TRACE(gamma);
    qvtest::TestDib fast(256, 3);
    fast.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>((i + 85u * y) % 256u); });
    qvtest::TestDib reference(256, 3);
    std::memcpy(reference.get(), fast.get(), fast.totalBytes());
    {
      qvtest::ScopedSimdLevel forced(GetParam());
      GammaCorrect(fast.get(), gamma);
    }
    ReferenceLoops forced;
    GammaCorrect(reference.get(), gamma);
    EXPECT_EQ(fast.bytes(), reference.bytes());
  }
}

// Every tail length, with reports and allocations: auto levels (which rewrites the
// fill bytes too) and gamma (which leaves them).
TEST_P(ToneFastLoops, MatchTheReferenceOnEveryTailLength) {
  struct Case {
    std::string name;
    qvtest::InPlaceOp op;
  };
  std::vector<Case> cases;
  cases.push_back({"auto levels", [](void* p) { return AutoLevels(p); }});
  for (const double gamma : {-100.0, 0.0, 50.0, 100.0, 180.0, 1e6}) {
    cases.push_back({"gamma " + std::to_string(gamma), [gamma](void* p) { return GammaCorrect(p, gamma); }});
  }
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const qvtest::DibShape& shape : qvtest::TailShapes()) {
      SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height);
      qvtest::TestDib image(shape);
      qvtest::FillRandom(image, seed++);
      qvtest::ExpectSameAsReference(GetParam(), image, c.op);
      if (HasFailure()) return;
    }
  }
}

// The counts a histogram run leaves in the caller's table after each row report (a
// host may read the table from its callback) and at the end.
struct HistogramRun {
  std::int16_t result = 0;
  std::vector<CountsTable> atReports;
  CountsTable counts{};
};

// Where the recording callback finds the run's table and its record.
CountsTable* g_table = nullptr;
std::vector<CountsTable>* g_seen = nullptr;

std::int16_t QVIP_API RecordTable(std::uint32_t, std::int32_t, std::int32_t) {
  g_seen->push_back(*g_table);
  return 1;
}

HistogramRun RunHistogram(SimdLevel level, const void* image, std::int16_t type) {
  HistogramRun run;
  g_table = &run.counts;
  g_seen = &run.atReports;
  qvtest::ScopedSimdLevel forced(level);
  QVIP_STATUSPROC saved = nullptr;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&saved, &user);
  QVIP_SETSTATUSCALLBACK(RecordTable, 0);
  run.result = Histogram(image, type, run.counts.data());
  QVIP_SETSTATUSCALLBACK(saved, user);
  return run;
}

TEST_P(ToneFastLoops, HistogramCountsMatchAtEveryRowReport) {
  std::uint32_t seed = 1;
  for (const std::int16_t type : {std::int16_t{1}, std::int16_t{2}, std::int16_t{4}, std::int16_t{7}, std::int16_t{8}, std::int16_t{3}}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    std::vector<qvtest::DibShape> shapes = qvtest::TailShapes();
    // Rows on both sides of the width from which long rows are counted into several
    // tables, and flat rows, where every table holds counts of the same values.
    for (const std::int32_t width : {255, 256, 257, 263, 2729}) shapes.push_back({width, 3});
    const std::size_t firstFlat = shapes.size();
    for (const std::int32_t width : {256, 1001}) shapes.push_back({width, 4});
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      const qvtest::DibShape& shape = shapes[s];
      SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height);
      qvtest::TestDib image(shape);
      qvtest::FillRandom(image, seed++);
      if (s >= firstFlat) {
        image.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(i % 97 == 0 ? y : 244); });
      }
      const std::vector<std::uint8_t> before = image.bytes();
      const HistogramRun expected = RunHistogram(SimdLevel::kReference, image.get(), type);
      const HistogramRun actual = RunHistogram(GetParam(), image.get(), type);
      EXPECT_EQ(actual.result, expected.result);
      EXPECT_EQ(actual.counts, expected.counts);
      EXPECT_EQ(actual.atReports, expected.atReports);
      EXPECT_EQ(image.bytes(), before);
      if (HasFailure()) return;
    }
  }
}

// With no callback installed the rows are counted into tables of their own, summed
// at the end, on one thread or several: the counts must be the reference's for long
// and short rows, random and flat ones, at every thread count.
TEST_P(ToneFastLoops, HistogramWithoutCallbackMatchesAtEveryThreadCount) {
  const std::int16_t previousThreads = SetThreadCount(1);
  const std::uint64_t least = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  std::uint32_t seed = 300;
  // Widths of every remainder modulo the tables counted into in turn, short and long.
  for (const std::int32_t width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 255, 256, 259, 2729}) {
    for (const std::int32_t height : {1, 5, 37}) {
      for (const bool flat : {false, true}) {
        qvtest::TestDib image(qvtest::DibShape{width, height});
        qvtest::FillRandom(image, seed++);
        if (flat) {
          image.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(i % 89 == 0 ? y : 244); });
        }
        for (const std::int16_t type : {std::int16_t{1}, std::int16_t{2}, std::int16_t{4}}) {
          CountsTable expected{};
          {
            ReferenceLoops forced;
            ASSERT_EQ(Histogram(image.get(), type, expected.data()), 1);
          }
          for (const std::int16_t threads : {std::int16_t{1}, std::int16_t{2}, std::int16_t{3}, std::int16_t{15}}) {
            SetThreadCount(threads);
            CountsTable counts{};
            counts.fill(0xDEADBEEF);  // the call starts from zeros whatever the table held
            {
              qvtest::ScopedSimdLevel forced(GetParam());
              ASSERT_EQ(Histogram(image.get(), type, counts.data()), 1);
            }
            EXPECT_EQ(counts, expected) << width << " x " << height << (flat ? ", flat" : ", random")
                                        << ", type " << type << ", " << threads << " threads";
          }
        }
      }
    }
  }
  SetBytesPerWalkThread(least);
  SetThreadCount(previousThreads);
}

// The tables' 16-bit counters are added into 32-bit totals before any of them can
// pass 65,535. A picture of nearly one value takes every table's counter of it past
// that: within one row (eight tables' worth of 65,536 pixels and a few more, and
// exactly eight of 65,535 followed by a second row) and over many rows, on one thread
// and two. A counter that wrapped would leave its count short by 65,536.
TEST_P(ToneFastLoops, HistogramCountsPastSixteenBitsWithinARowAndOverRows) {
  const std::int16_t previousThreads = SetThreadCount(1);
  const std::uint64_t least = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  for (const qvtest::DibShape shape : {qvtest::DibShape{8 * 65536 + 5, 1}, qvtest::DibShape{8 * 65535, 2},
                                       qvtest::DibShape{2000, 700}}) {
    qvtest::TestDib image(shape);
    // The long rows are all one value, so that a table takes exactly 65,536 of it in a
    // row that is not cut; the many rows have other values here and there.
    const bool sprinkled = shape.height > 2;
    image.fillBytes([&](std::uint32_t y, std::uint32_t i) {
      return static_cast<std::uint8_t>(sprinkled && i % 1009 == 0 ? y : 250);
    });
    CountsTable expected{};
    {
      ReferenceLoops forced;
      ASSERT_EQ(Histogram(image.get(), QVIP_CHANNEL_RED, expected.data()), 1);
    }
    ASSERT_GT(expected[250] / 8, 65535u);
    for (const std::int16_t threads : {std::int16_t{1}, std::int16_t{2}}) {
      SetThreadCount(threads);
      CountsTable counts{};
      {
        qvtest::ScopedSimdLevel forced(GetParam());
        ASSERT_EQ(Histogram(image.get(), QVIP_CHANNEL_RED, counts.data()), 1);
      }
      EXPECT_EQ(counts, expected) << shape.width << " x " << shape.height << ", " << threads << " threads";
    }
  }
  SetBytesPerWalkThread(least);
  SetThreadCount(previousThreads);
}

INSTANTIATE_TEST_SUITE_P(Levels, ToneFastLoops, testing::ValuesIn(qvtest::FastSimdLevels()),
                         qvtest::SimdLevelTestName);

}  // namespace
}  // namespace qv
