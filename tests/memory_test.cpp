// The memory manager, through its C interface as a host sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/sanitizers.h"
#include "support/test_dib.h"

namespace qvtest {
namespace {

TEST(Memory, BlocksAreZeroFilledAndAnySize) {
  MemoryBalance balance;
  // Far beyond 64 KiB, an odd size, and size 0 (a valid block of its own).
  for (std::uint32_t size : {0u, 1u, 65536u + 3u, 3u << 20}) {
    auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(QVMM_SIZE(block), size);
    EXPECT_TRUE(std::all_of(block, block + size, [](std::uint8_t b) { return b == 0; })) << size;
    QVMM_FREE(block);
  }
}

// Large blocks come from mappings of their own. A host sees the same: the hook's
// call, the exact size, the total and zero bytes, also for a block of the size of one
// just written and released.

TEST(Memory, LargeBlocksLookLikeEveryOtherBlock) {
  MemoryBalance balance;
  const AllocationLog seen;
  const std::vector<std::uint32_t> sizes{(1u << 20) - 1, 1u << 20, (4u << 20) - 1, 4u << 20, 16773120u + 7u,
                                         6u << 20};
  std::vector<std::pair<std::uint16_t, std::uint32_t>> expected;
  for (const std::uint32_t size : sizes) {
    for (int round = 0; round < 3; ++round) {
      const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();
      auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, size));
      expected.emplace_back(kBlockFlags, size);
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(QVMM_SIZE(block), size);
      EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + size);
      EXPECT_TRUE(std::all_of(block, block + size, [](std::uint8_t b) { return b == 0; }))
          << size << ", round " << round;
      // All of it the first time, a scatter of pieces the second: a block made
      // again from either use must be zero everywhere.
      if (round == 0) {
        std::fill(block, block + size, std::uint8_t{0xAB});
      } else {
        for (std::uint32_t at = 0; at < size; at += 70001) block[at] = 0xCD;
        block[size - 1] = 0xEF;
      }
      QVMM_FREE(block);
      EXPECT_EQ(QVMM_SIZE(block), 0u);
      EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
    }
  }
  // The same through the global pair, outside the total.
  auto* g = static_cast<std::uint8_t*>(QVMM_GLOBALALLOC(kBlockFlags, 5u << 20));
  expected.emplace_back(kBlockFlags, 5u << 20);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(std::all_of(g, g + (5u << 20), [](std::uint8_t b) { return b == 0; }));
  QVMM_GLOBALFREE(g);
  EXPECT_EQ(seen.calls(), expected);
}

// Whatever flags a host passes, its block is zero-filled, also where the same memory
// was just written and released, and the hook sees the flags exactly as passed.
TEST(Memory, EveryFlagAHostPassesGivesZeroBytesAndReachesTheHookUnchanged) {
  MemoryBalance balance;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> expected;
  for (const std::uint32_t size : {4000u, 6u << 20}) {
    for (unsigned bit = 0; bit < 16; ++bit) {
      for (const bool global : {false, true}) {
        const auto flags = static_cast<std::uint16_t>(kBlockFlags | (1u << bit));
        auto* used = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, size));
        ASSERT_NE(used, nullptr);
        std::memset(used, 0xA5, size);
        QVMM_FREE(used);

        std::uint8_t* block = nullptr;
        {
          const AllocationLog log;
          block = static_cast<std::uint8_t*>(global ? QVMM_GLOBALALLOC(flags, size) : QVMM_ALLOCFLAGS(flags, size));
          seen.push_back(log.calls().at(0));
        }
        expected.emplace_back(flags, size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::count(block, block + size, std::uint8_t{0}), static_cast<std::ptrdiff_t>(size))
            << "flags " << flags << ", size " << size << (global ? ", global" : "");
        global ? QVMM_GLOBALFREE(block) : QVMM_FREE(block);
      }
    }
  }
  EXPECT_EQ(seen, expected);
}

#if defined(__linux__)
// Resident memory of the process, from /proc/self/statm.
std::uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * 4096ull : 0;
}

// Released large blocks may be kept for reuse, but never more than 1 GiB of them:
// six blocks of 300 to 310 MiB (1.8 GB in all; four would pass the bound) written
// and released leave at most that much behind.
TEST(Memory, KeptBlocksStayWithinTheirBound) {
  if (QV_TSAN) GTEST_SKIP() << "the thread sanitizer's shadow of the written bytes counts as resident";
  MemoryBalance balance;
  const std::uint64_t before = ResidentBytes();
  ASSERT_NE(before, 0u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t size = (300u << 20) + i * (2u << 20);  // no two of one mapped length
    auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, size);
    QVMM_FREE(block);
  }
  const std::uint64_t after = ResidentBytes();
  EXPECT_LE(after, before + (1024ull << 20) + (16ull << 20))
      << "resident " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
}

// A released large block is kept for the next call, but not for ever: one that is not
// asked for again within two seconds goes back to the system at the next large block.
TEST(Memory, KeptBlocksGoBackWhenNotTakenAgain) {
  if (QV_TSAN || QV_ASAN) GTEST_SKIP() << "the sanitizers keep every block on their own heap";
  MemoryBalance balance;
  const std::uint64_t before = ResidentBytes();
  ASSERT_NE(before, 0u);
  constexpr std::uint32_t kSize = 64u << 20;
  auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, kSize));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, kSize);
  QVMM_FREE(block);
  const std::uint64_t kept = ResidentBytes();
  EXPECT_GE(kept, before + kSize - (4ull << 20)) << "the released block was not kept";

  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  void* next = QVMM_ALLOCFLAGS(kBlockFlags, 6u << 20);  // another large block
  ASSERT_NE(next, nullptr);
  QVMM_FREE(next);
  const std::uint64_t after = ResidentBytes();
  EXPECT_LE(after, before + (16ull << 20))
      << "resident " << (before >> 20) << " MiB before, " << (kept >> 20) << " MiB kept, " << (after >> 20)
      << " MiB after";
}
#endif

TEST(Memory, TotalAndCountFollowEveryCall) {
  MemoryBalance balance;
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();

  void* a = QVMM_ALLOCFLAGS(kBlockFlags, 100);
  void* b = QVMM_ALLOCFLAGS(0, 28);  // any flags: still zero-filled and counted
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 2);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + 128);

  QVMM_FREE(a);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + 28);

  QVMM_ADJUSTALLOCATEDBYTES(1000);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + 1028);
  QVMM_ADJUSTALLOCATEDBYTES(static_cast<std::uint32_t>(-1000));  // mod 2^32
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + 28);
  QVMM_FREE(b);
}

TEST(Memory, ReleasingWhatIsNotALiveBlockChangesNothing) {
  MemoryBalance balance;
  void* block = QVMM_ALLOCFLAGS(kBlockFlags, 64);
  QVMM_FREE(block);
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();

  std::uint8_t foreign[16] = {};
  QVMM_FREE(block);    // released already
  QVMM_FREE(foreign);  // never a block
  QVMM_FREE(nullptr);
  QVMM_GLOBALFREE(block);
  QVMM_GLOBALFREE(foreign);
  EXPECT_EQ(QVMM_SIZE(block), 0u);
  EXPECT_EQ(QVMM_SIZE(foreign), 0u);
  EXPECT_EQ(QVMM_SIZE(nullptr), 0u);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
}

TEST(Memory, GlobalBlocksCountAsBlocksOutsideTheTotal) {
  MemoryBalance balance;
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();

  auto* g = static_cast<std::uint8_t*>(QVMM_GLOBALALLOC(kBlockFlags, 5000));
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(std::all_of(g, g + 5000, [](std::uint8_t v) { return v == 0; }));
  EXPECT_EQ(QVMM_SIZE(g), 5000u);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
  QVMM_GLOBALFREE(g);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);

  // A global block handed to the host enters the total by an adjustment and leaves
  // it through QVMM_FREE, which subtracts the size it was made with.
  void* exported = QVMM_GLOBALALLOC(kBlockFlags, 300);
  QVMM_ADJUSTALLOCATEDBYTES(300);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes + 300);
  QVMM_FREE(exported);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
}

TEST(Memory, HookSeesEveryAllocationAndCanRefuseIt) {
  MemoryBalance balance;
  {
    AllocationLog log(/*refuseAt=*/1);
    void* first = QVMM_ALLOCFLAGS(0x42, 10);
    const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
    const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();
    EXPECT_EQ(QVMM_GLOBALALLOC(0x2, 20), nullptr);  // refused: nothing changes
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
    void* third = QVMM_GLOBALALLOC(0x40, 30);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(log.sizes(), (std::vector<std::uint32_t>{10, 20, 30}));
    EXPECT_EQ(log.flags(), (std::vector<std::uint16_t>{0x42, 0x2, 0x40}));
    QVMM_FREE(first);
    QVMM_GLOBALFREE(third);
    EXPECT_EQ(log.sizes().size(), 3u) << "releases are not allocations";
  }
  // The hook is gone: allocations are no longer seen or refused.
  void* block = QVMM_ALLOCFLAGS(0x42, 1);
  EXPECT_NE(block, nullptr);
  QVMM_FREE(block);
}

TEST(Memory, HookReceivesItsUserValue) {
  struct Seen {
    void* user = nullptr;
  } seen;
  QVMM_SETALLOCHOOK(
      [](std::uint16_t, std::uint32_t, void* user) QVMM_API -> std::int32_t {
        static_cast<Seen*>(user)->user = user;
        return 0;
      },
      &seen);
  EXPECT_EQ(QVMM_ALLOCFLAGS(0x42, 8), nullptr);
  QVMM_SETALLOCHOOK(nullptr, nullptr);
  EXPECT_EQ(seen.user, &seen);
}

TEST(Memory, SafeFromSeveralThreadsAtOnce) {
  MemoryBalance balance;
  std::atomic<std::uint32_t> hookCalls{0};
  QVMM_SETALLOCHOOK(
      [](std::uint16_t, std::uint32_t, void* user) QVMM_API -> std::int32_t {
        static_cast<std::atomic<std::uint32_t>*>(user)->fetch_add(1);
        return 1;
      },
      &hookCalls);

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  struct Held {
    void* block;
    bool global;
  };
  const auto release = [](const Held& h) { h.global ? QVMM_GLOBALFREE(h.block) : QVMM_FREE(h.block); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, release] {
      std::vector<Held> held;
      for (int i = 0; i < kRounds; ++i) {
        const auto size = static_cast<std::uint32_t>(1 + (i * 7 + t) % 300);
        const bool global = i % 3 == 0;
        void* block = global ? QVMM_GLOBALALLOC(0x42, size) : QVMM_ALLOCFLAGS(0x42, size);
        if (block == nullptr || QVMM_SIZE(block) != size) {
          ADD_FAILURE() << "bad block";
          return;
        }
        held.push_back({block, global});
        if (held.size() > 16) {
          release(held.front());
          held.erase(held.begin());
        }
      }
      for (const Held& h : held) release(h);
    });
  }
  for (auto& thread : threads) thread.join();
  QVMM_SETALLOCHOOK(nullptr, nullptr);
  EXPECT_EQ(hookCalls.load(), std::uint32_t{kThreads * kRounds});
}

}  // namespace
}  // namespace qvtest
