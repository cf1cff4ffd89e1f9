#include "frame/streaming.h"

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qv {

bool HasPagesBehind(const void* bytes, std::uint64_t size) {
#if defined(__linux__)
  if (size == 0) return true;
  static const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return true;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  const auto pageMask = ~(static_cast<std::uintptr_t>(page) - 1);
  // Pages spread evenly from the first byte to the last.
  constexpr std::uint64_t kSamples = 16;
  for (std::uint64_t k = 0; k <= kSamples; ++k) {
    const std::uintptr_t at = (start + static_cast<std::uintptr_t>((size - 1) * k / kSamples)) & pageMask;
    unsigned char resident = 0;
    // A range the system will not describe is taken as backed: the ordinary case.
    if (mincore(reinterpret_cast<void*>(at), static_cast<std::size_t>(page), &resident) != 0) return true;
    if ((resident & 1) == 0) return false;
  }
  return true;
#else
  (void)bytes;
  (void)size;
  return true;
#endif
}

}  // namespace qv
