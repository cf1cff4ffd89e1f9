// The vector loops of the pixel-buffer conversions: one body, compiled for every
// instruction-set level through the QV_TARGET_* marks (and for whatever vector unit
// another processor has), on 16-byte vectors of the compiler's vector extension.
//
// Every step is a byte shuffle of one or two 16-byte loads: a run of 3-byte pixels is
// taken four pixels (12 bytes) at a time from a 16-byte load, and its 16-byte store
// lets its last 4 bytes be overwritten by the next step; a step runs only while both
// its load and its store lie inside the row's pixel bytes, and the pixels left after
// the last step go through the reference loop. So no loop reads or writes a byte
// outside the pixels of its rows, and the bytes written are the reference's.
//   3 → 3 (RGB ↔ BGR): one shuffle a step.
//   4 → 3 (RGBA, BGRA in): one shuffle for the colours, one for the alpha plane.
//   1 → 3 (grey in): sixteen grey bytes, three shuffles, 48 bytes out.
//   3 → 4 (RGBA, BGRA out): the colours and the alpha row shuffled together.
//   3 → 1 (grey out): sixteen pixels' channels gathered by shuffles, the weighted sum
//   in 32-bit lanes.
#include <cstring>

#include "pixels/pixels.h"

namespace qv {
namespace {

typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::uint32_t Words16 __attribute__((vector_size(64)));

QV_ALWAYS_INLINE Bytes16 Load(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QV_ALWAYS_INLINE void Store(std::uint8_t* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }

// Pixels 0 … 3 of a 16-byte load with the bytes 0 and 2 of each exchanged.
QV_ALWAYS_INLINE Bytes16 SwapOuterBytes(Bytes16 v) {
  return __builtin_shufflevector(v, v, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
}

QV_ALWAYS_INLINE std::size_t SwapRun(const std::uint8_t* src, std::uint8_t* dst, std::size_t width) {
  std::size_t x = 0;
  const std::size_t bytes = 3 * width;
  for (; 3 * x + 16 <= bytes; x += 4) Store(dst + 3 * x, SwapOuterBytes(Load(src + 3 * x)));
  return x;
}

QV_ALWAYS_INLINE void RowToDibBody(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst,
                                   std::uint8_t* alpha, std::size_t width) {
  std::size_t x = 0;
  switch (layout) {
    case PixelLayout::kBgr:
      std::memcpy(dst, src, 3 * width);
      return;
    case PixelLayout::kRgb:
      x = SwapRun(src, dst, width);
      break;
    case PixelLayout::kRgba:
    case PixelLayout::kBgra: {
      const bool rgba = layout == PixelLayout::kRgba;
      // Four pixels a step: 16 bytes in, 12 out (a 16-byte store reaching 4 bytes on).
      for (; x + 4 <= width && 3 * x + 16 <= 3 * width; x += 4) {
        const Bytes16 v = Load(src + 4 * x);
        const Bytes16 colours = rgba ? __builtin_shufflevector(v, v, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 0, 0, 0, 0)
                                     : __builtin_shufflevector(v, v, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
        Store(dst + 3 * x, colours);
        if (alpha != nullptr)
          Store(alpha + 3 * x, __builtin_shufflevector(v, v, 3, 3, 3, 7, 7, 7, 11, 11, 11, 15, 15, 15, 0, 0, 0, 0));
      }
      break;
    }
    case PixelLayout::kGrey:
      for (; x + 16 <= width; x += 16) {
        const Bytes16 v = Load(src + x);
        Store(dst + 3 * x, __builtin_shufflevector(v, v, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5));
        Store(dst + 3 * x + 16, __builtin_shufflevector(v, v, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10));
        Store(dst + 3 * x + 32, __builtin_shufflevector(v, v, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15));
      }
      break;
  }
  if (x < width) {
    const std::size_t step = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    RowToDibReference(layout, src + step * x, dst + 3 * x, alpha != nullptr ? alpha + 3 * x : nullptr, width - x);
  }
}

// One channel (byte offset C of each pixel) of sixteen pixels held in three loads.
template <int C>
QV_ALWAYS_INLINE Bytes16 Channel(Bytes16 a, Bytes16 b, Bytes16 c) {
  // Bytes C, C + 3, … of a and b (the first 32 bytes) give pixels 0 … 10 or 0 … 9,
  // the rest come from c.
  const Bytes16 firstTwo = __builtin_shufflevector(a, b, C, C + 3, C + 6, C + 9, C + 12, C + 15, C + 18, C + 21,
                                                   C + 24, C + 27, C + 30 < 32 ? C + 30 : 0, 0, 0, 0, 0, 0);
  if constexpr (C == 0) {
    return __builtin_shufflevector(firstTwo, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29);
  } else if constexpr (C == 1) {
    return __builtin_shufflevector(firstTwo, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30);
  } else {
    return __builtin_shufflevector(firstTwo, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31);
  }
}

QV_ALWAYS_INLINE void RowFromDibBody(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                                     std::uint8_t* dst, std::size_t width) {
  std::size_t x = 0;
  switch (layout) {
    case PixelLayout::kBgr:
      std::memcpy(dst, bgr, 3 * width);
      return;
    case PixelLayout::kRgb:
      x = SwapRun(bgr, dst, width);
      break;
    case PixelLayout::kRgba:
    case PixelLayout::kBgra: {
      const bool rgba = layout == PixelLayout::kRgba;
      const Bytes16 opaque = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
      // Four pixels a step: 12 bytes of colour (from a 16-byte load) and 16 out.
      for (; x + 4 <= width && 3 * x + 16 <= 3 * width; x += 4) {
        const Bytes16 v = Load(bgr + 3 * x);
        const Bytes16 a = alpha != nullptr ? Load(alpha + 3 * x) : opaque;
        Store(dst + 4 * x, rgba ? __builtin_shufflevector(v, a, 2, 1, 0, 16, 5, 4, 3, 19, 8, 7, 6, 22, 11, 10, 9, 25)
                                : __builtin_shufflevector(v, a, 0, 1, 2, 16, 3, 4, 5, 19, 6, 7, 8, 22, 9, 10, 11, 25));
      }
      break;
    }
    case PixelLayout::kGrey:
      for (; x + 16 <= width; x += 16) {
        const Bytes16 a = Load(bgr + 3 * x);
        const Bytes16 b = Load(bgr + 3 * x + 16);
        const Bytes16 c = Load(bgr + 3 * x + 32);
        const Words16 blue = __builtin_convertvector(Channel<0>(a, b, c), Words16);
        const Words16 green = __builtin_convertvector(Channel<1>(a, b, c), Words16);
        const Words16 red = __builtin_convertvector(Channel<2>(a, b, c), Words16);
        const Words16 sum = (red * kGreyRed + green * kGreyGreen + blue * kGreyBlue + 32768u) >> 16;
        Store(dst + x, __builtin_convertvector(sum, Bytes16));
      }
      break;
  }
  if (x < width) {
    const std::size_t step = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
    RowFromDibReference(layout, bgr + 3 * x, alpha != nullptr ? alpha + 3 * x : nullptr, dst + step * x, width - x);
  }
}

// x86's baseline (SSE2) has no byte shuffle: the compiler builds each one from many
// instructions, slower than the reference loop, so there the baseline keeps only the
// plain copy and leaves the rest to the reference.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__SSSE3__)
constexpr bool kBaselineShuffles = false;
#else
constexpr bool kBaselineShuffles = true;
#endif

void RowToDibBaseline(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst, std::uint8_t* alpha,
                      std::size_t width) {
  if (kBaselineShuffles || layout == PixelLayout::kBgr) {
    RowToDibBody(layout, src, dst, alpha, width);
  } else {
    RowToDibReference(layout, src, dst, alpha, width);
  }
}
void RowFromDibBaseline(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha, std::uint8_t* dst,
                        std::size_t width) {
  if (kBaselineShuffles || layout == PixelLayout::kBgr) {
    RowFromDibBody(layout, bgr, alpha, dst, width);
  } else {
    RowFromDibReference(layout, bgr, alpha, dst, width);
  }
}

#if QV_HAS_X86_LEVELS
QV_TARGET_AVX2 void RowToDibAvx2(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst,
                                 std::uint8_t* alpha, std::size_t width) {
  RowToDibBody(layout, src, dst, alpha, width);
}
QV_TARGET_AVX2 void RowFromDibAvx2(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                                   std::uint8_t* dst, std::size_t width) {
  RowFromDibBody(layout, bgr, alpha, dst, width);
}
QV_TARGET_AVX512 void RowToDibAvx512(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst,
                                     std::uint8_t* alpha, std::size_t width) {
  RowToDibBody(layout, src, dst, alpha, width);
}
QV_TARGET_AVX512 void RowFromDibAvx512(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                                       std::uint8_t* dst, std::size_t width) {
  RowFromDibBody(layout, bgr, alpha, dst, width);
}
#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<RowToDibFn> kRowToDibKernels = {&RowToDibBaseline, &RowToDibAvx2, &RowToDibAvx512, nullptr};
const LevelKernels<RowFromDibFn> kRowFromDibKernels = {&RowFromDibBaseline, &RowFromDibAvx2, &RowFromDibAvx512,
                                                       nullptr};
#else
const LevelKernels<RowToDibFn> kRowToDibKernels = {&RowToDibBaseline, nullptr, nullptr, nullptr};
const LevelKernels<RowFromDibFn> kRowFromDibKernels = {&RowFromDibBaseline, nullptr, nullptr, nullptr};
#endif

}  // namespace qv
