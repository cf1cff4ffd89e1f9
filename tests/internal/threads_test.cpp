// The parallel row walk: every row once, the reports on the calling thread in
// increasing order after their rows, nested walks from a callback, and several host
// threads walking at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frame/progress.h"
#include "frame/row_walk.h"
#include "frame/threads.h"

namespace qv {
namespace {

// What one walk saw: which rows were done (and how often) when each report came, and
// on which thread the reports came.
struct WalkLog {
  std::vector<std::atomic<int>> done;
  std::vector<std::int32_t> reported;
  std::vector<bool> doneWhenReported;
  bool otherThreadReported = false;
  std::thread::id caller = std::this_thread::get_id();
  explicit WalkLog(std::int32_t rows) : done(static_cast<std::size_t>(rows)) {}
};

thread_local WalkLog* t_log = nullptr;

std::int16_t QVIP_API RecordReport(std::uint32_t, std::int32_t row, std::int32_t) {
  WalkLog& log = *t_log;
  if (std::this_thread::get_id() != log.caller) log.otherThreadReported = true;
  log.reported.push_back(row);
  log.doneWhenReported.push_back(log.done[static_cast<std::size_t>(row)].load() == 1);
  return 1;
}

void ExpectWalk(std::int32_t rows, unsigned threads) {
  WalkLog log(rows);
  t_log = &log;
  std::vector<std::atomic<unsigned>> slotsSeen(threads);
  ForEachRowOnThreads(rows, threads, [&](std::uint32_t r, unsigned slot) {
    ASSERT_LT(slot, threads);
    log.done[r].fetch_add(1);
  });
  t_log = nullptr;
  ASSERT_EQ(log.reported.size(), static_cast<std::size_t>(rows));
  for (std::int32_t r = 0; r < rows; ++r) {
    EXPECT_EQ(log.done[static_cast<std::size_t>(r)].load(), 1) << "row " << r;
    EXPECT_EQ(log.reported[static_cast<std::size_t>(r)], r);
    EXPECT_TRUE(log.doneWhenReported[static_cast<std::size_t>(r)]) << "row " << r;
  }
  EXPECT_FALSE(log.otherThreadReported);
}

class ParallelWalk : public testing::Test {
 protected:
  ParallelWalk() { SetStatusCallback(RecordReport, 5); }
  ~ParallelWalk() override { SetStatusCallback(nullptr, 0); }
};

TEST_F(ParallelWalk, EveryRowOnceAndReportsInOrderOnTheCallingThread) {
  for (const unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
    for (const std::int32_t rows : {1, 2, 17, 1000}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(rows) + " rows");
      ExpectWalk(rows, threads);
    }
  }
}

TEST_F(ParallelWalk, NoRowsWalkNothingAndReportNothing) {
  for (const std::int32_t rows : {0, -3}) {
    WalkLog log(1);
    t_log = &log;
    ForEachRowOnThreads(rows, 4, [&](std::uint32_t, unsigned) { ADD_FAILURE(); });
    t_log = nullptr;
    EXPECT_TRUE(log.reported.empty());
  }
}

// A callback that starts a walk of its own, as a host callback that calls the
// library does: the inner walk runs on the calling thread and finishes, and the
// outer walk goes on.
std::atomic<int> g_innerRows{0};
thread_local bool t_inner = false;
std::int16_t QVIP_API NestedWalk(std::uint32_t, std::int32_t, std::int32_t) {
  if (t_inner) return 1;  // the inner walk's own reports
  t_inner = true;
  EXPECT_EQ(WalkThreads(), 1u);
  ForEachRowOnThreads(3, WalkThreads(), [](std::uint32_t, unsigned slot) {
    EXPECT_EQ(slot, 0u);
    g_innerRows.fetch_add(1);
  });
  t_inner = false;
  return 1;
}

TEST(ParallelWalkNesting, ACallbackMayWalkAgain) {
  const std::int16_t previous = SetThreadCount(8);
  SetStatusCallback(NestedWalk, 0);
  g_innerRows = 0;
  std::atomic<int> outerRows{0};
  ForEachRowOnThreads(40, WalkThreads(), [&](std::uint32_t, unsigned) { outerRows.fetch_add(1); });
  SetStatusCallback(nullptr, 0);
  SetThreadCount(previous);
  EXPECT_EQ(outerRows.load(), 40);
  EXPECT_EQ(g_innerRows.load(), 3 * 40);
}

TEST(ParallelWalkHosts, SeveralHostThreadsWalkAtOnce) {
  std::vector<std::thread> hosts;
  std::atomic<int> failures{0};
  for (int h = 0; h < 6; ++h) {
    hosts.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> done(257);
        ForEachRowOnThreads(257, 5, [&](std::uint32_t r, unsigned) { done[r].fetch_add(1); });
        for (auto& d : done) {
          if (d.load() != 1) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : hosts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Helpers compute in the floating-point state of the thread that started the walk
// (its rounding here; its x87 precision on Windows, where the exports select 64 bits
// on the calling thread only), and go back to their own after it.
TEST(ParallelWalkHosts, HelpersTakeTheCallersFloatingPointState) {
  const int saved = std::fegetround();
  // Each band takes long enough for the helpers to take some of them.
  auto roundingOfEachBand = [] {
    std::vector<int> rounding(64, -1);
    std::atomic<int> onHelpers{0};
    RunBands(
        64, 8,
        [&](std::uint32_t band, unsigned slot) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          rounding[band] = std::fegetround();
          if (slot != 0) onHelpers.fetch_add(1);
        },
        [](std::uint32_t) {});
    EXPECT_GT(onHelpers.load(), 0);
    return rounding;
  };
  // The helpers exist before the caller changes its state (a new thread would
  // inherit it).
  roundingOfEachBand();
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  const std::vector<int> changed = roundingOfEachBand();
  std::fesetround(saved);
  for (const int mode : changed) EXPECT_EQ(mode, FE_TOWARDZERO);
  // The next walk, started in the default state, finds the helpers back in it.
  for (const int mode : roundingOfEachBand()) EXPECT_EQ(mode, saved);
}

TEST(ThreadSetting, DefaultsToOneAndReturnsThePreviousSetting) {
  EXPECT_EQ(GetThreadCount(), 1);
  EXPECT_EQ(WalkThreads(), 1u);
  EXPECT_EQ(SetThreadCount(4), 1);
  EXPECT_EQ(WalkThreads(), 4u);
  EXPECT_EQ(SetThreadCount(-2), 4) << "a negative count changes nothing";
  EXPECT_EQ(GetThreadCount(), 4);
  EXPECT_EQ(SetThreadCount(0), 4);
  EXPECT_EQ(WalkThreads(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(SetThreadCount(1), 0);
}

TEST(ThreadSetting, SmallWalksStayOnTheCallingThread) {
  const std::int16_t previous = SetThreadCount(8);
  EXPECT_EQ(WalkThreadsFor(16, 64), 1u);
  EXPECT_EQ(WalkThreadsFor(1, 1u << 30), 1u) << "one row is never split";
  EXPECT_EQ(WalkThreadsFor(4000, 8000), 8u);
  EXPECT_EQ(WalkThreadsFor(3, 1u << 22), 3u) << "never more threads than rows";
  EXPECT_EQ(WalkThreadsFor(480, 1920), 1u) << "640 x 480: less than two megabytes";
  EXPECT_EQ(WalkThreadsFor(1000, 3 << 20), 8u);
  EXPECT_EQ(WalkThreadsFor(3000, 1000), 2u) << "a thread per megabyte at most";
  SetThreadCount(previous);
}

}  // namespace
}  // namespace qv
