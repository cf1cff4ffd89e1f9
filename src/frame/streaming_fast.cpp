// The streamed row copy, one body for every level (frame/simd.h): the whole lines of
// the destination row (kStreamedLineBytes) are written with streaming stores, the
// bytes before the first and after the last go through memcpy.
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
    x = BytesToLine(dst, bytes);
    std::memcpy(dst, src, x);
    for (; x + kStreamedLineBytes <= bytes; x += kStreamedLineBytes) {
      for (std::size_t v = 0; v < kStreamedLineBytes; v += V::kBytes) {
        V::StoreStreaming(dst + x + v, V::Load(src + x + v));
      }
    }
  }
  std::memcpy(dst + x, src + x, bytes - x);
}

#endif
