// The streamed row copy, one body for every level (frame/simd.h): the bytes before
// the first vector-aligned byte of the destination and those after its last whole
// vector go through memcpy, the rest in vectors written with streaming stores.
#if !defined(QV_SIMD_PASS)

#include <cstring>

#include "frame/streaming.h"

// No byte permutes: the VBMI level runs the AVX-512 version.
#define QV_SIMD_WITHOUT_VBMI
#define QV_SIMD_BODY "frame/streaming_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

const LevelKernels<RowCopyFn> kStreamedRowCopyKernels = QV_SIMD_KERNELS(CopyRowStreamed);

namespace {
void CopyRowCached(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) { std::memcpy(dst, src, bytes); }
}  // namespace

RowCopyFn* RowCopyFor(bool streaming) {
  if (UseReferenceLoops() || !streaming) return &CopyRowCached;
  return PickKernel(kStreamedRowCopyKernels);
}

}  // namespace qv

#else

template <class V>
void CopyRowStreamed(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  std::size_t x = 0;
  if constexpr (V::kVector) {
    const std::size_t head = (V::kBytes - reinterpret_cast<std::uintptr_t>(dst) % V::kBytes) % V::kBytes;
    if (head + V::kBytes <= bytes) {
      std::memcpy(dst, src, head);
      for (x = head; x + V::kBytes <= bytes; x += V::kBytes) V::StoreStreaming(dst + x, V::Load(src + x));
    }
  }
  std::memcpy(dst + x, src + x, bytes - x);
}

#endif
