// The vector loop of the channel swap, one body for every level (frame/simd.h). A
// swap moves bytes at most two places, within their pixel: the low channel's byte
// takes the byte d = high − low places on, the high channel's byte the one d places
// back. So a vector holds a window of whole pixels (15 of 16 bytes, 30 of 32, 63 of
// 64); the window is shifted by d bytes both ways and the two channels' bytes are
// blended in from the shifted copies by the channel patterns, which select nothing
// past the window. Eight windows are loaded before any is stored: each store's bytes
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

}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "maps/swap_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

const LevelKernels<SwapBytesFn> kSwapBytesKernels = QV_SIMD_KERNELS(SwapBytes);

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

template <class V, int D>
QV_ALWAYS_INLINE void SwapBy(std::uint8_t* p, std::size_t n, typename V::Mask lowAt, typename V::Mask highAt) {
  constexpr std::size_t kWindows = 8;
  constexpr std::size_t w = kWindow<V>;
  std::size_t i = 0;
  // A block reads and writes kWindows windows and the bytes past the last.
  for (; i + kWindows * w + (V::kBytes - w) <= n; i += kWindows * w) {
    typename V::Vec v[kWindows];
    for (std::size_t k = 0; k < kWindows; ++k) v[k] = V::Load(p + i + w * k);
    for (std::size_t k = 0; k < kWindows; ++k) V::Store(p + i + w * k, Exchange<V, D>(v[k], lowAt, highAt));
  }
  for (; i < n; i += w) {
    const std::size_t count = n - i < w ? n - i : w;
    V::StorePartial(p + i, count, Exchange<V, D>(V::LoadPartial(p + i, count), lowAt, highAt));
  }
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
    const auto lowAt = V::MaskFromBytes(kChannelAt<V>[low].data());
    const auto highAt = V::MaskFromBytes(kChannelAt<V>[high].data());
    const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
    if (high - low == 1) {
      SwapBy<V, 1>(pixels.data(), n, lowAt, highAt);
    } else {
      SwapBy<V, 2>(pixels.data(), n, lowAt, highAt);
    }
  }
}

#endif
