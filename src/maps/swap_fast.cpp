// The vector loops of the channel swap. A swap moves bytes at most two places, within
// their pixel: the low channel's byte takes the byte d = high − low places on, the
// high channel's byte the one d places back. So a run is taken 48 bytes (16 pixels,
// three 16-byte vectors) at a time; each vector is shifted by d bytes both ways,
// drawing on its neighbours, and the two channels' bytes are blended in from the
// shifted copies by the period-3 channel patterns. The bytes a shift draws from
// beyond the 48 never land in a selected place, since a pixel does not straddle the
// step; they are taken as 0. The last, shorter step is done on a copy in a buffer.
//   AVX2 (and AVX-512 without VBMI): palignr does each shift in one instruction.
//   AVX-512 VBMI: no shifts; vpermb exchanges the bytes of 21 pixels at once.
//   baseline: the shifts from SSE2's whole-register byte shifts.
#include <array>
#include <cstring>

#include "frame/channel_mask.h"

// GCC 12's AVX-512 header seeds some intrinsics with a deliberately undefined value
// and then warns about it where they are inlined; the warning says nothing about
// this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "frame/packed_dib.h"
#include "maps/swap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QV_HAS_X86_LEVELS
#include <immintrin.h>
#endif

namespace qv {
namespace {

constexpr std::size_t kStep = 48;

// The pattern of the channel at each byte offset (0 blue, 1 green, 2 red), fixed at
// compile time so that a row does not rebuild it.
constexpr ChannelPattern kChannelAt[kPixelBytes] = {ChannelBytePattern(4), ChannelBytePattern(2),
                                                     ChannelBytePattern(1)};

// Runs step(p) on every whole step and on a buffer copy of the rest.
template <class Step>
QV_ALWAYS_INLINE void InSteps(std::span<std::uint8_t> pixels, Step&& step) {
  const std::size_t n = pixels.size();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) step(pixels.data() + i);
  if (i == n) return;
  alignas(16) std::uint8_t rest[kStep] = {};
  std::memcpy(rest, pixels.data() + i, n - i);
  step(rest);
  std::memcpy(pixels.data() + i, rest, n - i);
}

#if defined(__SSE2__)

template <int D>
void SwapSse2(std::span<std::uint8_t> pixels, const __m128i (&lowAt)[3], const __m128i (&highAt)[3]) {
  InSteps(pixels, [&](std::uint8_t* p) {
    __m128i v[3];
    for (int k = 0; k < 3; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 3; ++k) {
      const __m128i before = k > 0 ? v[k - 1] : zero;
      const __m128i after = k < 2 ? v[k + 1] : zero;
      const __m128i fromAhead = _mm_or_si128(_mm_srli_si128(v[k], D), _mm_slli_si128(after, 16 - D));
      const __m128i fromBehind = _mm_or_si128(_mm_slli_si128(v[k], D), _mm_srli_si128(before, 16 - D));
      __m128i out = _mm_or_si128(_mm_and_si128(lowAt[k], fromAhead), _mm_andnot_si128(lowAt[k], v[k]));
      out = _mm_or_si128(_mm_and_si128(highAt[k], fromBehind), _mm_andnot_si128(highAt[k], out));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k), out);
    }
  });
}

void SwapBaseline(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  const ChannelPattern& lowPattern = kChannelAt[low];
  const ChannelPattern& highPattern = kChannelAt[high];
  __m128i lowAt[3];
  __m128i highAt[3];
  for (int k = 0; k < 3; ++k) {
    lowAt[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowPattern.data() + 16 * k));
    highAt[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(highPattern.data() + 16 * k));
  }
  if (high - low == 1) {
    SwapSse2<1>(pixels, lowAt, highAt);
  } else {
    SwapSse2<2>(pixels, lowAt, highAt);
  }
}

#else

void SwapBaseline(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  for (std::size_t i = 0; i + kPixelBytes <= pixels.size(); i += kPixelBytes) {
    const std::uint8_t keep = pixels[i + low];
    pixels[i + low] = pixels[i + high];
    pixels[i + high] = keep;
  }
}

#endif

#if QV_HAS_X86_LEVELS

template <int D>
QV_TARGET_AVX2 QV_ALWAYS_INLINE void SwapStepAvx2(std::uint8_t* p, const __m128i (&lowAt)[3],
                                                  const __m128i (&highAt)[3]) {
  __m128i v[3];
  for (int k = 0; k < 3; ++k) v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 3; ++k) {
    const __m128i before = k > 0 ? v[k - 1] : zero;
    const __m128i after = k < 2 ? v[k + 1] : zero;
    const __m128i fromAhead = _mm_alignr_epi8(after, v[k], D);
    const __m128i fromBehind = _mm_alignr_epi8(v[k], before, 16 - D);
    const __m128i out = _mm_blendv_epi8(_mm_blendv_epi8(v[k], fromAhead, lowAt[k]), fromBehind, highAt[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k), out);
  }
}

template <int D>
QV_TARGET_AVX2 void SwapAvx2By(std::span<std::uint8_t> pixels, const __m128i (&lowAt)[3], const __m128i (&highAt)[3]) {
  const std::size_t n = pixels.size();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) SwapStepAvx2<D>(pixels.data() + i, lowAt, highAt);
  if (i == n) return;
  alignas(16) std::uint8_t rest[kStep] = {};
  std::memcpy(rest, pixels.data() + i, n - i);
  SwapStepAvx2<D>(rest, lowAt, highAt);
  std::memcpy(pixels.data() + i, rest, n - i);
}

QV_TARGET_AVX2 void SwapAvx2(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  const ChannelPattern& lowPattern = kChannelAt[low];
  const ChannelPattern& highPattern = kChannelAt[high];
  __m128i lowAt[3];
  __m128i highAt[3];
  for (int k = 0; k < 3; ++k) {
    lowAt[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowPattern.data() + 16 * k));
    highAt[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(highPattern.data() + 16 * k));
  }
  if (high - low == 1) {
    SwapAvx2By<1>(pixels, lowAt, highAt);
  } else {
    SwapAvx2By<2>(pixels, lowAt, highAt);
  }
}

// 21 pixels (63 bytes) a window, exchanged within one 64-byte vector by vpermb. Eight
// windows are loaded before any is stored; each store's last byte, which belongs to
// the next window, is written back as it was read and then again by that window.
// (Masked stores would save that, but they are slow on some processors.) What is
// left of a run after the whole blocks is done a window at a time under masks.
constexpr std::size_t kWindow = 63;

// The vpermb index that exchanges offsets low and high in each of the 21 pixels of a
// window (byte 63 stays).
constexpr std::array<std::uint8_t, 64> ExchangeIndex(std::size_t low, std::size_t high) {
  std::array<std::uint8_t, 64> index{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t c = i % kPixelBytes;
    const std::size_t pixel = i - c;
    index[i] = static_cast<std::uint8_t>(i == kWindow ? i : c == low ? pixel + high : c == high ? pixel + low : i);
  }
  return index;
}
// By low + high − 1: the pairs (0, 1), (0, 2), (1, 2).
alignas(64) constexpr std::array<std::uint8_t, 64> kExchangeIndex[3] = {ExchangeIndex(0, 1), ExchangeIndex(0, 2),
                                                                        ExchangeIndex(1, 2)};

QV_TARGET_AVX512_VBMI void SwapVbmi(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high) {
  constexpr std::size_t kWindows = 8;
  const __m512i exchange = _mm512_load_si512(kExchangeIndex[low + high - 1].data());
  std::uint8_t* const p = pixels.data();
  const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
  std::size_t i = 0;
  // A block reads and writes kWindows × 63 + 1 bytes.
  for (; i + kWindows * kWindow + 1 <= n; i += kWindows * kWindow) {
    __m512i v[kWindows];
    for (std::size_t w = 0; w < kWindows; ++w) v[w] = _mm512_loadu_si512(p + i + kWindow * w);
    for (std::size_t w = 0; w < kWindows; ++w) {
      _mm512_storeu_si512(p + i + kWindow * w, _mm512_permutexvar_epi8(exchange, v[w]));
    }
  }
  for (; i < n; i += kWindow) {
    const std::size_t count = n - i < kWindow ? n - i : kWindow;
    const __mmask64 live = (__mmask64{1} << count) - 1;
    _mm512_mask_storeu_epi8(p + i, live, _mm512_permutexvar_epi8(exchange, _mm512_maskz_loadu_epi8(live, p + i)));
  }
}

#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<SwapBytesFn> kSwapBytesKernels{SwapBaseline, SwapAvx2, nullptr, SwapVbmi};
#else
const LevelKernels<SwapBytesFn> kSwapBytesKernels{SwapBaseline};
#endif

}  // namespace qv
