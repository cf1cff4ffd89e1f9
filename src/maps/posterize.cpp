#include "frame/packed_dib.h"
#include "frame/refusal.h"
#include "maps/channel_map.h"
#include "maps/maps.h"

namespace qv {

std::int16_t MapPosterize(void* image, std::uint16_t channels, std::int16_t levels) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }
  if (levels < 2 || levels > 255) return Refused(Reason::kLevels, std::int16_t{0});

  // L bands split at the cut points T_m = ⌊255 m / L⌋, m = 1 … L − 1; a value equal
  // to a cut point belongs to the lower band. Band j maps to ⌊255 j / (L − 1)⌋.
  const int bands = levels;
  const auto bandOf = [&](int v) {
    int band = 0;
    for (int m = 1; m < bands; ++m) band += (255 * m / bands < v) ? 1 : 0;
    return band;
  };
  const ByteMap map = MakeByteMap([&](int v) { return 255 * bandOf(v) / (bands - 1); });

  ApplyChannelMap(dib, channels, map);
  return 1;
}

}  // namespace qv
