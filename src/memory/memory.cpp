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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

struct Manager {
  std::mutex lock;
  std::unordered_map<const void*, uint32_t> live;  // block -> size it was made with
  uint32_t total = 0;                              // mod 2^32, as the interface says
  QVMM_ALLOCHOOK hook = nullptr;
  void* hookUser = nullptr;
};

Manager& TheManager() {
  // Deliberately leaked: it must outlive every static object of every host.
  static Manager& manager = *new Manager;
  return manager;
}

enum class Account { kInTotal, kOutsideTotal };

// Where a block's bytes come from. Small blocks come from the C heap. A large block
// is a mapping of its own, on Linux: the heap would hand back a recycled region and
// clear it with one serial memset on the calling thread (0.3–1 ms per 16 MB), or
// fresh pages that fault in, depending on what was released before; a fresh mapping
// is always the second, and pages nobody touches (a work block the library fills in
// parts, or not at all) are never cleared or backed. A mapping is zero by
// construction. From 4 MiB on it is placed on a 2 MiB boundary and rounded up to
// whole 2 MiB pages, so huge pages can back all of it, not only its interior: a
// 16 MB block then faults in as 9 pages, not 4,100.
//
// Which source a block came from follows from its size alone, so the registry keeps
// the size and nothing else. Under the address sanitizer every block stays on the
// heap, where the sanitizer guards its ends.
#if defined(__SANITIZE_ADDRESS__)
#define QVMM_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVMM_HEAP_ONLY 1
#endif
#endif

#if defined(__linux__) && !defined(QVMM_HEAP_ONLY)
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = 2 * kHugePage;

bool IsMapped(uint32_t size) noexcept { return size >= kMappedFrom; }

std::size_t MappedLength(uint32_t size) noexcept {
  const std::size_t unit = size >= kHugeFrom ? kHugePage : std::size_t{4096};
  return (std::size_t{size} + unit - 1) / unit * unit;
}

void* MapBlock(uint32_t size) noexcept {
  const std::size_t length = MappedLength(size);
  if (size < kHugeFrom) {
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  // Map one huge page more than needed and give back the ends that lie off the
  // 2 MiB grid.
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = start + length + kHugePage - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  // A refused request changes nothing but the page size.
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void UnmapBlock(void* block, uint32_t size) noexcept { munmap(block, MappedLength(size)); }
#else
bool IsMapped(uint32_t) noexcept { return false; }
void* MapBlock(uint32_t) noexcept { return nullptr; }
void UnmapBlock(void*, uint32_t) noexcept {}
#endif

// A zero-filled block; a block of size 0 is still a distinct live block.
void* ObtainBytes(uint32_t size) noexcept {
  if (IsMapped(size)) return MapBlock(size);
  return std::calloc(size == 0 ? 1 : size, 1);
}

void ReturnBytes(void* block, uint32_t size) noexcept {
  if (IsMapped(size)) {
    UnmapBlock(block, size);
  } else {
    std::free(block);
  }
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

  void* block = ObtainBytes(size);
  if (block == nullptr) return nullptr;

  std::lock_guard guard(m.lock);
  try {
    m.live.emplace(block, size);
  } catch (...) {  // the registry could not grow: the block is not handed out
    ReturnBytes(block, size);
    return nullptr;
  }
  if (account == Account::kInTotal) m.total += size;
  return block;
}

void Release(void* block, Account account) noexcept {
  if (block == nullptr) return;
  Manager& m = TheManager();
  uint32_t size;
  {
    std::lock_guard guard(m.lock);
    auto it = m.live.find(block);
    if (it == m.live.end()) return;
    size = it->second;
    if (account == Account::kInTotal) m.total -= size;
    m.live.erase(it);
  }
  ReturnBytes(block, size);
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
