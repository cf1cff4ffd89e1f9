#include <algorithm>
#include <span>

#include "frame/refusal.h"
#include "frame/row_walk.h"
#include "frame/streaming.h"
#include "geometry/geometry.h"
#include "qvmemory.h"

namespace qv {
namespace {

// Bytes per pixel of the depths crop copies; 0 for the others, which are refused.
std::uint32_t CropPixelBytes(std::uint16_t bitCount) {
  switch (bitCount) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

// The rectangle is inclusive and must lie inside the image:
// 0 ≤ left ≤ right < biWidth and 0 ≤ top ≤ bottom < biHeight.
bool InsideImage(const QVIP_RECT& rect, PackedDib dib) {
  return 0 <= rect.left && rect.left <= rect.right && rect.right < dib.Width() &&  //
         0 <= rect.top && rect.top <= rect.bottom && rect.bottom < dib.Height();
}

}  // namespace

void* Crop(void* image, const QVIP_RECT* rect) {
  if (image == nullptr) return Refused<void*>(Reason::kNoImage, nullptr);
  if (rect == nullptr) return Refused(Reason::kNullArgument, image);
  const PackedDib source(image);
  if (source.Width() < 0) return Refused(Reason::kNegativeWidth, image);
  const std::uint32_t pixelBytes = CropPixelBytes(source.BitCount());
  if (pixelBytes == 0) return Refused(Reason::kCropDepth, image);
  if (!InsideImage(*rect, source)) return Refused(Reason::kRectangle, image);

  NormalizePackedDib(source);
  // Formed in 32 bits: right − left + 1 may be 32,768.
  const std::int32_t width = std::int32_t{rect->right} - rect->left + 1;
  const std::int32_t height = std::int32_t{rect->bottom} - rect->top + 1;
  // Every row is written whole below: its pixels, then zero fill bytes.
  NewBlock block(CreatePackedDibForRows(source, width, height));
  if (block.get() == nullptr) return Refused(Reason::kMemory, image);

  const PackedDib target(block.get());
  const auto top = static_cast<std::uint32_t>(rect->top);
  const std::size_t start = static_cast<std::size_t>(rect->left) * pixelBytes;
  const std::size_t count = static_cast<std::size_t>(width) * pixelBytes;
  RowCopyFn* const copy =
      RowCopyFor(StreamsResultInto(target.Bits(), target.Stride() * static_cast<std::uint32_t>(height)));
  ForEachRowOnThreads(height, WalkThreadsFor(height, count), [&](std::uint32_t r, unsigned) {
    const std::span<std::uint8_t> row = target.RowBytes(r);
    copy(row.data(), source.RowBytes(top + r).subspan(start, count).data(), count);
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(count), row.end(), std::uint8_t{0});
  });
  EndStreamedStores();
  QVMM_FREE(image);
  return block.Release();
}

}  // namespace qv
