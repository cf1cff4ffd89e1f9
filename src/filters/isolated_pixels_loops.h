// The pixel loops of despeckle: the reference loop, which defines the result, and the
// fast loop, which must write the same bytes and make the same reports. Both read the
// neighbours from a padded copy with borders of 1 and write only the image.
#pragma once

#include <cstdint>
#include <vector>

#include "filters/padded_copy.h"
#include "frame/dispatch.h"
#include "frame/packed_dib.h"

namespace qv {

void DespeckleReference(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels,
                        std::int16_t threshold);
void DespeckleFast(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels,
                   std::int16_t threshold);

// The fast levels at which DespeckleFast has a version of its own.
std::vector<SimdLevel> DespeckleKernelLevels();

}  // namespace qv
