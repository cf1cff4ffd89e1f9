#include "frame/uncleared.h"

#include <cstring>

#include "memory/library_code.h"
#include "qvimage.h"
#include "qvmemory.h"

namespace qv {
namespace {

constexpr std::uint16_t kFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;

// Whether the manager will recognise this object as the library's, decided once.
// When it would not, the flag bit is never set: the manager would pass it on to the
// hook, which must see the same flags as for every other block of the library. The
// object asked about is the one holding the library's mark; naming the mark here
// also links it into a program built from the internal library, which can then
// export it.
bool Recognised() noexcept {
  static const bool recognised = [] {
    qvmm_library::CodeRange range;
    return qvmm_library::FindLibraryObject(reinterpret_cast<const void*>(&QVIP_CROP), &range);
  }();
  return recognised;
}

std::uint16_t Flags() noexcept {
  return Recognised() ? static_cast<std::uint16_t>(kFlags | qvmm_library::kUnclearedFlag) : kFlags;
}

}  // namespace

void* AllocateUncleared(std::uint32_t size) noexcept { return QVMM_ALLOCFLAGS(Flags(), size); }

void* GlobalAllocateUncleared(std::uint32_t size) noexcept { return QVMM_GLOBALALLOC(Flags(), size); }

void ClearRowEnds(std::uint8_t* first, std::size_t stride, std::size_t written, std::uint32_t rows) noexcept {
  if (written >= stride) return;
  for (std::uint32_t r = 0; r < rows; ++r) std::memset(first + std::size_t{r} * stride + written, 0, stride - written);
}

}  // namespace qv
