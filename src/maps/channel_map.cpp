#include "maps/channel_map.h"

#include "frame/dispatch.h"
#include "frame/row_walk.h"

namespace qv {

void ApplyChannelMap(PackedDib dib, std::uint16_t channels, const ByteMap& map) {
  if (UseReferenceLoops()) {
    const ChannelBytes selected = SelectedChannels(channels);
    WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
      // One pass per selected channel: the channel order cannot change the result,
      // since each channel reads and writes only its own byte.
      for (std::size_t c = 0; c < selected.count; ++c) {
        for (std::size_t i = selected.offsets[c]; i < pixels.size(); i += kPixelBytes) {
          pixels[i] = map[pixels[i]];
        }
      }
    });
    return;
  }
  // All channels at once: the bytes of the unselected ones keep their values.
  MapBytesFn* const mapBytes = PickKernel(kMapBytesKernels);
  const ChannelPattern pattern = ChannelBytePattern(channels);
  WalkPixelRowsOnThreads(dib, [&](std::span<std::uint8_t> pixels) { mapBytes(pixels, map, pattern); });
}

}  // namespace qv
