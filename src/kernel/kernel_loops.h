// The kernel's pixel loop: the quarter turn of a run of pixel rows. The reference
// loop defines the result; the fast loop writes the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/dispatch.h"

namespace qv {

// Pixel rows as the turn reads them: `height` rows of `width` pixels of `pixelBytes`
// bytes, one row every `stride` bytes from `first`.
struct TurnSource {
  const std::uint8_t* first = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pixelBytes = 0;
};

// The rows the turn writes: source.width rows of source.height pixels, one every
// `stride` bytes from `first`. Only pixel bytes are written; the fill bytes at the
// end of each row keep what they held.
struct TurnTarget {
  std::uint8_t* first = nullptr;
  std::size_t stride = 0;
};

// Row r, pixel j of the target is row j, pixel width − 1 − r of the source: a
// quarter turn clockwise as a bottom-up picture is shown. Pixels of 1 to 4 bytes.
void TurnQuarterReference(const TurnSource& source, const TurnTarget& target);
void TurnQuarterFast(const TurnSource& source, const TurnTarget& target);

// The fast levels at which TurnQuarterFast has a version of its own.
std::vector<SimdLevel> TurnKernelLevels();

}  // namespace qv
