// The fast loop of despeckle. It works on a run of up to kRunBytes bytes of a row at a
// time, all three channels together: a byte's eight neighbours lie 0, 3 and 6 bytes
// on in three consecutive copy rows (the middle one of the middle row left out), so
// the run's bytes are independent lanes with no branch on the data, which the
// compiler can vectorise. A byte whose channel is not selected gets its own value
// back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/despeckle_loops.h"
#include "frame/row_walk.h"
#include "frame/vector_loop.h"

namespace qv {
namespace {

constexpr std::size_t kRunBytes = 3 * 512;  // a multiple of 3: every run starts on a pixel

struct NeighbourRows {
  std::span<const std::uint8_t> above;  // copy row y: neighbours 0, 1, 2
  std::span<const std::uint8_t> level;  // copy row y + 1: neighbours 3, 4
  std::span<const std::uint8_t> below;  // copy row y + 2: neighbours 5, 6, 7
};

// writeFrom: the smallest change that is written, 0 … 256 (256: none). The image row
// and the copy never overlap, which the restrict-qualified views tell the compiler.
QV_VECTOR_LOOP void DespeckleRun(std::span<std::uint8_t> pixels, const NeighbourRows& rows,
                                 std::span<const std::uint8_t> mask, std::uint16_t writeFrom) {
  std::uint8_t* __restrict out = pixels.data();
  const std::uint8_t* __restrict above = rows.above.data();
  const std::uint8_t* __restrict level = rows.level.data();
  const std::uint8_t* __restrict below = rows.below.data();
  const std::uint8_t* __restrict selected = mask.data();
  const std::size_t count = pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::array<std::uint16_t, 8> n{above[i], above[i + 3], above[i + 6], level[i],
                                         level[i + 6], below[i], below[i + 3], below[i + 6]};
    const auto sum = static_cast<std::uint16_t>(n[0] + n[1] + n[2] + n[3] + n[4] + n[5] + n[6] + n[7]);
    const auto mean = static_cast<std::uint16_t>(sum >> 3);
    // Neighbour 0 always beats the starting distance of 256.
    std::uint16_t best = static_cast<std::uint16_t>(n[0] > mean ? n[0] - mean : mean - n[0]);
    std::uint16_t value = n[0];
    for (std::size_t k = 1; k < n.size(); ++k) {
      // The candidate is taken only when it lies strictly closer to the mean.
      const auto distance = static_cast<std::uint16_t>(n[k] > mean ? n[k] - mean : mean - n[k]);
      const bool closer = distance < best;
      best = closer ? distance : best;
      value = closer ? n[k] : value;
    }

    const std::uint16_t old = out[i];
    const auto change = static_cast<std::uint16_t>(old > value ? old - value : value - old);
    const bool write = selected[i] != 0 && change >= writeFrom;
    out[i] = static_cast<std::uint8_t>(write ? value : old);
  }
}

}  // namespace

void DespeckleFast(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels,
                   std::int16_t threshold) {
  const std::array<std::uint8_t, kPixelBytes> perPixel{
      static_cast<std::uint8_t>((channels & 4u) != 0), static_cast<std::uint8_t>((channels & 2u) != 0),
      static_cast<std::uint8_t>((channels & 1u) != 0)};
  std::array<std::uint8_t, kRunBytes> mask{};
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = perPixel[i % kPixelBytes];
  // A change c is written when c > threshold; changes run from 0 to 255.
  const auto writeFrom = static_cast<std::uint16_t>(std::clamp<int>(threshold + 1, 0, 256));

  WalkRows(dib, [&](std::uint32_t y) {
    const std::span<std::uint8_t> pixels = dib.RowPixels(y);
    const std::span<const std::uint8_t> above = copy.From(y);
    const std::span<const std::uint8_t> level = copy.From(y + 1);
    const std::span<const std::uint8_t> below = copy.From(y + 2);
    for (std::size_t start = 0; start < pixels.size(); start += kRunBytes) {
      const std::size_t n = std::min(kRunBytes, pixels.size() - start);
      const NeighbourRows rows{above.subspan(start), level.subspan(start), below.subspan(start)};
      DespeckleRun(pixels.subspan(start, n), rows, std::span(mask).first(n), writeFrom);
    }
  });
}

}  // namespace qv
