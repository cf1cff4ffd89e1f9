// Every operation on several threads at once, each on images of its own, while
// another thread keeps changing the progress callback and the allocation hook. Each
// result is one a single thread gives: without a refused allocation exactly the
// single-threaded bytes, with one the caller's image as it was. The thread
// sanitizer build runs this too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/operations.h"
#include "support/test_dib.h"

namespace qvtest {
namespace {

const DibShape kShape{9, 6, 24, 0, 40, 0};

TestDib Picture() {
  TestDib dib(kShape);
  dib.fillBytes([](std::uint32_t y, std::uint32_t i) {
    return static_cast<std::uint8_t>(y * 41u + i * 23u + 5u);
  });
  return dib;
}

std::atomic<std::uint32_t> g_reportsA{0};
std::atomic<std::uint32_t> g_reportsB{0};
std::int16_t QVIP_API ReportA(std::uint32_t, std::int32_t, std::int32_t) {
  g_reportsA.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
std::int16_t QVIP_API ReportB(std::uint32_t, std::int32_t, std::int32_t) {
  g_reportsB.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::atomic<std::uint32_t> g_allocations{0};
std::int32_t QVMM_API AllowAll(std::uint16_t, std::uint32_t, void*) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
// Refuses every fifth allocation it sees, except the test's own pictures.
std::int32_t QVMM_API RefuseSome(std::uint16_t, std::uint32_t size, void* user) {
  if (size == *static_cast<const std::uint32_t*>(user)) return 1;
  return g_allocations.fetch_add(1, std::memory_order_relaxed) % 5 == 4 ? 0 : 1;
}

TEST(Threads, EveryOperationWhileTheCallbackAndTheHookChange) {
  MemoryBalance balance;
  QVIP_STATUSPROC savedProc = nullptr;
  std::uint32_t savedUser = 0;
  QVIP_GETSTATUSCALLBACK(&savedProc, &savedUser);

  // What one thread alone gets, and what the picture was.
  const std::vector<std::uint8_t> input = Picture().bytes();
  static std::uint32_t pictureBytes;
  pictureBytes = static_cast<std::uint32_t>(input.size());
  std::map<std::string, std::vector<std::uint8_t>> expected;
  for (const Operation& op : AllOperations()) {
    TestDib dib = Picture();
    dib.Replace(op.run(dib.get()).image);
    expected[op.name] = dib.bytes();
  }

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      switch (i % 3) {
        case 0: QVIP_SETSTATUSCALLBACK(&ReportA, i); break;
        case 1: QVIP_SETSTATUSCALLBACK(&ReportB, i); break;
        default: QVIP_SETSTATUSCALLBACK(nullptr, i); break;
      }
      QVMM_SETALLOCHOOK(i % 4 == 0 ? nullptr : i % 4 == 1 ? &AllowAll : &RefuseSome, &pictureBytes);
      std::this_thread::yield();
    }
  });

  constexpr int kThreads = 6;
  constexpr int kRounds = 6;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const Operation& op : AllOperations()) {
          TestDib dib = Picture();
          const OperationResult result = op.run(dib.get());
          dib.Replace(result.image);
          const std::vector<std::uint8_t> got = dib.bytes();
          // A refused call leaves the picture; only the normalised biSizeImage may
          // differ from the input then.
          const std::vector<std::uint8_t>& alone = expected.at(op.name);
          const bool asAlone = got == alone;
          bool asInput = got.size() == input.size();
          for (std::size_t i = 0; asInput && i < got.size(); ++i)
            if ((i < 20 || i >= 24) && got[i] != input[i]) asInput = false;
          const bool ok = result.outcome == Outcome::kDone ? asAlone : (asAlone || asInput);
          if (!ok) {
            mismatches.fetch_add(1);
            ADD_FAILURE() << op.name << ": a result no single thread gives";
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  changer.join();
  QVMM_SETALLOCHOOK(nullptr, nullptr);
  QVIP_SETSTATUSCALLBACK(savedProc, savedUser);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qvtest
