// The part every lookup map shares: a 256-entry byte table applied to the selected
// channels of every pixel, row by row.
#pragma once

#include <array>
#include <cstdint>

#include "frame/packed_dib.h"

namespace qv {

using ByteMap = std::array<std::uint8_t, 256>;

// A byte map built once per call from its rule: map[v] = rule(v) for v = 0 … 255.
template <class Rule>
ByteMap MakeByteMap(Rule&& rule) {
  ByteMap map;
  for (std::size_t v = 0; v < map.size(); ++v) {
    map[v] = static_cast<std::uint8_t>(rule(static_cast<int>(v)));
  }
  return map;
}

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
