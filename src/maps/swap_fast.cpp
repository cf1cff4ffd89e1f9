// The vector loop of the channel swap, one body for every level (frame/simd.h). A
// swap moves bytes at most two places, within their pixel: the low channel's byte
// takes the byte d = high − low places on, the high channel's byte the one d places
// back. So a run is taken three vectors at a time (a whole number of pixels: 16,
// 32 or 64 of them); each vector is shifted by d bytes both ways, drawing on its
// neighbours, and the two channels' bytes are blended in from the shifted copies by
// the period-3 channel patterns. The bytes a shift draws from beyond the step never
// land in a selected place, since a pixel does not straddle the step; they are taken
// as 0. The last, shorter step is done on a copy in a buffer.
#if !defined(QV_SIMD_PASS)

#include <array>
#include <cstring>

#include "frame/channel_mask.h"
#include "frame/packed_dib.h"
#include "maps/swap.h"

namespace qv {
namespace {

// The pattern of the channel at each byte offset (0 blue, 1 green, 2 red), fixed at
// compile time so that a row does not rebuild it.
constexpr ChannelPattern kChannelAt[kPixelBytes] = {ChannelBytePattern(4), ChannelBytePattern(2),
                                                     ChannelBytePattern(1)};

}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "maps/swap_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

// At AVX2 the swap runs on 16-byte vectors: palignr shifts within a lane in one
// instruction, where a 32-byte shift across the two lanes takes two.
#if QV_HAS_X86_LEVELS
const LevelKernels<SwapBytesFn> kSwapBytesKernels{.baseline = level_sse2::SwapBytes<simd::Sse2>,
                                                  .avx2 = level_avx2::SwapBytes<simd::Avx2Lane>,
                                                  .avx512 = level_avx512::SwapBytes<simd::Avx512>,
                                                  .avx512Vbmi = level_vbmi::SwapBytes<simd::Vbmi>};
#else
const LevelKernels<SwapBytesFn> kSwapBytesKernels = QV_SIMD_KERNELS(SwapBytes);
#endif

}  // namespace qv

#else

template <class V, int D>
QV_ALWAYS_INLINE void SwapStep(std::uint8_t* p, const typename V::Mask (&lowAt)[3],
                               const typename V::Mask (&highAt)[3]) {
  typename V::Vec v[3];
  for (std::size_t k = 0; k < 3; ++k) v[k] = V::Load(p + V::kBytes * k);
  const auto zero = V::Zero();
  for (std::size_t k = 0; k < 3; ++k) {
    const auto before = k > 0 ? v[k - 1] : zero;
    const auto after = k < 2 ? v[k + 1] : zero;
    const auto fromAhead = V::template ShiftBytesDownFrom<D>(v[k], after);
    const auto fromBehind = V::template ShiftBytesUpFrom<D>(before, v[k]);
    V::Store(p + V::kBytes * k, V::Select(highAt[k], fromBehind, V::Select(lowAt[k], fromAhead, v[k])));
  }
}

template <class V, int D>
QV_ALWAYS_INLINE void SwapBy(std::span<std::uint8_t> pixels, const typename V::Mask (&lowAt)[3],
                             const typename V::Mask (&highAt)[3]) {
  constexpr std::size_t kStep = 3 * V::kBytes;
  const std::size_t n = pixels.size();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) SwapStep<V, D>(pixels.data() + i, lowAt, highAt);
  if (i == n) return;
  alignas(64) std::uint8_t rest[kStep] = {};
  std::memcpy(rest, pixels.data() + i, n - i);
  SwapStep<V, D>(rest, lowAt, highAt);
  std::memcpy(pixels.data() + i, rest, n - i);
}

template <class V>
void SwapBytes(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  if constexpr (!V::kVector) {
    for (std::size_t i = 0; i + kPixelBytes <= pixels.size(); i += kPixelBytes) {
      const std::uint8_t keep = pixels[i + low];
      pixels[i + low] = pixels[i + high];
      pixels[i + high] = keep;
    }
  } else {
    typename V::Mask lowAt[3];
    typename V::Mask highAt[3];
    for (std::size_t k = 0; k < 3; ++k) {
      lowAt[k] = V::MaskFromBytes(kChannelAt[low].data() + V::kBytes * k);
      highAt[k] = V::MaskFromBytes(kChannelAt[high].data() + V::kBytes * k);
    }
    if (high - low == 1) {
      SwapBy<V, 1>(pixels, lowAt, highAt);
    } else {
      SwapBy<V, 2>(pixels, lowAt, highAt);
    }
  }
}

#endif
