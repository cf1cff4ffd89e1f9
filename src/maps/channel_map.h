// The part every lookup map shares: a 256-entry byte table applied to the selected
// channels of every pixel, row by row.
#pragma once

#include <array>
#include <cstdint>

#include "frame/byte_map.h"
#include "frame/channel_mask.h"
#include "frame/packed_dib.h"

namespace qv {

// Rewrites each selected channel of every pixel through the table and reports every
// row. Fill bytes are never touched.
void ApplyChannelMap(PackedDib dib, std::uint16_t channels, const ByteMap& map);

}  // namespace qv
