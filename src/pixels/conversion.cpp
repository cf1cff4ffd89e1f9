// The conversions between host pixel buffers and 24-bit packed DIBs: argument tests,
// the reference row loops and the walk over the rows.
#include <cstring>
#include <limits>

#include "frame/packed_dib.h"
#include "frame/row_walk.h"
#include "frame/streaming.h"
#include "frame/threads.h"
#include "frame/uncleared.h"
#include "pixels/pixels.h"
#include "qvmemory.h"

namespace qv {
namespace {

// The offsets of red, green and blue within a pixel of a colour layout.
struct ColourOffsets {
  std::size_t red, green, blue;
};

constexpr ColourOffsets OffsetsOf(PixelLayout layout) {
  return layout == PixelLayout::kRgb || layout == PixelLayout::kRgba ? ColourOffsets{0, 1, 2}
                                                                     : ColourOffsets{2, 1, 0};
}

// The bytes of one row of `width` pixels of `bytesPerPixel`, when |stride| leaves room
// for them; the rows of a buffer may overlap no less than they do in memory.
bool StrideHoldsRow(std::intptr_t stride, std::int32_t width, std::size_t bytesPerPixel) {
  const std::uint64_t magnitude =
      stride < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
  return magnitude >= std::uint64_t{static_cast<std::uint32_t>(width)} * bytesPerPixel;
}

const std::uint8_t* HostRow(const void* pixels, std::intptr_t stride, std::uint32_t y) {
  return static_cast<const std::uint8_t*>(pixels) + static_cast<std::intptr_t>(y) * stride;
}

// The memory row that holds picture row y (0 at the top) of a DIB with `height`; and,
// the same mapping being its own inverse, the picture row that memory row y holds.
std::uint32_t MemoryRowOf(std::int32_t height, std::uint32_t y) {
  return height > 0 ? static_cast<std::uint32_t>(height) - 1u - y : y;
}

std::uint32_t RowsOf(std::int32_t height) {
  return height < 0 ? std::uint32_t{0} - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
}

// The whole header of a new block: the fields not set here are zero.
void WriteHeader(void* block, std::int32_t width, std::int32_t height, std::uint32_t sizeImage) {
  std::memset(block, 0, bih::kHeaderBytes);
  const PackedDib dib(block);
  dib.SetSize(bih::kHeaderBytes);
  dib.SetWidth(width);
  dib.SetHeight(height);
  dib.SetPlanes(1);
  dib.SetBitCount(24);
  dib.SetCompression(0);
  dib.SetSizeImage(sizeImage);
}

void FillRows(const void* pixels, std::intptr_t stride, PixelLayout layout, PackedDib image, void* alpha) {
  const std::int32_t height = image.Height();
  const std::uint32_t rows = RowsOf(height);
  const std::size_t width = image.PixelsPerRow();
  const std::uint64_t rowStride = image.Stride();
  std::uint8_t* const bits = image.Bits();
  std::uint8_t* const alphaBits = alpha != nullptr ? PackedDib(alpha).Bits() : nullptr;
  RowToDibFn* const row = UseReferenceLoops() ? &RowToDibReference : PickKernel(kRowToDibKernels);
  const bool streaming = StreamsResultInto(bits, rowStride * rows);
  RowCopyFn* const copy = RowCopyFor(streaming);
  // The host's rows in the order they lie in memory, which the prefetchers follow;
  // the DIB's rows are written from the last up.
  ForEachRowUnreported(rows, WalkThreadsFor(static_cast<std::int32_t>(rows), rowStride), [&](std::uint32_t y) {
    const std::uint64_t at = MemoryRowOf(height, y) * rowStride;
    if (layout == PixelLayout::kBgr) {
      copy(bits + at, HostRow(pixels, stride, y), 3 * width);
    } else {
      row(layout, HostRow(pixels, stride, y), bits + at, alphaBits != nullptr ? alphaBits + at : nullptr, width,
          streaming);
    }
  });
  EndStreamedStores();
}

}  // namespace

void RowToDibReference(PixelLayout layout, const std::uint8_t* src, std::uint8_t* dst, std::uint8_t* alpha,
                       std::size_t width, bool /*streaming*/) {
  if (layout == PixelLayout::kGrey) {
    for (std::size_t x = 0; x < width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
    return;
  }
  const std::size_t step = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
  const ColourOffsets c = OffsetsOf(layout);
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* p = src + step * x;
    dst[3 * x + kBlueByte] = p[c.blue];
    dst[3 * x + kGreenByte] = p[c.green];
    dst[3 * x + kRedByte] = p[c.red];
  }
  if (alpha != nullptr && PixelLayoutHasAlpha(layout)) {
    for (std::size_t x = 0; x < width; ++x) alpha[3 * x] = alpha[3 * x + 1] = alpha[3 * x + 2] = src[4 * x + 3];
  }
}

void RowFromDibReference(PixelLayout layout, const std::uint8_t* bgr, const std::uint8_t* alpha,
                         std::uint8_t* dst, std::size_t width, bool /*streaming*/) {
  if (layout == PixelLayout::kGrey) {
    for (std::size_t x = 0; x < width; ++x)
      dst[x] = GreyOfPixel(bgr[3 * x + kBlueByte], bgr[3 * x + kGreenByte], bgr[3 * x + kRedByte]);
    return;
  }
  const std::size_t step = PixelLayoutBytes(static_cast<std::uint16_t>(layout));
  const ColourOffsets c = OffsetsOf(layout);
  for (std::size_t x = 0; x < width; ++x) {
    std::uint8_t* p = dst + step * x;
    p[c.blue] = bgr[3 * x + kBlueByte];
    p[c.green] = bgr[3 * x + kGreenByte];
    p[c.red] = bgr[3 * x + kRedByte];
    if (step == 4) p[3] = alpha != nullptr ? alpha[3 * x] : 255;
  }
}

void* DibFromPixels(const void* pixels, std::int32_t width, std::int32_t height, std::intptr_t stride,
                    std::uint16_t layout, void** alpha) {
  if (alpha != nullptr) *alpha = nullptr;
  const std::size_t bytesPerPixel = PixelLayoutBytes(layout);
  if (pixels == nullptr || width < 1 || height < 1 || bytesPerPixel == 0) return nullptr;
  if (!StrideHoldsRow(stride, width, bytesPerPixel)) return nullptr;
  const std::uint64_t sizeImage = PackedDibStride(static_cast<std::uint32_t>(width), 24) * std::uint64_t{static_cast<std::uint32_t>(height)};
  const std::uint64_t bytes = bih::kHeaderBytes + sizeImage;
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;

  const auto kind = static_cast<PixelLayout>(layout);
  const bool wantAlpha = alpha != nullptr && PixelLayoutHasAlpha(kind);
  // Both blocks are written whole before they are handed out: the header, every
  // pixel of every row, then the fill bytes after them.
  void* image = AllocateUncleared(static_cast<std::uint32_t>(bytes));
  if (image == nullptr) return nullptr;
  void* plane = nullptr;
  if (wantAlpha) {
    plane = AllocateUncleared(static_cast<std::uint32_t>(bytes));
    if (plane == nullptr) {
      QVMM_FREE(image);
      return nullptr;
    }
    WriteHeader(plane, width, height, static_cast<std::uint32_t>(sizeImage));
  }
  WriteHeader(image, width, height, static_cast<std::uint32_t>(sizeImage));
  FillRows(pixels, stride, kind, PackedDib(image), plane);
  const std::size_t pixelBytes = std::size_t{3} * static_cast<std::uint32_t>(width);
  const std::size_t rowStride = static_cast<std::size_t>(PackedDib(image).Stride());
  ClearRowEnds(PackedDib(image).Bits(), rowStride, pixelBytes, static_cast<std::uint32_t>(height));
  if (wantAlpha) {
    ClearRowEnds(PackedDib(plane).Bits(), rowStride, pixelBytes, static_cast<std::uint32_t>(height));
    *alpha = plane;
  }
  return image;
}

bool FillDibFromPixels(const void* pixels, std::intptr_t stride, PixelLayout layout, void* image, void* alpha) {
  const PackedDib dib(image);
  if (dib.BitCount() != 24 || dib.Width() < 1) return false;
  FillRows(pixels, stride, layout, dib, PixelLayoutHasAlpha(layout) ? alpha : nullptr);
  return true;
}

std::int16_t DibToPixels(const void* image, const void* alpha, void* pixels, std::intptr_t stride,
                         std::uint16_t layout) {
  if (image == nullptr || pixels == nullptr) return 0;
  const PackedDib dib(image);
  const std::size_t bytesPerPixel = PixelLayoutBytes(layout);
  if (dib.BitCount() != 24 || dib.Width() < 1 || dib.Height() == 0 || bytesPerPixel == 0) return 0;
  if (!StrideHoldsRow(stride, dib.Width(), bytesPerPixel)) return 0;
  const auto kind = static_cast<PixelLayout>(layout);
  const bool useAlpha = alpha != nullptr && PixelLayoutHasAlpha(kind);
  const PackedDib plane(useAlpha ? alpha : image);
  if (useAlpha && (plane.BitCount() != 24 || plane.Width() != dib.Width() ||
                   RowsOf(plane.Height()) != RowsOf(dib.Height())))
    return 0;

  const std::uint32_t rows = RowsOf(dib.Height());
  const std::size_t width = dib.PixelsPerRow();
  const std::uint64_t rowStride = dib.Stride();
  const std::uint8_t* const bits = dib.Bits();
  const std::uint8_t* const alphaBits = useAlpha ? plane.Bits() : nullptr;
  auto* const out = static_cast<std::uint8_t*>(pixels);
  RowFromDibFn* const row = UseReferenceLoops() ? &RowFromDibReference : PickKernel(kRowFromDibKernels);
  // The host's rows from the lowest in memory to the end of the highest.
  const std::uint64_t reach = std::uint64_t{rows - 1} * static_cast<std::uint64_t>(stride < 0 ? -stride : stride);
  const std::uint8_t* const lowest = stride < 0 ? out - reach : out;
  const bool streaming = StreamsResultInto(lowest, reach + width * bytesPerPixel);
  RowCopyFn* const copy = RowCopyFor(streaming);
  // The DIB's rows in the order they lie in memory (m), which the prefetchers follow;
  // a bottom-up DIB's are written to the host's buffer from its last row up.
  ForEachRowUnreported(rows, WalkThreadsFor(static_cast<std::int32_t>(rows), rowStride), [&](std::uint32_t m) {
    const std::uint32_t y = MemoryRowOf(dib.Height(), m);
    std::uint8_t* const to = out + static_cast<std::intptr_t>(y) * stride;
    if (kind == PixelLayout::kBgr) {
      copy(to, bits + std::uint64_t{m} * rowStride, 3 * width);
      return;
    }
    const std::uint8_t* a =
        alphaBits != nullptr ? alphaBits + MemoryRowOf(plane.Height(), y) * rowStride : nullptr;
    row(kind, bits + std::uint64_t{m} * rowStride, a, to, width, streaming);
  });
  EndStreamedStores();
  return 1;
}

}  // namespace qv
