// The library's blocks that are not cleared, from inside: this program exports the
// library's names as the shared library does, so the memory manager recognises its
// code and hands the library's requests out uncleared, while the hook, the registry
// and the total see them as any other block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "frame/uncleared.h"
#include "memory/library_code.h"
#include "qvmemory.h"
#include "support/test_dib.h"

namespace qv {
namespace {

using Calls = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

#if defined(__linux__)
TEST(LibraryCode, TheLibrarysObjectIsRecognisedAndNoOtherIs) {
  static const char inThisProgram = 0;
  qvmm_library::CodeRange range;
  ASSERT_TRUE(qvmm_library::FindLibraryObject(&inThisProgram, &range));
  EXPECT_TRUE(range.Contains(reinterpret_cast<std::uintptr_t>(&inThisProgram)));
  // The C library's own data, and the heap, which belongs to no object.
  EXPECT_FALSE(qvmm_library::FindLibraryObject(stdout, &range));
  const auto onTheHeap = std::make_unique<int>(0);
  EXPECT_FALSE(qvmm_library::FindLibraryObject(onTheHeap.get(), &range));
}
#endif

// The blocks are registered, counted and seen by the hook with the library's usual
// flags; where the manager can reuse memory they keep what it held (the
// address-sanitizer build fills them with 0xA5 instead, the byte written here).
TEST(UnclearedBlocks, AreOrdinaryBlocksThatKeepWhatTheMemoryHeld) {
  qvtest::MemoryBalance balance;
  constexpr std::uint32_t kSize = 6u << 20;
  Calls seen;
  for (const bool global : {false, true}) {
    auto* used = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(qvtest::kBlockFlags, kSize));
    ASSERT_NE(used, nullptr);
    std::memset(used, 0xA5, kSize);
    QVMM_FREE(used);

    const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
    const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
    std::uint8_t* block = nullptr;
    {
      const qvtest::AllocationLog log;
      block = static_cast<std::uint8_t*>(global ? GlobalAllocateUncleared(kSize) : AllocateUncleared(kSize));
      const Calls calls = log.calls();
      seen.insert(seen.end(), calls.begin(), calls.end());
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(QVMM_SIZE(block), kSize);
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1);
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), global ? total : total + kSize);
#if defined(__linux__)
    EXPECT_EQ(std::count(block, block + kSize, std::uint8_t{0xA5}), std::ptrdiff_t{kSize}) << "cleared after all";
#endif
    global ? QVMM_GLOBALFREE(block) : QVMM_FREE(block);
  }
  EXPECT_EQ(seen, (Calls{{qvtest::kBlockFlags, kSize}, {qvtest::kBlockFlags, kSize}}));
}

}  // namespace
}  // namespace qv
