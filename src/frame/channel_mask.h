// The channel mask of the map and filter operations: bit 1 red (byte 2 of a pixel),
// bit 2 green (byte 1), bit 4 blue (byte 0); other bits are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/packed_dib.h"

namespace qv {

// The byte positions a mask selects, in the order red, green, blue.
struct ChannelBytes {
  std::array<std::size_t, 3> offsets{};
  std::size_t count = 0;
};

constexpr ChannelBytes SelectedChannels(std::uint16_t channels) {
  ChannelBytes selected;
  if ((channels & 1u) != 0) selected.offsets[selected.count++] = kRedByte;
  if ((channels & 2u) != 0) selected.offsets[selected.count++] = kGreenByte;
  if ((channels & 4u) != 0) selected.offsets[selected.count++] = kBlueByte;
  return selected;
}

}  // namespace qv
