// When a kernel writes its result with streaming stores (simd.h's StoreStreaming).
//
// A streaming store skips reading the destination's cache lines before writing them
// and leaves them out of the caches: for a result far larger than the caches that
// saves a third of the memory traffic of a copy. A smaller result is better kept in
// the caches, where the next call finds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/dispatch.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qv {

// A result of at least this many bytes is streamed: a quarter of a typical server
// processor's last-level cache, and several times any one core's share of it.
inline constexpr std::uint64_t kStreamedResultBytes = std::uint64_t{8} << 20;

inline bool StreamsResult(std::uint64_t bytes) { return bytes >= kStreamedResultBytes; }

// Streaming stores are ordered after other stores only by a fence. The pool fences
// every band a thread finishes; a walk that streamed on the calling thread alone
// calls this before its result is handed out.
inline void EndStreamedStores() {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_sfence();
#endif
}

// Streamed copies write whole lines of this many bytes: the bytes of a row before
// its first line boundary and after its last share their lines with the rows beside
// it, which another thread may be writing, and are written with ordinary stores.
inline constexpr std::size_t kStreamedLineBytes = 64;

// The bytes of a row from `to` up to its first line boundary (at most n).
inline std::size_t BytesToLine(const std::uint8_t* to, std::size_t n) {
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(to) % kStreamedLineBytes;
  return misalignment == 0 ? 0 : (kStreamedLineBytes - misalignment < n ? kStreamedLineBytes - misalignment : n);
}

// Copies `bytes` bytes of one row of a result.
using RowCopyFn = void(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);

// The copy for the rows of a result: with streaming stores where `streaming` (as
// StreamsResultInto decides) and the level is a vector one, else memcpy.
RowCopyFn* RowCopyFor(bool streaming);

// The streamed copy at each level, for the tests: the same bytes as memcpy.
extern const LevelKernels<RowCopyFn> kStreamedRowCopyKernels;

// Whether the memory at [bytes, bytes + size) already has pages behind it, so that
// writing it costs no page faults: asked of the system for a few pages spread over
// it (Linux); true where the system cannot be asked.
bool HasPagesBehind(const void* bytes, std::uint64_t size);

// Whether a result of `size` bytes at `bytes` is written with streaming stores: a
// large result into memory that has its pages. The system clears a fresh page as it
// is first written, through the caches; streaming stores would then push those
// cleared lines out to memory and write them again, where ordinary stores find them
// in the caches (measured: a fresh 576 MB block a tenth slower streamed, a reused
// one twice as fast).
inline bool StreamsResultInto(const void* bytes, std::uint64_t size) {
  return StreamsResult(size) && HasPagesBehind(bytes, size);
}

}  // namespace qv
