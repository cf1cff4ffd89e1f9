#include "frame/packed_dib.h"
#include "frame/refusal.h"
#include "maps/channel_map.h"
#include "maps/maps.h"

namespace qv {

std::int16_t MapInvert(void* image, std::uint16_t channels) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }

  const ByteMap map = MakeByteMap([](int v) { return 255 - v; });

  ApplyChannelMap(dib, channels, map);
  return 1;
}

}  // namespace qv
