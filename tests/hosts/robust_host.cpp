// A host written against the public C header alone, doing what hosts do to a
// library with a thread pool: it asks for 32,767 threads, lets its progress
// callback throw in the middle of a walk on every thread count, and (where there is
// fork) forks 200 times from one thread while another thread walks. Each walk must
// give the bytes of one thread; every child must finish. Prints one line and exits
// 0 when all holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "qvimage.h"
#include "qvmemory.h"
#include "support/sanitizers.h"

#if QV_TSAN
// The thread sanitizer cannot start threads in the child of a process with threads:
// under it the children walk on their own thread (and it is told to let them live).
// Its fork is also slow (it copies its shadow of the parent's memory): it makes 40
// children, the other builds 200.
constexpr bool kChildWalksOnThreads = false;
constexpr int kChildren = 40;
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#else
constexpr bool kChildWalksOnThreads = true;
constexpr int kChildren = 200;
#endif

// 32-bit Windows with DWARF unwinding: each module has an unwinder of its own, and an
// exception thrown in the host cannot pass through the DLL's frames (the process
// ends). The header says so; a callback must not throw there.
#if defined(_WIN32) && defined(__i386__) && !defined(__SEH__)
constexpr bool kCallbackMayThrow = false;
#else
constexpr bool kCallbackMayThrow = true;
#endif

namespace {

int g_failures = 0;
#define EXPECT(cond, ...)                        \
  do {                                           \
    if (!(cond)) {                               \
      std::fprintf(stderr, "failed: " #cond " "); \
      std::fprintf(stderr, __VA_ARGS__);         \
      std::fputc('\n', stderr);                  \
      ++g_failures;                              \
    }                                            \
  } while (0)

// A 24-bit image of 1024 x `rows`: at 3 KiB a row, 2048 rows are 6 MiB, work for
// several threads.
constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kStride = kWidth * 3;

struct Image {
  void* block = nullptr;
  std::uint32_t rows = 0;
  explicit Image(std::uint32_t rowCount) : rows(rowCount) {
    block = QVMM_ALLOCFLAGS(0x42, 40 + kStride * rows);
    if (block == nullptr) throw std::runtime_error("no memory");
    auto* bytes = static_cast<std::uint8_t*>(block);
    const std::int32_t header[3] = {40, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(rows)};
    std::memcpy(bytes, header, sizeof header);
    const std::uint16_t planesAndBits[2] = {1, 24};
    std::memcpy(bytes + 12, planesAndBits, sizeof planesAndBits);
    for (std::uint32_t i = 0; i < kStride * rows; ++i) {
      bytes[40 + i] = static_cast<std::uint8_t>(i * 13u + i / 3001u);
    }
  }
  ~Image() { QVMM_FREE(block); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  std::vector<std::uint8_t> Bytes() const {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    return std::vector<std::uint8_t>(bytes, bytes + 40 + kStride * rows);
  }
};

std::vector<std::uint8_t> Blurred(std::uint32_t rows) {
  Image img(rows);
  EXPECT(QVIP_FILTERBLUR(img.block, 0, 7, 0) == 1, "blur");
  return img.Bytes();
}

// The fork's helpers: no fork on Windows, nor under the emulator (see main).
#if !defined(_WIN32) && !defined(QV_UNDER_EMULATOR)
std::vector<std::uint8_t> Inverted(std::uint32_t rows) {
  Image img(rows);
  EXPECT(QVIP_MAPINVERT(img.block, 0, 5) == 1, "invert");
  return img.Bytes();
}
#endif

struct Stop {
  int row;
};

std::int16_t QVIP_API ThrowAtRowThree(std::uint32_t, std::int32_t row, std::int32_t) {
  if (row == 3) throw Stop{row};
  return 1;
}

constexpr bool kForkWhileAllocating = !QV_ASAN;

#if !defined(_WIN32) && !defined(QV_UNDER_EMULATOR)
// The parked walk: the thread waits in the report of its last row until the parent
// has forked (every band is finished then, and the helpers go back to sleep). A
// child passes through.
std::mutex g_parkLock;
std::condition_variable g_parkChanged;
bool g_isParked = false;
bool g_parkStop = false;
pid_t g_parent = 0;

std::int16_t QVIP_API ParkAtHalf(std::uint32_t, std::int32_t row, std::int32_t rows) {
  if (getpid() != g_parent || row != rows - 1) return 1;
  std::unique_lock<std::mutex> guard(g_parkLock);
  g_isParked = true;
  g_parkChanged.notify_all();
  g_parkChanged.wait(guard, [] { return !g_isParked || g_parkStop; });
  return 1;
}
void WaitUntilParked() {
  {
    std::unique_lock<std::mutex> guard(g_parkLock);
    g_parkChanged.wait(guard, [] { return g_isParked; });
  }
  // A helper that has just finished its last band still lets go of the walk, which
  // may free memory; it is asleep again well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
void Unpark(bool stop) {
  std::lock_guard<std::mutex> guard(g_parkLock);
  g_isParked = false;
  g_parkStop = g_parkStop || stop;
  g_parkChanged.notify_all();
}
#endif

}  // namespace

int main() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  QVIP_SETTHREADS(1);
  const std::vector<std::uint8_t> expected = Blurred(2048);

  // 32,767 threads asked: the cores are used.
  QVIP_SETTHREADS(32767);
  const int used = QVIP_GETTHREADS();
  EXPECT(used >= 1 && static_cast<unsigned>(used) <= cores, "%d threads used, %u cores", used,
         cores);
  EXPECT(Blurred(2048) == expected, "bytes at %d threads", used);

  // A callback that throws at row 3, at every count: the exception comes back as at
  // one thread, and the next call gives the bytes of one thread.
  int caught = 0;
  for (unsigned threads = 1; kCallbackMayThrow && threads <= cores; ++threads) {
    QVIP_SETTHREADS(static_cast<std::int16_t>(threads));
    for (int round = 0; round < 1; ++round) {
      Image img(2048);
      QVIP_SETSTATUSCALLBACK(ThrowAtRowThree, 0);
      try {
        QVIP_FILTERBLUR(img.block, 0, 7, 0);
        EXPECT(false, "no exception at %u threads", threads);
      } catch (const Stop& stop) {
        EXPECT(stop.row == 3, "row %d", stop.row);
        ++caught;
      }
      QVIP_SETSTATUSCALLBACK(nullptr, 0);
      EXPECT(Blurred(2048) == expected, "bytes after the exception at %u threads", threads);
    }
  }

  int children = 0;
#if defined(QV_UNDER_EMULATOR)
  // qemu-user cannot fork a process whose threads run (its own assertions fail in the
  // child), so a cross build tested under it leaves the fork out.
  std::puts("robust host: no fork under the emulator");
#elif !defined(_WIN32)
  // Fork from this thread while another walks on four threads (1,400 rows: 4 MiB,
  // enough for four). Under the address sanitizer, whose allocator this toolchain
  // does not prepare for fork (a child forked while another thread is in malloc can
  // wait for ever on the sanitizer's own lock), each fork comes while the other
  // thread is parked in the callback of its walk's last row instead.
  QVIP_SETTHREADS(4);
  const std::vector<std::uint8_t> expectedSmall = Inverted(1400);
  std::atomic<bool> stop{false};
  std::thread busy;
  if (kForkWhileAllocating) {
    busy = std::thread([&] {
      while (!stop.load()) {
        Image img(1400);
        QVIP_MAPINVERT(img.block, 0, 7);
      }
    });
  } else {
    g_parent = getpid();
    QVIP_SETSTATUSCALLBACK(ParkAtHalf, 0);
    busy = std::thread([&] {
      Image img(1400);
      while (!stop.load()) QVIP_MAPINVERT(img.block, 0, 7);
    });
  }
  // Up to 16 children at once; each is waited for in the end.
  std::vector<pid_t> running;
  auto reap = [&](std::size_t keep) {
    while (running.size() > keep) {
      int status = 0;
      while (waitpid(running.front(), &status, 0) < 0) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++children;
      running.erase(running.begin());
    }
  };
  for (int i = 0; i < kChildren; ++i) {
    if (!kForkWhileAllocating) WaitUntilParked();
    const pid_t child = fork();
    if (child == 0) {
      alarm(120);  // a child that hangs is killed, and counted as failed
      if (!kChildWalksOnThreads) QVIP_SETTHREADS(1);
      _exit(Inverted(1400) == expectedSmall && g_failures == 0 ? 0 : 1);
    }
    if (!kForkWhileAllocating) Unpark(false);
    if (child < 0) {
      EXPECT(false, "fork");
      break;
    }
    running.push_back(child);
    reap(15);
  }
  reap(0);
  stop = true;
  if (!kForkWhileAllocating) Unpark(true);
  busy.join();
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  EXPECT(children == kChildren, "%d of %d children finished with the right bytes", children,
         kChildren);
#endif
  QVIP_SETTHREADS(1);

  if (!kCallbackMayThrow) std::puts("robust host: no throwing callback (32-bit Windows DLL)");
  std::printf("robust host: %d threads for 32767 asked (%u cores), %d exceptions caught, "
              "%d forked children finished%s: %s\n",
              used, cores, caught, children,
              kChildWalksOnThreads ? "" : " (on one thread each, as the thread sanitizer needs)",
              g_failures == 0 ? "pass" : "FAIL");
  return g_failures == 0 ? 0 : 1;
}
