// A 256-entry byte map, decided once per call: a pixel byte then costs one lookup,
// with no branch on its value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace qv
