// The memory manager: zero-filled blocks of any 32-bit size, a registry of the live
// ones, a running total of allocated bytes and an allocation hook.
//
// Every block is registered with the size it was made with, so releasing something
// that is not a live block (a foreign pointer, a block released already) is a no-op,
// and the total always moves by exactly the block's own size. One lock guards the
// registry, the total and the hook; the hook itself is called outside it, so a hook
// that blocks or calls the manager's read-only functions cannot deadlock it.
//
// The manager is made on first use and never destroyed: hosts release blocks from
// the destructors of their own static objects, which may run after every static
// object of this library is gone. No entry point lets an exception out; a registry
// that cannot grow refuses the allocation like the hook would.
#include "qvmemory.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

struct Manager {
  std::mutex lock;
  std::unordered_map<const void*, uint32_t> live;  // block -> size it was made with
  uint32_t total = 0;                              // mod 2^32, as the interface says
  QVMM_ALLOCHOOK hook = nullptr;
  void* hookUser = nullptr;
};

Manager& TheManager();

#if !defined(_WIN32)
// A fork while another thread holds the registry's lock would leave it held in the
// child, whose first allocation would then wait for ever: the fork waits for the
// lock instead, so the child's registry is whole and unlocked.
void LockForFork() { TheManager().lock.lock(); }
void UnlockAfterFork() { TheManager().lock.unlock(); }
#endif

Manager& TheManager() {
  // Deliberately leaked: it must outlive every static object of every host.
  static Manager& manager = []() -> Manager& {
    Manager& made = *new Manager;
#if !defined(_WIN32)
    pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
#endif
    return made;
  }();
  return manager;
}

enum class Account { kInTotal, kOutsideTotal };

// A large block is fresh zero pages that fault in on first touch: with 4 KiB pages a
// 67 MB image costs about 16,000 faults (some 30 ms) before a byte is written. Huge
// pages, where the system gives them on request, cut that about fivefold; the block's
// bytes, size and registry entry are the same either way, and a refused request
// changes nothing.
void PreferHugePages([[maybe_unused]] void* block, [[maybe_unused]] uint32_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (first < end) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#endif
}

void* Allocate(uint16_t flags, uint32_t size, Account account) noexcept {
  Manager& m = TheManager();
  QVMM_ALLOCHOOK hook;
  void* hookUser;
  {
    std::lock_guard guard(m.lock);
    hook = m.hook;
    hookUser = m.hookUser;
  }
  if (hook != nullptr && hook(flags, size, hookUser) == 0) return nullptr;

  // A block of size 0 is still a distinct live block.
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) return nullptr;
  PreferHugePages(block, size);

  std::lock_guard guard(m.lock);
  try {
    m.live.emplace(block, size);
  } catch (...) {  // the registry could not grow: the block is not handed out
    std::free(block);
    return nullptr;
  }
  if (account == Account::kInTotal) m.total += size;
  return block;
}

void Release(void* block, Account account) noexcept {
  if (block == nullptr) return;
  Manager& m = TheManager();
  {
    std::lock_guard guard(m.lock);
    auto it = m.live.find(block);
    if (it == m.live.end()) return;
    if (account == Account::kInTotal) m.total -= it->second;
    m.live.erase(it);
  }
  std::free(block);
}

}  // namespace

extern "C" {

QVMM_EXPORT void* QVMM_API QVMM_ALLOCFLAGS(uint16_t flags, uint32_t size) QVMM_NOEXCEPT {
  return Allocate(flags, size, Account::kInTotal);
}

QVMM_EXPORT void QVMM_API QVMM_FREE(void* block) QVMM_NOEXCEPT { Release(block, Account::kInTotal); }

QVMM_EXPORT void QVMM_API QVMM_ADJUSTALLOCATEDBYTES(uint32_t bytes) QVMM_NOEXCEPT {
  Manager& m = TheManager();
  std::lock_guard guard(m.lock);
  m.total += bytes;
}

QVMM_EXPORT uint32_t QVMM_API QVMM_GETALLOCATEDBYTES(void) QVMM_NOEXCEPT {
  Manager& m = TheManager();
  std::lock_guard guard(m.lock);
  return m.total;
}

QVMM_EXPORT uint32_t QVMM_API QVMM_GETBLOCKCOUNT(void) QVMM_NOEXCEPT {
  Manager& m = TheManager();
  std::lock_guard guard(m.lock);
  return static_cast<uint32_t>(m.live.size());
}

QVMM_EXPORT uint32_t QVMM_API QVMM_SIZE(const void* block) QVMM_NOEXCEPT {
  if (block == nullptr) return 0;
  Manager& m = TheManager();
  std::lock_guard guard(m.lock);
  auto it = m.live.find(block);
  return it == m.live.end() ? 0 : it->second;
}

QVMM_EXPORT void QVMM_API QVMM_SETALLOCHOOK(QVMM_ALLOCHOOK hook, void* user) QVMM_NOEXCEPT {
  Manager& m = TheManager();
  std::lock_guard guard(m.lock);
  m.hook = hook;
  m.hookUser = hook == nullptr ? nullptr : user;
}

QVMM_EXPORT void* QVMM_API QVMM_GLOBALALLOC(uint16_t flags, uint32_t size) QVMM_NOEXCEPT {
  return Allocate(flags, size, Account::kOutsideTotal);
}

QVMM_EXPORT void QVMM_API QVMM_GLOBALFREE(void* block) QVMM_NOEXCEPT { Release(block, Account::kOutsideTotal); }

}  // extern "C"
