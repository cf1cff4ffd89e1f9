// A 256-entry byte map, decided once per call: a pixel byte then costs one lookup,
// with no branch on its value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/channel_mask.h"
#include "frame/dispatch.h"

namespace qv {

using ByteMap = std::array<std::uint8_t, 256>;

// map[v] = rule(v) for v = 0 … 255.
template <class Rule>
ByteMap MakeByteMap(Rule&& rule) {
  ByteMap map;
  for (std::size_t v = 0; v < map.size(); ++v) {
    map[v] = static_cast<std::uint8_t>(rule(static_cast<int>(v)));
  }
  return map;
}

// The fast loops of a byte map over a run of bytes that starts on a pixel: byte i
// becomes map[byte] where pattern[i mod 192] is 0xFF and keeps its value where it is
// 0. Bytes outside the run are neither read nor written. The plain loops that define
// each operation's result stay with the operation.
using MapBytesFn = void(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern);
extern const LevelKernels<MapBytesFn> kMapBytesKernels;

}  // namespace qv
