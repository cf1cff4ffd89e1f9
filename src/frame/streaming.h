// When a kernel writes its result with streaming stores (simd.h's StoreStreaming).
//
// A streaming store skips reading the destination's cache lines before writing them
// and leaves them out of the caches: for a result far larger than the caches that
// saves a third of the memory traffic of a copy. A smaller result is better kept in
// the caches, where the next call finds it.
#pragma once

#include <cstdint>

namespace qv {

// A result of at least this many bytes is streamed: a quarter of a typical server
// processor's last-level cache, and several times any one core's share of it.
inline constexpr std::uint64_t kStreamedResultBytes = std::uint64_t{8} << 20;

inline bool StreamsResult(std::uint64_t bytes) { return bytes >= kStreamedResultBytes; }

}  // namespace qv
