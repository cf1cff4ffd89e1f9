// The vector loop of the channel swap, one body for every level (frame/simd.h). A
// swap moves bytes at most two places, within their pixel: the low channel's byte
// takes the byte d = high − low places on, the high channel's byte the one d places
// back. So a vector holds a window of whole pixels (15 of 16 bytes, 30 of 32, 63 of
// 64). A 16-byte vector with a byte shuffle (AVX2's 16-byte lanes, NEON's tbl)
// exchanges the window's bytes in one shuffle; otherwise the window is shifted by d
// bytes both ways and the two channels' bytes are blended in from the shifted copies
// by the channel patterns, which select nothing past the window. Eight windows are loaded before any is stored: each store's bytes
// past its window belong to the next window, are written back as they were read,
// and then again by that window. What is left after the whole blocks is done a
// window at a time with partial loads and stores.
#if !defined(QV_SIMD_PASS)

#include <array>
#include <cstring>

#include "frame/packed_dib.h"
#include "maps/swap.h"

namespace qv {
namespace {

// The bytes of channel c (0 blue, 1 green, 2 red) in a window of `window` bytes.
using WindowPattern = std::array<std::uint8_t, 64>;
constexpr WindowPattern ChannelInWindow(std::size_t c, std::size_t window) {
  WindowPattern pattern{};
  for (std::size_t i = 0; i < window; ++i) pattern[i] = i % kPixelBytes == c ? 0xFF : 0;
  return pattern;
}

// The byte shuffle that exchanges offsets low and high in each of the five pixels of
// a 16-byte window (byte 15 stays).
using ShuffleIndex = std::array<std::uint8_t, 16>;
constexpr ShuffleIndex ExchangeIndex(std::size_t low, std::size_t high) {
  ShuffleIndex index{};
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::size_t c = i % kPixelBytes;
    const std::size_t pixel = i - c;
    index[i] = static_cast<std::uint8_t>(i == 15 ? i : c == low ? pixel + high : c == high ? pixel + low : i);
  }
  return index;
}
// By low + high − 1: the pairs (0, 1), (0, 2), (1, 2).
constexpr ShuffleIndex kExchangeIndex[3] = {ExchangeIndex(0, 1), ExchangeIndex(0, 2), ExchangeIndex(1, 2)};

}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "maps/swap_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

// At AVX2 the swap runs on 16-byte vectors: one shuffle a window beats the shifts
// across the two lanes of a 32-byte one.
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

template <class V>
inline constexpr std::size_t kWindow = V::kBytes - V::kBytes % kPixelBytes;

template <class V>
alignas(64) inline constexpr WindowPattern kChannelAt[kPixelBytes] = {
    ChannelInWindow(0, kWindow<V>), ChannelInWindow(1, kWindow<V>), ChannelInWindow(2, kWindow<V>)};

template <class V, int D>
QV_ALWAYS_INLINE typename V::Vec Exchange(typename V::Vec v, typename V::Mask lowAt, typename V::Mask highAt) {
  const auto fromAhead = V::template ShiftBytesDown<D>(v);
  const auto fromBehind = V::template ShiftBytesUp<D>(v);
  return V::Select(highAt, fromBehind, V::Select(lowAt, fromAhead, v));
}

template <class V, class ExchangeFn>
QV_ALWAYS_INLINE void SwapWindows(std::uint8_t* p, std::size_t n, ExchangeFn exchange) {
  constexpr std::size_t kWindows = 8;
  constexpr std::size_t w = kWindow<V>;
  std::size_t i = 0;
  // A block reads and writes kWindows windows and the bytes past the last.
  for (; i + kWindows * w + (V::kBytes - w) <= n; i += kWindows * w) {
    typename V::Vec v[kWindows];
    for (std::size_t k = 0; k < kWindows; ++k) v[k] = V::Load(p + i + w * k);
    for (std::size_t k = 0; k < kWindows; ++k) V::Store(p + i + w * k, exchange(v[k]));
  }
  for (; i < n; i += w) {
    const std::size_t count = n - i < w ? n - i : w;
    V::StorePartial(p + i, count, exchange(V::LoadPartial(p + i, count)));
  }
}

template <class V>
void SwapBytes(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  using Vec = typename V::Vec;
  std::uint8_t* const p = pixels.data();
  const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
  if constexpr (!V::kVector) {
    for (std::size_t i = 0; i < n; i += kPixelBytes) {
      const std::uint8_t keep = p[i + low];
      p[i + low] = p[i + high];
      p[i + high] = keep;
    }
  } else if constexpr (V::kByteShuffle && V::kBytes == 16) {
    const Vec index = V::Load(kExchangeIndex[low + high - 1].data());
    SwapWindows<V>(p, n, [&](Vec v) { return V::Shuffle8(v, index); });
  } else {
    const auto lowAt = V::MaskFromBytes(kChannelAt<V>[low].data());
    const auto highAt = V::MaskFromBytes(kChannelAt<V>[high].data());
    if (high - low == 1) {
      SwapWindows<V>(p, n, [&](Vec v) { return Exchange<V, 1>(v, lowAt, highAt); });
    } else {
      SwapWindows<V>(p, n, [&](Vec v) { return Exchange<V, 2>(v, lowAt, highAt); });
    }
  }
}

#endif
