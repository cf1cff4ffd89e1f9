// The progress pair and library lifetime, as a host sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/test_dib.h"

namespace qvtest {
namespace {

std::int16_t QVIP_API ReturnsSeven(std::uint32_t, std::int32_t, std::int32_t) { return 7; }
std::int16_t QVIP_API ReturnsZero(std::uint32_t, std::int32_t, std::int32_t) { return 0; }

// Restores whatever pair a test found.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { QVIP_GETSTATUSCALLBACK(&proc_, &user_); }
  void TearDown() override { QVIP_SETSTATUSCALLBACK(proc_, user_); }
  QVIP_STATUSPROC proc_ = nullptr;
  std::uint32_t user_ = 0;
};

TEST_F(ProgressTest, SetAndGetTheOnePair) {
  EXPECT_EQ(QVIP_SETSTATUSCALLBACK(&ReturnsSeven, 77), 0);
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  EXPECT_EQ(QVIP_GETSTATUSCALLBACK(&proc, &user), 1);
  EXPECT_EQ(proc, &ReturnsSeven);
  EXPECT_EQ(user, 77u);

  // Either pointer may be null; only the other is stored.
  proc = nullptr;
  user = 5;
  EXPECT_EQ(QVIP_GETSTATUSCALLBACK(&proc, nullptr), 1);
  EXPECT_EQ(proc, &ReturnsSeven);
  EXPECT_EQ(user, 5u);
  proc = nullptr;
  EXPECT_EQ(QVIP_GETSTATUSCALLBACK(nullptr, &user), 1);
  EXPECT_EQ(proc, nullptr);
  EXPECT_EQ(user, 77u);
  EXPECT_EQ(QVIP_GETSTATUSCALLBACK(nullptr, nullptr), 1);
}

TEST_F(ProgressTest, ForwarderReturnsTheCallbacksResultOrOne) {
  QVIP_SETSTATUSCALLBACK(&ReturnsSeven, 1);
  EXPECT_EQ(QVIP_STATUSCALLBACK(5, 10), 7);
  QVIP_SETSTATUSCALLBACK(&ReturnsZero, 1);
  EXPECT_EQ(QVIP_STATUSCALLBACK(5, 10), 0);

  // A null callback removes reporting but keeps the user value.
  EXPECT_EQ(QVIP_SETSTATUSCALLBACK(nullptr, 7), 0);
  EXPECT_EQ(QVIP_STATUSCALLBACK(5, 10), 1);
  QVIP_STATUSPROC proc = &ReturnsSeven;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&proc, &user);
  EXPECT_EQ(proc, nullptr);
  EXPECT_EQ(user, 7u);
}

TEST_F(ProgressTest, OperationReportsCarryTheUserValueInOrder) {
  TestDib img(2, 3);
  ProgressRecorder recorder(77);
  recorder.result = 0;  // a callback that answers 0 does not shorten the walk
  ASSERT_EQ(QVIP_MAPINVERT(img.get(), 0, 7), 1);
  EXPECT_EQ(recorder.reports(), (std::vector<Report>{{77, 0, 3}, {77, 1, 3}, {77, 2, 3}}));
  EXPECT_EQ(img.pixel(1, 2), (std::array<std::uint8_t, 3>{255, 255, 255}));
}

TEST_F(ProgressTest, HostCanSendReportsThroughTheForwarder) {
  ProgressRecorder recorder(3);
  recorder.result = 42;
  EXPECT_EQ(QVIP_STATUSCALLBACK(-1, 123456), 42);
  EXPECT_EQ(recorder.reports(), (std::vector<Report>{{3, -1, 123456}}));
}

TEST_F(ProgressTest, PairIsReadAndWrittenAsOneUnit) {
  // Two writers install (A, 1) and (B, 2); a reader never sees a mixed pair.
  std::atomic<bool> stop{false};
  std::atomic<long> mixed{0};
  std::thread a([&] {
    while (!stop) QVIP_SETSTATUSCALLBACK(&ReturnsSeven, 1);
  });
  std::thread b([&] {
    while (!stop) QVIP_SETSTATUSCALLBACK(&ReturnsZero, 2);
  });
  for (int i = 0; i < 100000; ++i) {
    QVIP_STATUSPROC proc = nullptr;
    std::uint32_t user = 0;
    QVIP_GETSTATUSCALLBACK(&proc, &user);
    if ((proc == &ReturnsSeven && user != 1) || (proc == &ReturnsZero && user != 2)) ++mixed;
  }
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(Lifetime, ExitProcedureReturnsOneWhateverItsCode) {
  for (int code : {0, 1, -1, 32767}) EXPECT_EQ(WEP(static_cast<std::int16_t>(code)), 1);
}

// The thread setting through the C interface: 1 by default, the previous setting
// returned, a negative count ignored.
// A count beyond the cores is taken as the cores.
TEST(ThreadsExport, SetAndGet) {
  const auto three = static_cast<std::int16_t>(std::min(3u, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(QVIP_GETTHREADS(), 1);
  EXPECT_EQ(QVIP_SETTHREADS(3), 1);
  EXPECT_EQ(QVIP_GETTHREADS(), three);
  EXPECT_EQ(QVIP_SETTHREADS(-1), three);
  EXPECT_EQ(QVIP_SETTHREADS(1), three);
  EXPECT_EQ(QVIP_GETTHREADS(), 1);
}

}  // namespace
}  // namespace qvtest
