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
//
// The image library may ask for a block that is not cleared, for a block it writes
// completely before anyone else can read it (library_code.h): the request is one
// flag bit, honoured only for calls from the library's own code and taken away
// before the hook sees the flags. Everything else about the block is as for any
// other call: the hook's call, the registry, the total, the count.
#include "qvmemory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "library_code.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>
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
void LockCacheForFork() noexcept;
void UnlockCacheAfterFork() noexcept;

// A fork while another thread holds the registry's lock, or the lock of the kept
// mappings, would leave it held in the child, whose first allocation (or release of
// a large block) would then wait for ever: the fork waits for both locks instead, in
// the order the manager takes them (the registry's first), so the child's registry
// and cache are whole and unlocked.
void LockForFork() {
  TheManager().lock.lock();
  LockCacheForFork();
}
void UnlockAfterFork() {
  UnlockCacheAfterFork();
  TheManager().lock.unlock();
}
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

// Whether a new block must read as zero, or will be written completely by the
// library's code before anyone else reads it.
enum class Fill { kZero, kWrittenByCaller };

// Where a block's bytes come from. Blocks under 4 MiB come from the C heap. A larger
// block is a mapping of its own, on Linux, placed on a 2 MiB boundary and rounded up
// to whole 2 MiB pages, so huge pages can back all of it, not only its interior (a
// 16 MB block faults in as 8 pages, not 4,100).
//
// Released mappings are kept for reuse in a small cache (MappingCache): a fresh
// mapping costs a fault and the system's clearing of every page the caller touches
// (on this kind of machine 0.25–1 ms per 2 MiB page, more than a memset of the same
// bytes), and the heap would give either that or a recycled region cleared with a
// memset, depending on what was released before. A block from the cache is cleared
// where it was written: the pages still resident from its last use are set to zero,
// the others were never touched and read as zero. So a block the caller fills
// completely costs one memset, and one the library leaves untouched (the padded copy
// of a banded filter walk, the imaging kernel's load block) costs nothing, whichever
// block it was before. A block the library asked for uncleared is not cleared at
// all: it costs nothing from the cache, and a fresh mapping only its faults.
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
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedFrom = 2 * kHugePage;

// The system's page size, the unit mincore reports in: 4 KiB on x86-64, 4, 16 or
// 64 KiB on AArch64 Linux, as the kernel was built. 0 when the system does not say.
std::size_t SmallPage() noexcept {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{0};
  }();
  return page;
}

// A block whose mapping (with the huge page mapped beyond it for alignment) would
// not fit the address width stays on the heap, which refuses it.
bool IsMapped(uint32_t size) noexcept {
  return size >= kMappedFrom && std::uint64_t{size} + 2 * kHugePage <= std::numeric_limits<std::size_t>::max();
}

std::size_t MappedLength(uint32_t size) noexcept { return (std::size_t{size} + kHugePage - 1) / kHugePage * kHugePage; }

void* MapFresh(std::size_t length) noexcept {
  // Map one huge page more than needed and give back the ends that lie off the
  // 2 MiB grid.
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// Sets to zero every byte of a used mapping that may be other than zero: the
// resident pages. A page that is not resident was never written, or was dropped, and
// reads as zero, unless it went to swap: with swap configured the whole mapping is
// cleared.
void ClearUsed(void* block, std::size_t length) noexcept {
  auto* bytes = static_cast<unsigned char*>(block);
  const std::size_t page = SmallPage();
  struct sysinfo info {};
  if (page == 0 || kHugePage % page != 0 || sysinfo(&info) != 0 || info.totalswap != 0) {
    std::memset(bytes, 0, length);
    return;
  }
  constexpr std::size_t kPagesPerStep = 4096;
  unsigned char resident[kPagesPerStep];
  for (std::size_t at = 0; at < length; at += kPagesPerStep * page) {
    const std::size_t step = std::min(length - at, kPagesPerStep * page);
    const std::size_t pages = step / page;
    if (mincore(bytes + at, step, resident) != 0) {
      std::memset(bytes + at, 0, step);
      continue;
    }
    // Runs of resident pages, each cleared with one memset.
    for (std::size_t p = 0; p < pages;) {
      if ((resident[p] & 1) == 0) {
        ++p;
        continue;
      }
      std::size_t q = p + 1;
      while (q < pages && (resident[q] & 1) != 0) ++q;
      std::memset(bytes + at + p * page, 0, (q - p) * page);
      p = q;
    }
  }
}

// Released mappings kept for reuse: at most kCacheEntries of them and CacheBound()
// bytes in all, 1 GiB or a sixteenth of the machine's memory where that is less
// (256 MiB in a 32-bit process), so that a call on a large image (an enlargement of
// 48 megapixels makes a 576 MB result) finds the mapping its last call released. A
// block is served from a kept mapping of exactly its mapped length, the most
// recently kept first; a mapping that would pass either bound is made room for by
// giving back the longest-kept ones, and one larger than the whole bound is given
// back at once. A mapping not taken again within kKeptFor of being kept goes back
// to the system at the next call that keeps or takes one, so a process that has
// stopped working on large images holds no more than the bound, and that only until
// its next large block. Kept mappings are outside the running total: they are no
// blocks.
class MappingCache {
 public:
  static constexpr std::size_t kCacheEntries = 8;
  static constexpr std::chrono::steady_clock::duration kKeptFor = std::chrono::seconds(2);

  // A kept mapping of `length` bytes, or null.
  void* Take(std::size_t length) noexcept {
    Evicted evicted;
    void* block = nullptr;
    {
      std::lock_guard guard(lock_);
      EvictStale(evicted);
      Entry* best = nullptr;
      for (Entry& e : entries_) {
        if (e.block != nullptr && e.length == length && (best == nullptr || e.stamp > best->stamp)) best = &e;
      }
      if (best != nullptr) {
        block = best->block;
        bytes_ -= best->length;
        *best = Entry{};
      }
    }
    evicted.GiveBack();
    return block;
  }

  // Held across a fork (see LockForFork).
  void LockForFork() noexcept { lock_.lock(); }
  void UnlockAfterFork() noexcept { lock_.unlock(); }

  // Keeps the mapping, or gives it back when it is larger than the whole cache.
  void Keep(void* block, std::size_t length) noexcept {
    const std::size_t bound = CacheBound();
    Evicted evicted;
    if (length > bound) evicted.Add(block, length);
    {
      std::lock_guard guard(lock_);
      EvictStale(evicted);
      while (length <= bound) {
        Entry* free = nullptr;
        Entry* oldest = nullptr;
        for (Entry& e : entries_) {
          if (e.block == nullptr) {
            free = &e;
          } else if (oldest == nullptr || e.stamp < oldest->stamp) {
            oldest = &e;
          }
        }
        if (free != nullptr && bytes_ + length <= bound) {
          *free = Entry{block, length, ++clock_, std::chrono::steady_clock::now()};
          bytes_ += length;
          break;
        }
        if (oldest == nullptr) {
          // Not reached (a mapping within the bound fits an empty cache); kept so
          // the loop ends whatever the entries hold.
          evicted.Add(block, length);
          break;
        }
        evicted.Add(oldest->block, oldest->length);
        bytes_ -= oldest->length;
        *oldest = Entry{};
      }
    }
    evicted.GiveBack();
  }

 private:
  struct Entry {
    void* block = nullptr;
    std::size_t length = 0;
    std::uint64_t stamp = 0;
    std::chrono::steady_clock::time_point keptAt{};
  };
  // Mappings to give back, collected under the lock and unmapped outside it.
  struct Evicted {
    Entry entries[kCacheEntries + 1];
    std::size_t count = 0;
    void Add(void* block, std::size_t length) noexcept { entries[count++] = Entry{block, length, 0, {}}; }
    void GiveBack() noexcept {
      for (std::size_t i = 0; i < count; ++i) munmap(entries[i].block, entries[i].length);
    }
  };

  static std::size_t CacheBound() noexcept {
    static const std::size_t bound = [] {
      std::uint64_t most = sizeof(void*) >= 8 ? std::uint64_t{1} << 30 : std::uint64_t{256} << 20;
      const long pages = sysconf(_SC_PHYS_PAGES);
      const long page = sysconf(_SC_PAGESIZE);
      if (pages > 0 && page > 0) {
        most = std::min(most, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 16);
      }
      return static_cast<std::size_t>(most);
    }();
    return bound;
  }

  // Under the lock: moves every mapping kept for longer than kKeptFor to `evicted`.
  void EvictStale(Evicted& evicted) noexcept {
    if (bytes_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (Entry& e : entries_) {
      if (e.block != nullptr && now - e.keptAt > kKeptFor) {
        evicted.Add(e.block, e.length);
        bytes_ -= e.length;
        e = Entry{};
      }
    }
  }

  std::mutex lock_;
  Entry entries_[kCacheEntries];
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

MappingCache& TheCache() {
  // Leaked like the manager, for the same reason.
  static MappingCache& cache = *new MappingCache;
  return cache;
}

void* MapBlock(uint32_t size, Fill fill) noexcept {
  const std::size_t length = MappedLength(size);
  if (void* kept = TheCache().Take(length)) {
    if (fill == Fill::kZero) ClearUsed(kept, length);
    return kept;
  }
  return MapFresh(length);
}

void UnmapBlock(void* block, uint32_t size) noexcept { TheCache().Keep(block, MappedLength(size)); }

void LockCacheForFork() noexcept { TheCache().LockForFork(); }
void UnlockCacheAfterFork() noexcept { TheCache().UnlockAfterFork(); }
#else
bool IsMapped(uint32_t) noexcept { return false; }
void* MapBlock(uint32_t, Fill) noexcept { return nullptr; }
void UnmapBlock(void*, uint32_t) noexcept {}
#if !defined(_WIN32)
void LockCacheForFork() noexcept {}
void UnlockCacheAfterFork() noexcept {}
#endif
#endif

// A zero-filled block, or one whose bytes the caller writes; a block of size 0 is
// still a distinct live block.
void* ObtainBytes(uint32_t size, Fill fill) noexcept {
  if (IsMapped(size)) return MapBlock(size, fill);
  const std::size_t bytes = size == 0 ? 1 : size;
  if (fill == Fill::kZero) return std::calloc(bytes, 1);
  void* block = std::malloc(bytes);
#if defined(QVMM_HEAP_ONLY)
  // The address-sanitizer build fills it with a byte that is not zero, so that a
  // byte the library fails to write shows in the tests' comparisons instead of
  // reading as the zero a fresh allocation happens to hold.
  constexpr unsigned char kUnwrittenByte = 0xA5;
  if (block != nullptr) std::memset(block, kUnwrittenByte, bytes);
#endif
  return block;
}

// The objects of the image library whose calls may ask for uncleared blocks: each
// found once (library_code.h) and kept, so a call from one costs a look at a few
// ranges. Entries are only ever added (an object found is pinned, its range stays its
// own), without a lock: a slot is claimed, its range written and then published by
// its end; two threads that find one object at once may both add it.
class LibraryCode {
 public:
  bool Contains(const void* address) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const Slot& slot : slots_) {
      const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
      if (end != 0 && slot.begin.load(std::memory_order_relaxed) <= at && at < end) return true;
    }
    qvmm_library::CodeRange range;
    if (!qvmm_library::FindLibraryObject(address, &range)) return false;
    const std::size_t claimed = claimed_.fetch_add(1, std::memory_order_relaxed);
    if (claimed < kSlots) {
      slots_[claimed].begin.store(range.begin, std::memory_order_relaxed);
      slots_[claimed].end.store(range.end, std::memory_order_release);
    }
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 4;
  struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
  };
  Slot slots_[kSlots];
  std::atomic<std::size_t> claimed_{0};
};

LibraryCode& TheLibraryCode() {
  // Leaked like the manager, for the same reason.
  static LibraryCode& code = *new LibraryCode;
  return code;
}

void ReturnBytes(void* block, uint32_t size) noexcept {
  if (IsMapped(size)) {
    UnmapBlock(block, size);
  } else {
    std::free(block);
  }
}

// `caller` is the return address of the exported entry point: the code that called it.
void* Allocate(uint16_t flags, uint32_t size, Account account, const void* caller) noexcept {
  Fill fill = Fill::kZero;
  if ((flags & qvmm_library::kUnclearedFlag) != 0 && TheLibraryCode().Contains(caller)) {
    flags = static_cast<uint16_t>(flags & ~qvmm_library::kUnclearedFlag);
    fill = Fill::kWrittenByCaller;
  }
  Manager& m = TheManager();
  QVMM_ALLOCHOOK hook;
  void* hookUser;
  {
    std::lock_guard guard(m.lock);
    hook = m.hook;
    hookUser = m.hookUser;
  }
  if (hook != nullptr && hook(flags, size, hookUser) == 0) return nullptr;

  void* block = ObtainBytes(size, fill);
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

// The return address of the function it is used in.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define QVMM_CALLER() _ReturnAddress()
#else
#define QVMM_CALLER() __builtin_return_address(0)
#endif

extern "C" {

QVMM_EXPORT void* QVMM_API QVMM_ALLOCFLAGS(uint16_t flags, uint32_t size) QVMM_NOEXCEPT {
  return Allocate(flags, size, Account::kInTotal, QVMM_CALLER());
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
  return Allocate(flags, size, Account::kOutsideTotal, QVMM_CALLER());
}

QVMM_EXPORT void QVMM_API QVMM_GLOBALFREE(void* block) QVMM_NOEXCEPT { Release(block, Account::kOutsideTotal); }

}  // extern "C"
