// Host pixel buffers and packed DIBs: the copy of a top-down buffer of 8-bit samples
// (RGB, BGR, grey, RGBA, BGRA) into a new 24-bit bottom-up PackedDib, and back.
//
// The row loops of both directions come in two forms: the reference loops in
// conversion.cpp, which define the bytes, and the fast loops of conversion_fast.cpp,
// one body compiled per instruction-set level and tested against the reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/dispatch.h"

namespace qv {

// The values of the interface's QVIP_PIXELS_* constants.
enum class PixelLayout : std::uint16_t { kRgb = 1, kBgr = 2, kGrey = 3, kRgba = 4, kBgra = 5 };

// Bytes of one pixel of a layout; 0 for a value that names no layout.
constexpr std::size_t PixelLayoutBytes(std::uint16_t layout) {
  switch (layout) {
    case 1: case 2: return 3;
    case 3: return 1;
    case 4: case 5: return 4;
    default: return 0;
  }
}

constexpr bool PixelLayoutHasAlpha(PixelLayout layout) {
  return layout == PixelLayout::kRgba || layout == PixelLayout::kBgra;
}

// The grey of a pixel written to a grey buffer: BT.601 weights in 16-bit fixed point,
// rounded. The weights add up to 65536, so a grey pixel (v, v, v) gives v back and a
// grey buffer survives the trip into a DIB and out unchanged.
inline constexpr std::uint32_t kGreyRed = 19595;
inline constexpr std::uint32_t kGreyGreen = 38470;
inline constexpr std::uint32_t kGreyBlue = 7471;
static_assert(kGreyRed + kGreyGreen + kGreyBlue == 65536);

constexpr std::uint8_t GreyOfPixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  return static_cast<std::uint8_t>((kGreyRed * red + kGreyGreen * green + kGreyBlue * blue + 32768u) >> 16);
}

// One row into a DIB: `width` pixels of `layout` at src become 3 × width bytes of
// blue, green, red at dst; alpha, when not null and the layout has alpha, receives
// each pixel's alpha three times (a grey 24-bit row). Fill bytes are not written.
// `streaming`: the result is large (frame/streaming.h), and a loop that can may write
// it with streaming stores; the bytes are the same either way.
using RowToDibFn = void(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst,
                        std::uint8_t* alpha, std::size_t width, bool streaming);
// One row out of a DIB: 3 × width bytes of blue, green, red at bgr become `width`
// pixels of `layout` at dst. An alpha layout takes byte 0 of each pixel of the alpha
// row, or 255 where alpha is null.
using RowFromDibFn = void(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                          std::uint8_t* dst, std::size_t width, bool streaming);

void RowToDibReference(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst,
                       std::uint8_t* alpha, std::size_t width, bool streaming = false);
void RowFromDibReference(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                         std::uint8_t* dst, std::size_t width, bool streaming = false);

extern const LevelKernels<RowToDibFn> kRowToDibKernels;
extern const LevelKernels<RowFromDibFn> kRowFromDibKernels;

// QVIP_DIBFROMPIXELS: a new block from the memory manager, or null (nothing allocated)
// for a refused call. *alpha (when alpha is not null) receives the alpha block of an
// alpha layout, else null.
void* DibFromPixels(const void* pixels, std::int32_t width, std::int32_t height, std::intptr_t stride,
                    std::uint16_t layout, void** alpha);

// Copies a block made the way DibFromPixels makes it into a caller's DIB of the same
// size: the two share their rows' code; tests and benchmarks reach the copy without
// the allocation through it.
bool FillDibFromPixels(const void* pixels, std::intptr_t stride, PixelLayout layout, void* image,
                       void* alpha);

// QVIP_DIBTOPIXELS: 1 written, 0 refused with nothing written.
std::int16_t DibToPixels(const void* image, const void* alpha, void* pixels, std::intptr_t stride,
                         std::uint16_t layout);

}  // namespace qv
