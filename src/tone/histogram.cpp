#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

#include "frame/packed_dib.h"
#include "frame/dispatch.h"
#include "frame/row_walk.h"
#include "tone/histogram.h"
#include "tone/tone.h"

namespace qv {
namespace {

// The byte of a pixel that each histogram type counts; types 4, 7 and 8 all count
// blue.
std::optional<std::size_t> CountedByte(std::int16_t type) {
  switch (type) {
    case QVIP_CHANNEL_RED: return kRedByte;
    case QVIP_CHANNEL_GREEN: return kGreenByte;
    case QVIP_CHANNEL_BLUE:
    case 7:
    case 8: return kBlueByte;
    default: return std::nullopt;
  }
}

}  // namespace

std::int16_t Histogram(const void* image, std::int16_t type, std::uint32_t* counts) {
  if (image == nullptr) return 0;
  if (counts == nullptr) return 0;
  const PackedDib dib(image);
  if (!IsWalkable24Bit(dib)) return 0;

  const std::span<std::uint32_t, 256> table(counts, 256);
  std::ranges::fill(table, 0u);
  // The header is read as the caller left it: the histogram neither normalises nor
  // writes it.
  if (dib.Height() <= 0) return 1;
  const std::optional<std::size_t> offset = CountedByte(type);
  if (!offset) return 0;

  if (UseReferenceLoops()) {
    WalkPixelRows(dib, [&](std::span<const std::uint8_t> pixels) {
      for (std::size_t x = 0; x < pixels.size() / kPixelBytes; ++x) {
        ++table[pixels[kPixelBytes * x + *CountedByte(type)]];
      }
    });
    return 1;
  }
  CountRowFn* const countRow = PickKernel(kCountRowKernels);
  WalkPixelRows(dib, [&](std::span<const std::uint8_t> pixels) { countRow(pixels, *offset, table); });
  return 1;
}

}  // namespace qv
