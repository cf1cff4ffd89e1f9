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

// The mask as a byte pattern over a run of pixels: byte i of a run that starts on a
// pixel is 0xFF when its channel (i mod 3) is selected, else 0. The pattern repeats
// every 3 bytes; 192 = 3 × 64 bytes hold a whole number of 16-, 32- and 64-byte
// vectors, so a vector loop that steps 192 bytes at a time finds its pattern at the
// same places in every step and a partial mask costs one blend.
inline constexpr std::size_t kChannelPatternBytes = 3 * 64;
using ChannelPattern = std::array<std::uint8_t, kChannelPatternBytes>;

constexpr ChannelPattern ChannelBytePattern(std::uint16_t channels) {
  std::array<std::uint8_t, kPixelBytes> perPixel{};
  const ChannelBytes selected = SelectedChannels(channels);
  for (std::size_t c = 0; c < selected.count; ++c) perPixel[selected.offsets[c]] = 0xFF;
  ChannelPattern pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = perPixel[i % kPixelBytes];
  return pattern;
}

// Every byte selected: the pattern of a map that rewrites a plain run of bytes.
inline constexpr ChannelPattern kEveryByte = ChannelBytePattern(7);

}  // namespace qv
