// The pixel loops of the convolution engine: the reference tap-table loop, which
// defines the result, and the fast loop, which must write the same bytes and make the
// same reports. Both read only the padded copy and write only the image.
#pragma once

#include <cstdint>
#include <vector>

#include "filters/convolution_tap.h"
#include "filters/padded_copy.h"
#include "frame/dispatch.h"
#include "frame/packed_dib.h"

namespace qv {

struct ConvolutionSettings {
  std::uint16_t channels = 0;
  std::int16_t divisor = 1;
  std::int16_t bias = 0;
  std::int16_t threshold = 0;
  std::uint32_t sumBound = 0;  // sum of |weight| × 255: no |S| exceeds it
};

// Walks every row, computing each selected channel of each pixel, and reports the row.
void ConvolveReference(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                       const ConvolutionSettings& settings);
void ConvolveFast(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                  const ConvolutionSettings& settings);

// The fast levels at which ConvolveFast has a version of its own.
std::vector<SimdLevel> ConvolutionKernelLevels();

}  // namespace qv
