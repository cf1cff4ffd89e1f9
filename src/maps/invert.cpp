#include "frame/packed_dib.h"
#include "maps/channel_map.h"
#include "maps/maps.h"

namespace qv {

std::int16_t MapInvert(void* image, std::uint16_t channels) {
  if (image == nullptr) return 0;
  const PackedDib dib(image);
  if (!IsWalkable24Bit(dib)) return 0;

  const ByteMap map = MakeByteMap([](int v) { return 255 - v; });

  ApplyChannelMap(dib, channels, map);
  return 1;
}

}  // namespace qv
