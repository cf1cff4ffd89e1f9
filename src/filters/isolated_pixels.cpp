// Despeckle: each selected value far from its most typical neighbour takes that
// neighbour's value.
#include <array>
#include <cstdlib>
#include <span>

#include "filters/filters.h"
#include "filters/isolated_pixels_loops.h"
#include "filters/padded_copy.h"
#include "frame/channel_mask.h"
#include "frame/packed_dib.h"
#include "frame/dispatch.h"
#include "frame/refusal.h"
#include "frame/row_walk.h"

namespace qv {

// The result is 0 on every path, a filtered image included.
std::int16_t FilterDespeckle(void* image, std::uint16_t channels, std::int16_t threshold) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }

  NormalizePackedDib(dib);
  if (dib.Height() <= 0) return 0;

  const PaddedCopy copy(dib, CopyBorders{1, 1, 1, 1});
  if (!copy.Obtained()) return Refused(Reason::kMemory, std::int16_t{0});
  if (UseReferenceLoops()) {
    copy.Fill(dib);
    DespeckleReference(dib, copy, channels, threshold);
  } else {
    copy.FillUnlessBanded(dib);
    DespeckleFast(dib, copy, channels, threshold);
  }
  return 0;
}

void DespeckleReference(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels,
                        std::int16_t threshold) {
  const std::size_t rowLength = copy.RowLength();
  // The eight neighbours row by row over the 3 × 3 window, the pixel itself
  // left out: byte distances from the window's first byte.
  const std::array<std::size_t, 8> neighbours{
      0, 3, 6, rowLength, rowLength + 6, 2 * rowLength, 2 * rowLength + 3, 2 * rowLength + 6};
  WalkWindows(dib, copy, channels,
              [&](std::span<const std::uint8_t> window, std::size_t channel, std::uint8_t old) {
                std::array<int, 8> n{};
                int sum = 0;
                for (std::size_t k = 0; k < n.size(); ++k) {
                  n[k] = window[neighbours[k] + channel];
                  sum += n[k];
                }
                const int mean = sum / 8;
                // Among equal distances the lowest number wins; some neighbour
                // always does.
                int best = 256;
                std::size_t choice = 0;
                for (std::size_t k = 0; k < n.size(); ++k) {
                  const int distance = std::abs(n[k] - mean);
                  if (distance < best) {
                    best = distance;
                    choice = k;
                  }
                }
                return std::abs(int{old} - n[choice]) > threshold
                           ? static_cast<std::uint8_t>(n[choice])
                           : old;
              });
}

}  // namespace qv
