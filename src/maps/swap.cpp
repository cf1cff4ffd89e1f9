#include <algorithm>
#include <optional>
#include <utility>

#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "maps/maps.h"
#include "maps/swap.h"

namespace qv {
namespace {

// A selector names exactly one channel: 1 red, 2 green, 4 blue.
std::optional<std::size_t> SelectorByte(std::uint16_t selector) {
  switch (selector) {
    case QVIP_CHANNEL_RED: return kRedByte;
    case QVIP_CHANNEL_GREEN: return kGreenByte;
    case QVIP_CHANNEL_BLUE: return kBlueByte;
    default: return std::nullopt;
  }
}

}  // namespace

std::int16_t MapSwap(void* image, std::uint16_t first, std::uint16_t second) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }
  // An image without rows is done before the selectors are looked at.
  if (dib.Height() <= 0) return 1;

  const std::optional<std::size_t> a = SelectorByte(first);
  const std::optional<std::size_t> b = SelectorByte(second);
  if (!a || !b) return Refused(Reason::kSwapChannel, std::int16_t{0});

  if (!UseReferenceLoops()) {
    const std::size_t low = std::min(*a, *b);
    const std::size_t high = std::max(*a, *b);
    if (low == high) {
      // The same channel twice: every row is walked and reported, none changed.
      WalkPixelRows(dib, [](std::span<std::uint8_t>) {});
      return 1;
    }
    SwapBytesFn* const swap = PickKernel(kSwapBytesKernels);
    WalkPixelRowsOnThreads(dib, [&](std::span<std::uint8_t> pixels) { swap(pixels, low, high); });
    return 1;
  }
  WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += kPixelBytes) {
      std::swap(pixels[i + *a], pixels[i + *b]);
    }
  });
  return 1;
}

}  // namespace qv
