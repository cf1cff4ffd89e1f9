// The thread pool where real hosts break it: a progress callback that throws while
// helpers work, a band that throws on a helper, fork while another thread walks and
// fork while the pool is idle, and a thread setting far beyond the cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "exports/export_call.h"
#include "frame/progress.h"
#include "frame/refusal.h"
#include "frame/row_walk.h"
#include "frame/threads.h"
#include "qvimage.h"
#include "qvmemory.h"
#include "support/sanitizers.h"
#include "support/test_dib.h"


#if QV_TSAN
// The thread sanitizer cannot start threads in the child of a process with threads
// (it mistakes the new threads for the parent's, and stops). Its children therefore
// walk on their own thread, which still shows that nothing the parent's threads held
// at the fork stops them; the release and sanitize builds run the children's walks
// on threads. Without this option it kills every child outright.
constexpr bool kChildWalksOnThreads = false;
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#else
constexpr bool kChildWalksOnThreads = true;
#endif

namespace qv {
namespace {

using qvtest::TestDib;

// Every walk on threads however small, for the span of a test.
class AnyWalkOnThreads {
 public:
  AnyWalkOnThreads() : bytes_(BytesPerWalkThread()) { SetBytesPerWalkThread(0); }
  ~AnyWalkOnThreads() {
    SetBytesPerWalkThread(bytes_);
    QVIP_SETTHREADS(1);
    QVIP_SETSTATUSCALLBACK(nullptr, 0);
  }
  AnyWalkOnThreads(const AnyWalkOnThreads&) = delete;
  AnyWalkOnThreads& operator=(const AnyWalkOnThreads&) = delete;

 private:
  const std::uint64_t bytes_;
};

TestDib Pattern(std::int32_t width, std::int32_t rows) {
  TestDib img(width, rows);
  img.fillBytes([](std::uint32_t y, std::uint32_t x) {
    return static_cast<std::uint8_t>((y * 131u + x * 7u) ^ (x >> 3));
  });
  return img;
}

std::vector<std::uint8_t> BlurredOnOneThread(std::int32_t width, std::int32_t rows) {
  QVIP_SETTHREADS(1);
  TestDib img = Pattern(width, rows);
  EXPECT_EQ(QVIP_FILTERBLUR(img.get(), 0, 7, 0), 1);
  return img.bytes();
}

struct RowThree : std::runtime_error {
  RowThree() : std::runtime_error("row 3") {}
};

std::int16_t QVIP_API ThrowAtRowThree(std::uint32_t, std::int32_t row, std::int32_t) {
  if (row == 3) throw RowThree();
  return 1;
}

std::vector<std::int16_t> EveryThreadCount() {
  std::vector<std::int16_t> counts;
  for (unsigned n = 1; n <= ThreadCeiling(); ++n) counts.push_back(static_cast<std::int16_t>(n));
  return counts;
}

// The host's exception comes back out of the C call at every count, as at one
// thread; no helper touches the walk's frame after it has unwound (the address
// sanitizer would see it: the frame is reused by the next call at once); the thread
// that caught it walks on every thread again, and gets the bytes of one thread.
TEST(PoolThrowingCallback, ReachesTheCallerAtEveryThreadCount) {
  const AnyWalkOnThreads onThreads;
  const std::vector<std::uint8_t> expected = BlurredOnOneThread(61, 257);
  for (const std::int16_t threads : EveryThreadCount()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    QVIP_SETTHREADS(threads);
    for (int round = 0; round < 5; ++round) {
      TestDib img = Pattern(61, 257);
      QVIP_SETSTATUSCALLBACK(ThrowAtRowThree, 0);
      EXPECT_THROW(QVIP_FILTERBLUR(img.get(), 0, 7, 0), RowThree);
      QVIP_SETSTATUSCALLBACK(nullptr, 0);
      EXPECT_EQ(WalkThreads(), static_cast<unsigned>(threads));
      EXPECT_FALSE(TakeHostException()) << "the mark went with the exception";
      // The next call on this thread, in the frame the unwound call used.
      TestDib again = Pattern(61, 257);
      EXPECT_EQ(QVIP_FILTERBLUR(again.get(), 0, 7, 0), 1);
      EXPECT_EQ(again.bytes(), expected);
    }
  }
}

// A geometry call whose callback throws keeps the caller's block and releases its
// new one.
TEST(PoolThrowingCallback, GeometryKeepsTheCallersBlockAndReleasesTheNewOne) {
  const AnyWalkOnThreads onThreads;
  QVIP_SETTHREADS(static_cast<std::int16_t>(std::min(4u, ThreadCeiling())));
  TestDib img = Pattern(40, 100);
  const std::vector<std::uint8_t> before = img.bytes();
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
  QVIP_SETSTATUSCALLBACK(ThrowAtRowThree, 0);
  const QVIP_RECT rect{1, 1, 30, 90};
  EXPECT_THROW(QVIP_CROP(img.get(), &rect), RowThree);
  EXPECT_THROW(QVIP_RESAMPLE(img.get(), 20, 50, 1), RowThree);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), total);
  // The rows as they were (the header was normalised, as the call describes).
  const std::vector<std::uint8_t> after = img.bytes();
  EXPECT_TRUE(std::equal(after.begin() + 40, after.end(), before.begin() + 40, before.end()));
}

// A band that throws on a helper: no band is handed out after it, the walk waits for
// the bands running, and the helper's exception is thrown on the calling thread.
TEST(PoolThrowingBand, AHelpersExceptionIsThrownOnTheCallingThread) {
  const std::int16_t setting = SetThreadCount(2);
  for (const unsigned threads : {2u, 4u, 8u}) {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<bool> thrown{false};
    std::vector<std::uint32_t> delivered;
    try {
      RunBands(
          400, threads,
          [&](std::uint32_t band, unsigned slot) {
            started.fetch_add(1);
            running.fetch_add(1);
            const bool throwHere = slot != 0 && band >= 8 && !thrown.exchange(true);
            if (!throwHere) std::this_thread::sleep_for(std::chrono::microseconds(200));
            running.fetch_sub(1);
            if (throwHere) throw std::bad_alloc();
          },
          [&](std::uint32_t band) { delivered.push_back(band); });
      // Every band may have gone to the calling thread: nothing thrown then.
      EXPECT_FALSE(thrown.load());
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(thrown.load());
    }
    // When RunBands has returned no band runs, and none starts later.
    EXPECT_EQ(running.load(), 0);
    const int startedAtReturn = started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started.load(), startedAtReturn);
    EXPECT_EQ(WalkThreads(), std::min(2u, ThreadCeiling())) << "the thread's state is back";
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], i);
  }
  SetThreadCount(setting);
}

// At the C boundary the library's own exceptions become the export's refusal with
// a reason; the host's own goes on.
TEST(ExportBoundary, TheLibrarysExceptionsAreRefusalsAndTheHostsGoOn) {
  EXPECT_EQ(ExportCall<std::int16_t>(0, []() -> std::int16_t { throw std::bad_alloc(); }), 0);
  EXPECT_EQ(LastReason(), Reason::kMemory);
  EXPECT_EQ(ExportCall<std::int16_t>(-1, []() -> std::int16_t { throw std::logic_error("x"); }),
            -1);
  EXPECT_EQ(LastReason(), Reason::kInternal);
  int block = 0;
  EXPECT_EQ(ExportCall<void*>(&block, []() -> void* { throw std::length_error("x"); }), &block);
  EXPECT_EQ(ExportCall<std::int16_t>(1, [] { return std::int16_t{1}; }), 1);
  EXPECT_EQ(LastReason(), Reason::kNone);

  // The host's exception, thrown through the library's report.
  QVIP_SETSTATUSCALLBACK(ThrowAtRowThree, 0);
  EXPECT_THROW(ExportCall<std::int16_t>(0, [] { return StatusCallback(3, 9); }), RowThree);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  EXPECT_FALSE(TakeHostException());
}

// Helpers that look for the next walk before they sleep: walks that follow each other
// at once or after a pause give the bytes of one thread, and once no walk comes every
// helper goes to sleep (the test ends only then), whatever the spin.
TEST(PoolSpin, WalksInQuickSuccessionAndHelpersThatEndUpAsleep) {
  const AnyWalkOnThreads anyWalk;
  const std::uint32_t spin = PoolSpinMicroseconds();
  QVIP_SETTHREADS(1);
  TestDib expected = Pattern(301, 64);
  ASSERT_EQ(QVIP_MAPINVERT(expected.get(), 0, QVIP_CHANNEL_RED | QVIP_CHANNEL_BLUE), 1);
  for (const std::uint32_t microseconds : {0u, 100u, 5000u}) {
    SetPoolSpinMicroseconds(microseconds);
    QVIP_SETTHREADS(4);
    for (int walk = 0; walk < 50; ++walk) {
      TestDib img = Pattern(301, 64);
      ASSERT_EQ(QVIP_MAPINVERT(img.get(), 0, QVIP_CHANNEL_RED | QVIP_CHANNEL_BLUE), 1);
      ASSERT_EQ(img.bytes(), expected.bytes()) << microseconds << " µs, walk " << walk;
      if (walk % 10 == 9) std::this_thread::sleep_for(std::chrono::microseconds(microseconds / 2 + 50));
    }
    for (;;) {
      const PoolState state = PoolStateForTesting();
      if (state.idle == state.threads && state.queued == 0) break;
      std::this_thread::yield();
    }
  }
  SetPoolSpinMicroseconds(spin);
}

// A walk wakes only the helpers its queue entries need beyond those still looking
// for work. Whether the helpers of an earlier, wider walk are asleep, looking, or
// going to sleep as it starts, and whether another host thread offers a walk at the
// same moment, every walk of three bands on three threads must find both of its
// helpers: the bands of all the walks meet, each waiting for every other, and a
// walk left without a helper makes them wait out the timeout instead. Two walks at
// once after a walk that leaves two helpers looking and the others asleep need two
// sleepers woken: the looking helpers can serve only one of them.
struct Meeting {
  explicit Meeting(unsigned bands) : needed(bands) {}
  std::mutex m;
  std::condition_variable met;
  const unsigned needed;
  unsigned arrived = 0;
  bool allMet = true;
};

void WalkOfThreeTo(Meeting& meeting) {
  RunBands(
      3, 3,
      [&](std::uint32_t, unsigned) {
        std::unique_lock lock(meeting.m);
        ++meeting.arrived;
        meeting.met.notify_all();
        if (!meeting.met.wait_for(lock, std::chrono::seconds(10), [&] { return meeting.arrived >= meeting.needed; })) {
          meeting.allMet = false;
        }
      },
      [](std::uint32_t) {});
}

TEST(PoolSpin, WalksOnFewThreadsAfterAWideOneGetEveryHelper) {
  const std::uint32_t spin = PoolSpinMicroseconds();
  const auto walkOn = [](unsigned threads) {
    RunBands(
        threads * 8, threads, [](std::uint32_t, unsigned) {}, [](std::uint32_t) {});
  };
  for (const unsigned hosts : {1u, 2u}) {
    for (const std::uint32_t microseconds : {0u, 100u, 5000u}) {
      SetPoolSpinMicroseconds(microseconds);
      for (int walk = 0; walk < 90; ++walk) {
        walkOn(8);
        switch (walk % 3) {
          case 0:  // the helpers still looking
            break;
          case 1:  // around the end of their spin
            std::this_thread::sleep_for(
                std::chrono::microseconds(microseconds * static_cast<std::uint32_t>(walk % 4) / 2 + 20));
            break;
          default:  // all asleep, then two of them looking again
            std::this_thread::sleep_for(std::chrono::microseconds(microseconds + 2000));
            walkOn(3);
            break;
        }
        Meeting meeting(3 * hosts);
        std::thread other;
        if (hosts == 2) other = std::thread([&] { WalkOfThreeTo(meeting); });
        WalkOfThreeTo(meeting);
        if (other.joinable()) other.join();
        ASSERT_TRUE(meeting.allMet) << hosts << " host threads, " << microseconds << " µs, walk " << walk << ": "
                                    << meeting.arrived << " of " << meeting.needed << " bands met";
      }
    }
  }
  SetPoolSpinMicroseconds(spin);
}

TEST(ThreadCap, ASettingBeyondTheCoresUsesTheCores) {
  const AnyWalkOnThreads onThreads;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(ThreadCeiling(), cores);
  QVIP_SETTHREADS(32767);
  EXPECT_EQ(QVIP_GETTHREADS(), static_cast<std::int16_t>(cores));
  EXPECT_EQ(WalkThreads(), cores);
  EXPECT_EQ(QVIP_SETTHREADS(0), static_cast<std::int16_t>(cores));
  EXPECT_EQ(QVIP_GETTHREADS(), 0) << "0 stays: one per core";
  QVIP_SETTHREADS(32767);
  // Tests in this program may have asked RunBands for more threads directly.
  const unsigned before = PoolStateForTesting().threads;
  TestDib img = Pattern(64, 4000);
  EXPECT_EQ(QVIP_MAPINVERT(img.get(), 0, 7), 1);
  EXPECT_LE(PoolStateForTesting().threads, std::max(before, cores - 1))
      << "helpers: the cores but the caller's";
}

#if !defined(_WIN32)

// A child that does not finish within its time is killed, and counts as a failure.
constexpr unsigned kChildSeconds = 120;

int WaitForChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return status;
}

// The address sanitizer of this toolchain keeps no fork handler for its own
// allocator: a child forked while another thread is inside malloc can wait for ever
// on the sanitizer's lock, whatever the library does. Under it, the parent forks only
// while the other thread is parked in a progress callback in the middle of its walk
// (its helpers still working on their bands, which allocate nothing).
#define QV_FORK_WHILE_ALLOCATING (!QV_ASAN)

// Waits until every helper sleeps, holding no walk. A helper that ends its share of
// a walk lets its hold of the walk go, which can free it: under the address
// sanitizer a fork must not come then.
void WaitForIdleHelpers() {
  for (;;) {
    const PoolState state = PoolStateForTesting();
    if (state.idle == state.threads && state.queued == 0) return;
    std::this_thread::yield();
  }
}

// 200 children forked while `busy` runs; each walks on four threads and must give
// the bytes of one thread. Returns how many did not.
template <class BeforeFork, class AfterFork>
int ForkChildren(const std::vector<std::uint8_t>& expected, std::int32_t width, std::int32_t rows,
                 BeforeFork&& beforeFork, AfterFork&& afterFork) {
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    beforeFork();
    const pid_t child = fork();
    if (child == 0) {
      alarm(kChildSeconds);
      if (!kChildWalksOnThreads) QVIP_SETTHREADS(1);
      TestDib img = Pattern(width, rows);
      const bool ok = QVIP_FILTERBLUR(img.get(), 0, 7, 0) == 1 && img.bytes() == expected;
      _exit(ok ? 0 : 1);
    }
    afterFork();
    if (child < 0) return failed + 1;
    const int status = WaitForChild(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

#if defined(QV_UNDER_EMULATOR)
constexpr bool kUnderEmulator = true;
#else
constexpr bool kUnderEmulator = false;
#endif
constexpr std::int32_t kForkWidth = 64;
constexpr std::int32_t kForkRows = 300;

// A host forks from one thread while another walks on four: the child inherits
// whatever the pool's lock and the helpers' state were at that moment.
TEST(PoolFork, ForkWhileAnotherThreadWalksGivesChildrenThatFinish) {
  if (kUnderEmulator) GTEST_SKIP() << "qemu-user cannot fork a process whose threads run";
#if QV_FORK_WHILE_ALLOCATING
  const AnyWalkOnThreads onThreads;
  const std::vector<std::uint8_t> expected = BlurredOnOneThread(kForkWidth, kForkRows);
  QVIP_SETTHREADS(static_cast<std::int16_t>(std::min(4u, ThreadCeiling())));
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      TestDib img = Pattern(kForkWidth, kForkRows);
      QVIP_FILTERBLUR(img.get(), 0, 7, 0);
    }
  });
  const int failed = ForkChildren(expected, kForkWidth, kForkRows, [] {}, [] {});
  stop = true;
  busy.join();
  EXPECT_EQ(failed, 0) << "of 200 children";
#else
  GTEST_SKIP() << "the address sanitizer's allocator cannot fork while another thread "
                  "allocates; ForkWhileAnotherThreadIsInsideAWalk covers this build";
#endif
}

// The parked walk: its thread waits in the callback of row `rows / 2` until the
// parent has forked. The child inherits the callback, and passes through it.
struct ParkedWalk {
  std::mutex lock;
  std::condition_variable changed;
  bool parked = false;
  bool stop = false;
  pid_t parent = getpid();
};
ParkedWalk* g_parked = nullptr;

std::int16_t QVIP_API ParkAtHalf(std::uint32_t, std::int32_t row, std::int32_t rows) {
  ParkedWalk& p = *g_parked;
  if (getpid() != p.parent || row != rows / 2) return 1;
  std::unique_lock guard(p.lock);
  p.parked = true;
  p.changed.notify_all();
  p.changed.wait(guard, [&] { return !p.parked || p.stop; });
  return 1;
}

// Every fork comes while the other thread is inside a walk on four threads, its
// helpers busy with their bands.
TEST(PoolFork, ForkWhileAnotherThreadIsInsideAWalk) {
  if (kUnderEmulator) GTEST_SKIP() << "qemu-user cannot fork a process whose threads run";
  const AnyWalkOnThreads onThreads;
  const std::vector<std::uint8_t> expected = BlurredOnOneThread(kForkWidth, kForkRows);
  QVIP_SETTHREADS(static_cast<std::int16_t>(std::min(4u, ThreadCeiling())));
  ParkedWalk parked;
  g_parked = &parked;
  TestDib walked = Pattern(kForkWidth, 4000);
  QVIP_SETSTATUSCALLBACK(ParkAtHalf, 0);
  std::thread busy([&] {
    for (;;) {
      {
        std::lock_guard guard(parked.lock);
        if (parked.stop) return;
      }
      QVIP_MAPINVERT(walked.get(), 0, 7);
    }
  });
  const int failed = ForkChildren(
      expected, kForkWidth, kForkRows,
      [&] {
        std::unique_lock guard(parked.lock);
        parked.changed.wait(guard, [&] { return parked.parked; });
        // The parked walk's helpers work through the bands left and go to sleep.
        if (!QV_FORK_WHILE_ALLOCATING) WaitForIdleHelpers();
      },
      [&] {
        std::lock_guard guard(parked.lock);
        parked.parked = false;
        parked.changed.notify_all();
      });
  {
    std::lock_guard guard(parked.lock);
    parked.stop = true;
    parked.changed.notify_all();
  }
  busy.join();
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  g_parked = nullptr;
  EXPECT_EQ(failed, 0) << "of 200 children";
}

// A child forked while the pool is idle: its walks start helpers of its own, and
// what it offers them is taken, so 20,000 walks leave nothing queued.
TEST(PoolFork, ForkWhileIdleGivesAChildWhosePoolDoesNotGrow) {
  if (kUnderEmulator) GTEST_SKIP() << "qemu-user cannot fork a process whose threads run";
  const AnyWalkOnThreads onThreads;
  const unsigned threads = std::min(4u, ThreadCeiling());
  if (threads < 2) GTEST_SKIP() << "one core: no helpers to lose";
  if (!kChildWalksOnThreads) {
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a forked child; the "
                    "release and sanitize builds run this";
  }
  auto walk = [threads] {
    std::atomic<int> rows{0};
    ForEachRowOnThreads(16, threads, [&](std::uint32_t, unsigned) { rows.fetch_add(1); });
    return rows.load() == 16;
  };
  ASSERT_TRUE(walk());  // the parent's helpers exist
  WaitForIdleHelpers();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kChildSeconds);
    bool ok = true;
    for (int i = 0; i < 20000; ++i) ok = walk() && ok;
    // Offers of walks that ended before a helper came are taken when it comes; with
    // no helper to take them (the inherited count of a pool whose threads stayed in
    // the parent) they would pile up, three a walk, and this would never end.
    while (PoolStateForTesting().queued != 0) std::this_thread::yield();
    ok = ok && PoolStateForTesting().threads == threads - 1;
    _exit(ok ? 0 : 1);
  }
  const int status = WaitForChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A host forks while another thread obtains and releases large blocks: those come
// from the manager's kept mappings, whose lock the other thread holds for a moment
// in every call. Each child must still obtain and release a large block (a child
// that inherited the lock held would wait for ever, and its alarm ends it).
TEST(ManagerFork, ForkWhileAnotherThreadObtainsAndReleasesLargeBlocks) {
  if (kUnderEmulator) GTEST_SKIP() << "qemu-user cannot fork a process whose threads run";
#if !QV_FORK_WHILE_ALLOCATING
  GTEST_SKIP() << "the address sanitizer's allocator cannot fork while another thread allocates; "
                  "the release build runs this";
#else
  constexpr std::uint32_t kLarge = 6u << 20;  // beyond the size that gets a mapping of its own
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread busy([&] {
    while (!stop.load()) {
      void* a = QVMM_ALLOCFLAGS(0x42, kLarge);
      void* b = QVMM_ALLOCFLAGS(0x42, kLarge + 4096);
      QVMM_FREE(a);
      QVMM_FREE(b);
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() < 10) std::this_thread::yield();
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      void* block = QVMM_ALLOCFLAGS(0x42, kLarge);
      const bool ok = block != nullptr && static_cast<const std::uint8_t*>(block)[kLarge - 1] == 0;
      QVMM_FREE(block);
      _exit(ok ? 0 : 1);
    }
    if (child < 0) {
      ++failed;
      break;
    }
    const int status = WaitForChild(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(failed, 0) << "children that could not obtain and release a large block";
#endif
}

#endif  // !_WIN32

}  // namespace
}  // namespace qv
