// The manager's registry grows through the C++ heap. When that fails, the
// allocation is refused like any other (NULL), nothing leaks and no exception leaves
// the C interface. This executable replaces the global operator new so a test can
// make the heap fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "qvmemory.h"

namespace {
std::atomic<bool> g_heapFails{false};
}  // namespace

void* operator new(std::size_t size) {
  if (g_heapFails.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// These are the replacements of operator new above, so free() is their match; GCC
// cannot see that once it has inlined them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

TEST(RegistryFull, AllocationIsRefusedAndNothingLeaks) {
  static_assert(noexcept(QVMM_ALLOCFLAGS(0, 0))&& noexcept(QVMM_GLOBALALLOC(0, 0))&& noexcept(
      QVMM_FREE(nullptr)));
  void* warm = QVMM_ALLOCFLAGS(0x42, 1);  // the manager exists before the heap fails
  ASSERT_NE(warm, nullptr);
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();

  for (const bool global : {false, true}) {
    g_heapFails = true;
    void* block = global ? QVMM_GLOBALALLOC(0x42, 4096) : QVMM_ALLOCFLAGS(0x42, 4096);
    g_heapFails = false;
    EXPECT_EQ(block, nullptr) << "global " << global;
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
  }
  // The manager works normally once the heap does.
  void* block = QVMM_ALLOCFLAGS(0x42, 4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(QVMM_SIZE(block), 4096u);
  QVMM_FREE(block);
  QVMM_FREE(warm);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks - 1);
}

}  // namespace
