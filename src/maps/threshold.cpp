#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "maps/channel_map.h"
#include "maps/luminance.h"
#include "maps/maps.h"

namespace qv {

std::int16_t MapThreshold(void* image, std::uint16_t channels, std::int16_t threshold) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }

  // Below the threshold black, else white; a threshold of 0 or less makes every
  // entry 255, one of 256 or more every entry 0.
  const ByteMap map = MakeByteMap([&](int v) { return v < threshold ? 0 : 255; });

  if ((channels & QVIP_CHANNEL_LUMINANCE) == 0) {
    ApplyChannelMap(dib, channels, map);
    return 1;
  }

  // Luminance mode: all three channels from the pixel's luminance before it is
  // rewritten; the channel bits are then ignored.
  if (!UseReferenceLoops()) {
    GreyFromLuminanceFn* const grey = PickKernel(kGreyFromLuminanceKernels);
    WalkPixelRowsOnThreads(dib, [&](std::span<std::uint8_t> pixels) { grey(pixels, &map); });
    return 1;
  }
  WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += kPixelBytes) {
      const std::uint8_t y = map[PixelLuminance(pixels[i + kBlueByte], pixels[i + kGreenByte],
                                                pixels[i + kRedByte])];
      pixels[i + kBlueByte] = y;
      pixels[i + kGreenByte] = y;
      pixels[i + kRedByte] = y;
    }
  });
  return 1;
}

}  // namespace qv
