// The part every lookup map shares: a 256-entry byte table applied to the selected
// channels of every pixel, row by row.
#pragma once

#include <array>
#include <cstdint>

#include "frame/byte_map.h"
#include "frame/packed_dib.h"

namespace qv {

// The byte positions within a pixel that a channel mask selects (bit 1 red, bit 2
// green, bit 4 blue; other bits ignored), in the order red, green, blue.
struct ChannelBytes {
  std::array<std::size_t, 3> offsets{};
  std::size_t count = 0;
};
ChannelBytes SelectedChannels(std::uint16_t channels);

// Rewrites each selected channel of every pixel through the table and reports every
// row. Fill bytes are never touched.
void ApplyChannelMap(PackedDib dib, std::uint16_t channels, const ByteMap& map);

}  // namespace qv
