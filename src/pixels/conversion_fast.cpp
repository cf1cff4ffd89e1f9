// The vector loops of the pixel-buffer conversions, one body for every level
// (frame/simd.h).
//
// RGB ↔ BGR, either direction, works on bytes: byte q of an output row is byte
// q + 2, q or q − 2 of the input row as q is the first, second or third byte of its
// pixel. A vector of output bytes at o takes them from two loads, at o − 2 and
// o + 2, each 16-byte lane of which holds every byte its lane of output needs but at
// most two; one shuffle of each, chosen by o mod 3, and an Or give the vector. As
// the vectors need not start at a pixel, they start where the destination is
// aligned, and a large result is written with streaming stores.
//
// The other loops work on pixel quads: each 16-byte lane of a vector holds four pixels,
// loaded and stored with the layer's LoadPixelQuads / StorePixelQuads where they are
// 3-byte pixels, and rearranged within the lane by one byte shuffle (Shuffle8):
//   4 → 3 (RGBA, BGRA in): one shuffle for the colours, one for the alpha image.
//   3 → 4 (RGBA, BGRA out): the colours and the alpha image's bytes shuffled, joined.
//   1 → 3 (grey in): four grey bytes a lane, each spread to three.
//   3 → 1 (grey out): the weighted sum in 32-bit lanes by multiply-adds of 16-bit
//   pairs, its byte 2 the grey.
// A step runs only while everything it reads and writes lies inside the row's
// pixels. Where pixels are left after the last step, one more step ends as far
// along the row as that allows, over pixels already done (each pixel's bytes depend
// on its own bytes alone, so they are written again unchanged); the few pixels after
// it go through the reference loop. So no loop touches a byte outside the pixels of
// its rows. A level without a byte shuffle
// (SSE2) runs the reference loops, but for the plain copy of BGR.
#if !defined(QV_SIMD_PASS)

#include <array>
#include <cstring>

#include "pixels/pixels.h"

// No byte permutes in these loops: the VBMI level runs the AVX-512 version.
#define QV_SIMD_WITHOUT_VBMI
#define QV_SIMD_BODY "pixels/conversion_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

const LevelKernels<RowToDibFn> kRowToDibKernels = QV_SIMD_KERNELS(RowToDib);
const LevelKernels<RowFromDibFn> kRowFromDibKernels = QV_SIMD_KERNELS(RowFromDib);

}  // namespace qv

#else

using LaneBytes = std::array<std::uint8_t, 16>;
inline constexpr std::uint8_t kNone = 0x80;  // a shuffle index that gives 0

inline constexpr LaneBytes kRgbaToBgr = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, kNone, kNone, kNone, kNone};
inline constexpr LaneBytes kBgraToBgr = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, kNone, kNone, kNone, kNone};
inline constexpr LaneBytes kAlphaToGrey = {3, 3, 3, 7, 7, 7, 11, 11, 11, 15, 15, 15, kNone, kNone, kNone, kNone};
inline constexpr LaneBytes kBgrToRgba = {2, 1, 0, kNone, 5, 4, 3, kNone, 8, 7, 6, kNone, 11, 10, 9, kNone};
inline constexpr LaneBytes kBgrToBgra = {0, 1, 2, kNone, 3, 4, 5, kNone, 6, 7, 8, kNone, 9, 10, 11, kNone};
inline constexpr LaneBytes kGreyToAlpha = {kNone, kNone, kNone, 0, kNone, kNone, kNone, 3,
                                           kNone, kNone, kNone, 6, kNone, kNone, kNone, 9};
inline constexpr LaneBytes kSpreadGrey = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, kNone, kNone, kNone, kNone};
// Grey out: blue and green as 16-bit pairs, red alone, green moved up 16 bits, and
// byte 2 of each 32-bit sum gathered to the lane's first four bytes.
inline constexpr LaneBytes kBlueGreenPairs = {0, kNone, 1, kNone, 3, kNone, 4, kNone,
                                              6, kNone, 7, kNone, 9, kNone, 10, kNone};
inline constexpr LaneBytes kRedAlone = {2, kNone, kNone, kNone, 5, kNone, kNone, kNone,
                                        8, kNone, kNone, kNone, 11, kNone, kNone, kNone};
inline constexpr LaneBytes kGreenUp = {kNone, kNone, 1, kNone, kNone, kNone, 4, kNone,
                                       kNone, kNone, 7, kNone, kNone, kNone, 10, kNone};
inline constexpr LaneBytes kThirdBytes = {2, 6, 10, 14, kNone, kNone, kNone, kNone,
                                          kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
// 38,470 does not fit a signed 16-bit weight: green takes 38,470 − 65,536 in the
// multiply-add and 65,536 through kGreenUp.
inline constexpr std::int32_t kBlueGreenWeights =
    static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(kGreyGreen - 65536)) << 16) |
                              kGreyBlue);

// Output byte q of an RGB ↔ BGR row, from the input row.
inline std::uint8_t SwappedByte(const std::uint8_t* src, std::size_t q) { return src[q + 2 - 2 * (q % 3)]; }

// The shuffle indices of RGB ↔ BGR for a vector of `N` output bytes at an o with
// o mod 3 = phase: from the load at o − 2 (`fromLow`) or at o + 2, kNone where
// the other load gives the byte. Byte i of a lane is the lane's byte o + 16k + i of
// the row, whose source byte lies d = +2, 0 or −2 away; the low load holds it at
// i + d + 2 when i + d ≤ 13, the high load at i + d − 2 otherwise.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> SwapIndex(std::size_t phase, bool fromLow) {
  std::array<std::uint8_t, N> index{};
  for (std::size_t j = 0; j < N; ++j) {
    const int i = static_cast<int>(j % 16);
    const int d = 2 - 2 * static_cast<int>((phase + j) % 3);
    const bool low = i + d <= 13;
    index[j] = low == fromLow ? static_cast<std::uint8_t>(fromLow ? i + d + 2 : i + d - 2) : kNone;
  }
  return index;
}

template <std::size_t N>
inline constexpr std::array<std::array<std::uint8_t, N>, 6> kSwapIndices = {
    SwapIndex<N>(0, true), SwapIndex<N>(0, false), SwapIndex<N>(1, true),
    SwapIndex<N>(1, false), SwapIndex<N>(2, true), SwapIndex<N>(2, false)};

// The first pixel of one more step after the steps stopped at `x`: the last step
// that fits a row of `width` pixels (its reads and writes reach `reach` bytes of
// `bytes`-byte pixels from its first pixel), or `width` when none fits or it would
// do no pixel not yet done.
inline std::size_t LastStepAt(std::size_t x, std::size_t width, std::size_t reach, std::size_t bytes,
                              std::size_t step) {
  if (x >= width || bytes * width < reach) return width;
  const std::size_t at = (bytes * width - reach) / bytes;
  return at + step > x ? at : width;
}

// RGB ↔ BGR over the `bytes` bytes of a row; reads and writes only those bytes. The
// first two and the last two bytes are swapped one by one (a vector's loads reach 2
// bytes either side of it); between them the vectors run from byte 2, and one more
// ends at the last vector's place, over bytes already written. Streamed, the loop's
// vectors start where the destination is aligned, after the bytes before that from
// one vector at 2, and end with the bytes after the last whole vector one by one:
// an ordinary store into a line that is also streamed to costs more than the
// streaming saves.
template <class V, bool kStreaming>
void SwapOuterBytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes) {
  if (bytes < V::kBytes + 4) {
    for (std::size_t q = 0; q < bytes; ++q) dst[q] = SwappedByte(src, q);
    return;
  }
  const auto& indices = kSwapIndices<V::kBytes>;
  const auto vectorAt = [&](std::size_t at, typename V::Vec low, typename V::Vec high) {
    return V::Or(V::Shuffle8(V::Load(src + at - 2), low), V::Shuffle8(V::Load(src + at + 2), high));
  };
  // The vector at any `at`, its shuffles loaded for its own phase.
  const auto swappedAt = [&](std::size_t at) {
    const std::size_t phase = at % 3;
    return vectorAt(at, V::Load(indices[2 * phase].data()), V::Load(indices[2 * phase + 1].data()));
  };
  for (const std::size_t q : {std::size_t{0}, std::size_t{1}, bytes - 2, bytes - 1}) dst[q] = SwappedByte(src, q);
  const std::size_t last = bytes - 2 - V::kBytes;  // where the last vector starts
  std::size_t o = 2;
  if constexpr (kStreaming) {
    o += (V::kBytes - reinterpret_cast<std::uintptr_t>(dst + 2) % V::kBytes) % V::kBytes;
    V::StorePartial(dst + 2, o - 2, swappedAt(2));
  }
  typename V::Vec low[3], high[3];  // vector s of the loop is at phase (o + s × kBytes) mod 3
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t phase = (o + s * V::kBytes) % 3;
    low[s] = V::Load(indices[2 * phase].data());
    high[s] = V::Load(indices[2 * phase + 1].data());
  }
  const auto step = [&](std::size_t at, std::size_t s) {
    if constexpr (kStreaming) {
      V::StoreStreaming(dst + at, vectorAt(at, low[s], high[s]));
    } else {
      V::Store(dst + at, vectorAt(at, low[s], high[s]));
    }
  };
  for (; o + 2 * V::kBytes <= last; o += 3 * V::kBytes) {
    step(o, 0);
    step(o + V::kBytes, 1);
    step(o + 2 * V::kBytes, 2);
  }
  for (std::size_t s = 0; o <= last; o += V::kBytes, ++s) step(o, s);
  if constexpr (kStreaming) {
    for (; o < bytes - 2; ++o) dst[o] = SwappedByte(src, o);
  } else if (o < bytes - 2) {
    V::Store(dst + last, swappedAt(last));
  }
}

template <class V>
void SwapOuterBytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes, bool streaming) {
  if (streaming) {
    SwapOuterBytes<V, true>(src, dst, bytes);
  } else {
    SwapOuterBytes<V, false>(src, dst, bytes);
  }
}

template <class V>
void RowToDib(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst, std::uint8_t* alpha,
              std::size_t width, bool streaming) {
  if (layout == PixelLayout::kBgr) {
    std::memcpy(dst, src, 3 * width);
    return;
  }
  std::size_t x = 0;
  if constexpr (V::kByteShuffle) {
    constexpr std::size_t kLanes = V::kBytes / 16;
    constexpr std::size_t kStep = 4 * kLanes;  // pixels a step
    if (layout == PixelLayout::kRgb) {
      SwapOuterBytes<V>(src, dst, 3 * width, streaming);
      return;
    }
    if (layout == PixelLayout::kRgba || layout == PixelLayout::kBgra) {
      const auto index = V::LaneIndex(layout == PixelLayout::kRgba ? kRgbaToBgr : kBgraToBgr);
      const auto alphaIndex = V::LaneIndex(kAlphaToGrey);
      const auto step = [&](std::size_t at) {
        const auto v = V::Load(src + 4 * at);
        V::StorePixelQuads(dst + 3 * at, V::Shuffle8(v, index));
        if (alpha != nullptr) V::StorePixelQuads(alpha + 3 * at, V::Shuffle8(v, alphaIndex));
      };
      for (; x + kStep <= width; x += kStep) step(x);
      if (const std::size_t last = LastStepAt(x, width, 4 * kStep, 4, kStep); last < width) {
        step(last);
        x = last + kStep;
      }
    } else {
      const auto index = V::LaneIndex(kSpreadGrey);
      alignas(64) std::uint8_t lanes[V::kBytes] = {};
      const auto step = [&](std::size_t at) {
        for (std::size_t k = 0; k < kLanes; ++k) std::memcpy(lanes + 16 * k, src + at + 4 * k, 4);
        V::StorePixelQuads(dst + 3 * at, V::Shuffle8(V::Load(lanes), index));
      };
      for (; x + kStep <= width; x += kStep) step(x);
      if (const std::size_t last = LastStepAt(x, width, kStep, 1, kStep); last < width) {
        step(last);
        x = last + kStep;
      }
    }
  }
  if (x < width) {
    const std::size_t bytes = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    RowToDibReference(layout, src + bytes * x, dst + 3 * x, alpha != nullptr ? alpha + 3 * x : nullptr, width - x);
  }
}

template <class V>
void RowFromDib(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha, std::uint8_t* dst,
                std::size_t width, bool streaming) {
  if (layout == PixelLayout::kBgr) {
    std::memcpy(dst, bgr, 3 * width);
    return;
  }
  std::size_t x = 0;
  if constexpr (V::kByteShuffle) {
    constexpr std::size_t kLanes = V::kBytes / 16;
    constexpr std::size_t kStep = 4 * kLanes;
    if (layout == PixelLayout::kRgb) {
      SwapOuterBytes<V>(bgr, dst, 3 * width, streaming);
      return;
    }
    if (layout == PixelLayout::kRgba || layout == PixelLayout::kBgra) {
      const auto index = V::LaneIndex(layout == PixelLayout::kRgba ? kBgrToRgba : kBgrToBgra);
      const auto alphaIndex = V::LaneIndex(kGreyToAlpha);
      const auto opaque = V::Set32(static_cast<std::int32_t>(0xFF000000u));
      // A step stores 4 x kStep bytes: the quads' reach of at least 3 x kStep bytes keeps
      // its pixels inside the row.
      static_assert(V::kPixelQuadReach >= 3 * kStep);
      const auto step = [&](std::size_t at) {
        const auto v = V::LoadPixelQuads(bgr + 3 * at);
        const auto a = alpha != nullptr ? V::Shuffle8(V::LoadPixelQuads(alpha + 3 * at), alphaIndex) : opaque;
        V::Store(dst + 4 * at, V::Or(V::Shuffle8(v, index), a));
      };
      for (; 3 * x + V::kPixelQuadReach <= 3 * width; x += kStep) step(x);
      if (const std::size_t last = LastStepAt(x, width, V::kPixelQuadReach, 3, kStep); last < width) {
        step(last);
        x = last + kStep;
      }
    } else {
      const auto pairs = V::LaneIndex(kBlueGreenPairs);
      const auto redAlone = V::LaneIndex(kRedAlone);
      const auto greenUp = V::LaneIndex(kGreenUp);
      const auto third = V::LaneIndex(kThirdBytes);
      const auto blueGreen = V::Set32(kBlueGreenWeights);
      const auto red = V::Set32(static_cast<std::int32_t>(kGreyRed));
      const auto half = V::Set32(32768);
      alignas(64) std::uint8_t lanes[V::kBytes];
      const auto step = [&](std::size_t at) {
        const auto v = V::LoadPixelQuads(bgr + 3 * at);
        auto sum = V::Add32(V::MulAddPairs(V::Shuffle8(v, pairs), blueGreen), V::MulAddPairs(V::Shuffle8(v, redAlone), red));
        sum = V::Add32(V::Add32(sum, V::Shuffle8(v, greenUp)), half);
        V::Store(lanes, V::Shuffle8(sum, third));
        for (std::size_t k = 0; k < kLanes; ++k) std::memcpy(dst + at + 4 * k, lanes + 16 * k, 4);
      };
      for (; 3 * x + V::kPixelQuadReach <= 3 * width; x += kStep) step(x);
      if (const std::size_t last = LastStepAt(x, width, V::kPixelQuadReach, 3, kStep); last < width) {
        step(last);
        x = last + kStep;
      }
    }
  }
  if (x < width) {
    const std::size_t bytes = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    RowFromDibReference(layout, bgr + 3 * x, alpha != nullptr ? alpha + 3 * x : nullptr, dst + bytes * x, width - x);
  }
}

#endif
