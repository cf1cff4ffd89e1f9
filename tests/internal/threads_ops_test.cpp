// Every operation on several threads against the same call on one: the same result,
// bytes (header, colour table and fill bytes included), reports and allocations.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/threads.h"
#include "support/test_dib.h"

namespace qv {
namespace {

using qvtest::AllocationLog;
using qvtest::ProgressRecorder;
using qvtest::TestDib;

// Runs on the image and returns the operation's result as an integer (a geometry
// call's pointer is adopted and counted as 1 when it is a new block).
using Operation = std::function<std::int64_t(TestDib&)>;

std::int64_t Adopt(TestDib& img, void* result) {
  const bool replaced = result != img.get();
  img.Replace(result);
  return replaced ? 1 : 0;
}

struct NamedOperation {
  const char* name;
  Operation run;
  std::int32_t width = 37;  // wide enough for the operation to split its work
};

const std::int16_t kSharpKernel[] = {-1, -2, -1, -2, 13, -2, -1, -2, -1};
const std::int16_t kWideKernel[] = {1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1};

const std::vector<NamedOperation>& Operations() {
  static const std::vector<NamedOperation> ops = {
      {"invert", [](TestDib& i) { return QVIP_MAPINVERT(i.get(), 0, 7); }},
      {"invert_green", [](TestDib& i) { return QVIP_MAPINVERT(i.get(), 0, 2); }},
      {"posterize", [](TestDib& i) { return QVIP_MAPPOSTERIZE(i.get(), 0, 5, 4); }},
      {"threshold", [](TestDib& i) { return QVIP_MAPTHRESHOLD(i.get(), 0, 7, 100); }},
      {"threshold_luminance", [](TestDib& i) { return QVIP_MAPTHRESHOLD(i.get(), 0, 8, 128); }},
      {"swap", [](TestDib& i) { return QVIP_MAPSWAP(i.get(), 0, 1, 4); }},
      {"desaturate", [](TestDib& i) { return QVIP_DESATURATE(i.get(), 0); }},
      {"histogram",
       [](TestDib& i) {
         std::vector<std::uint32_t> counts(256, 7);
         const std::int16_t r = QVIP_HISTOGRAM(i.get(), 8, counts.data());
         std::uint64_t digest = static_cast<std::uint16_t>(r);
         for (std::size_t v = 0; v < counts.size(); ++v) digest = digest * 31 + counts[v] * (v + 1);
         return static_cast<std::int64_t>(digest);
       }},
      {"auto_levels", [](TestDib& i) { return QVIP_AUTOLEVELS(i.get()); }},
      {"gamma", [](TestDib& i) { return QVIP_GAMMACORRECT(i.get(), 180.0); }},
      {"resample_up_nearest", [](TestDib& i) { return Adopt(i, QVIP_RESAMPLE(i.get(), 75, 41, 0)); }},
      {"resample_up_bilinear", [](TestDib& i) { return Adopt(i, QVIP_RESAMPLE(i.get(), 75, 41, 1)); }},
      {"resample_down_bilinear", [](TestDib& i) { return Adopt(i, QVIP_RESAMPLE(i.get(), 13, 5, 1)); }},
      {"resample_taller_nearest", [](TestDib& i) { return Adopt(i, QVIP_RESAMPLE(i.get(), 40, 2003, 0)); }},
      {"resample_taller_bilinear", [](TestDib& i) { return Adopt(i, QVIP_RESAMPLE(i.get(), 40, 2003, 1)); }},
      {"crop",
       [](TestDib& i) {
         const QVIP_RECT rect{3, 0, 30, static_cast<std::int16_t>(i.rows() - 1)};
         return Adopt(i, QVIP_CROP(i.get(), &rect));
       }},
      {"rotate", [](TestDib& i) { return Adopt(i, QVIP_ROTATE90(i.get(), 0)); }, 301},
      {"convolution",
       [](TestDib& i) { return QVIP_FILTERCONVOLUTION(i.get(), 0, 7, kSharpKernel, 3, 3, 3, 5, 0, 0, 0); }},
      {"convolution_5x3",
       [](TestDib& i) { return QVIP_FILTERCONVOLUTION(i.get(), 0, 6, kWideKernel, 5, 3, 40, -2, 3, 0, 0); }},
      {"blur", [](TestDib& i) { return QVIP_FILTERBLUR(i.get(), 0, 7, 0); }},
      {"sharpen", [](TestDib& i) { return QVIP_FILTERSHARPEN(i.get(), 0, 7, 1); }},
      {"despeckle", [](TestDib& i) { return QVIP_FILTERDESPECKLE(i.get(), 0, 7, 20); }},
  };
  return ops;
}

struct Outcome {
  std::int64_t result = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<qvtest::Report> reports;
  std::vector<std::uint32_t> blocks;
  bool operator==(const Outcome&) const = default;
};

TestDib NoiseImage(std::int32_t width, std::int32_t rows, std::uint32_t seed) {
  TestDib img(width, rows);
  std::mt19937 random(seed);
  // Runs of equal bytes beside noise, so the despeckle and change tests see both.
  img.fillBytes([&](std::uint32_t y, std::uint32_t x) {
    return static_cast<std::uint8_t>((y / 3 + x / 5) % 4 == 0 ? 90 : random());
  });
  return img;
}

// With no callback installed an operation may take another path (the histogram
// counts into tables of its own), so both ways are compared.
enum class Callback { kInstalled, kNone };

Outcome RunOn(const NamedOperation& op, std::int32_t rows, std::int16_t threads, Callback callback) {
  QVIP_SETTHREADS(threads);
  TestDib img = NoiseImage(op.width, rows, static_cast<std::uint32_t>(rows) * 7919u);
  Outcome out;
  if (callback == Callback::kInstalled) {
    ProgressRecorder progress;
    AllocationLog allocations;
    out.result = op.run(img);
    out.reports = progress.reports();
    out.blocks = allocations.sizes();
  } else {
    AllocationLog allocations;
    out.result = op.run(img);
    out.blocks = allocations.sizes();
  }
  out.bytes = img.bytes();
  QVIP_SETTHREADS(1);
  return out;
}

class OnThreads : public testing::TestWithParam<NamedOperation> {
 protected:
  // Every image is split, however small.
  OnThreads() : minimum_(BytesPerWalkThread()) { SetBytesPerWalkThread(0); }
  ~OnThreads() override { SetBytesPerWalkThread(minimum_); }

 private:
  std::uint64_t minimum_;
};

TEST_P(OnThreads, SameOutcomeAsOneThread) {
  for (const Callback callback : {Callback::kInstalled, Callback::kNone}) {
    for (const std::int32_t rows : {1, 2, 17, 1000}) {
      const Outcome one = RunOn(GetParam(), rows, 1, callback);
      for (const std::int16_t threads : {std::int16_t{2}, std::int16_t{3}, std::int16_t{7}, std::int16_t{16}}) {
        EXPECT_EQ(RunOn(GetParam(), rows, threads, callback), one)
            << rows << " rows, " << threads << " threads"
            << (callback == Callback::kNone ? ", no callback" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, OnThreads, testing::ValuesIn(Operations()),
                         [](const testing::TestParamInfo<NamedOperation>& param) {
                           return std::string(param.param.name);
                         });

// Two hosts, each running every operation with threads on, at once: each gets the
// bytes it gets alone.
TEST(OnThreadsHosts, TwoHostThreadsAtOnce) {
  QVIP_SETTHREADS(4);
  const std::uint64_t minimum = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  auto host = [](std::uint32_t seed, std::vector<std::vector<std::uint8_t>>& results) {
    for (const NamedOperation& op : Operations()) {
      TestDib img = NoiseImage(41, 300, seed);
      op.run(img);
      results.push_back(img.bytes());
    }
  };
  std::vector<std::vector<std::uint8_t>> aloneA, aloneB, togetherA, togetherB;
  host(1, aloneA);
  host(2, aloneB);
  std::thread a([&] { host(1, togetherA); });
  std::thread b([&] { host(2, togetherB); });
  a.join();
  b.join();
  SetBytesPerWalkThread(minimum);
  QVIP_SETTHREADS(1);
  EXPECT_EQ(togetherA, aloneA);
  EXPECT_EQ(togetherB, aloneB);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Callbacks that change the pair or call the library during a walk see what they see
// on one thread: the reports after a new pair go to it, and a call on another image
// runs to its end inside the report.
struct CallbackLog {
  std::vector<std::pair<int, std::int32_t>> reports;  // (which callback, row)
  TestDib* other = nullptr;
  bool called = false;
};
CallbackLog* g_log = nullptr;

std::int16_t QVIP_API SecondCallback(std::uint32_t, std::int32_t row, std::int32_t) {
  g_log->reports.emplace_back(2, row);
  return 1;
}

std::int16_t QVIP_API FirstCallback(std::uint32_t, std::int32_t row, std::int32_t) {
  g_log->reports.emplace_back(1, row);
  if (row == 5) QVIP_SETSTATUSCALLBACK(SecondCallback, 0);
  if (row == 2 && !g_log->called) {
    g_log->called = true;
    QVIP_MAPINVERT(g_log->other->get(), 0, 7);  // reports to this callback too
  }
  return 1;
}

std::pair<CallbackLog, std::vector<std::uint8_t>> WalkWithChangingCallbacks(std::int16_t threads) {
  QVIP_SETTHREADS(threads);
  TestDib img = NoiseImage(300, 400, 3);
  TestDib other = NoiseImage(20, 4, 4);
  CallbackLog log;
  log.other = &other;
  g_log = &log;
  QVIP_SETSTATUSCALLBACK(FirstCallback, 0);
  QVIP_FILTERSHARPEN(img.get(), 0, 7, 1);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  g_log = nullptr;
  QVIP_SETTHREADS(1);
  std::vector<std::uint8_t> bytes = img.bytes();
  const std::vector<std::uint8_t> otherBytes = other.bytes();
  bytes.insert(bytes.end(), otherBytes.begin(), otherBytes.end());
  return {log, bytes};
}

TEST(OnThreadsCallbacks, ACallbackThatChangesThePairOrCallsTheLibrary) {
  const std::uint64_t least = BytesPerWalkThread();
  SetBytesPerWalkThread(0);
  const auto [one, oneBytes] = WalkWithChangingCallbacks(1);
  const auto [many, manyBytes] = WalkWithChangingCallbacks(8);
  SetBytesPerWalkThread(least);
  EXPECT_EQ(many.reports, one.reports);
  EXPECT_EQ(manyBytes, oneBytes);
  // 0 … 5 to the first callback, with the 4 rows of the inner call after row 2;
  // the rest to the second.
  ASSERT_EQ(one.reports.size(), 404u);
  EXPECT_EQ(one.reports[3], std::make_pair(1, 0)) << "the inner call's first row";
  EXPECT_EQ(one.reports[9], std::make_pair(1, 5));
  EXPECT_EQ(one.reports[10], std::make_pair(2, 6));
}

}  // namespace
}  // namespace qv
