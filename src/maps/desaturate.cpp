#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "maps/luminance.h"
#include "maps/maps.h"

namespace qv {

std::int16_t Desaturate(void* image) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }

  if (!UseReferenceLoops()) {
    GreyFromLuminanceFn* const grey = PickKernel(kGreyFromLuminanceKernels);
    WalkPixelRowsOnThreads(dib, [&](std::span<std::uint8_t> pixels) { grey(pixels, nullptr); });
    return 1;
  }
  WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i < pixels.size(); i += kPixelBytes) {
      const std::uint8_t y =
          PixelLuminance(pixels[i + kBlueByte], pixels[i + kGreenByte], pixels[i + kRedByte]);
      pixels[i + kBlueByte] = y;
      pixels[i + kGreenByte] = y;
      pixels[i + kRedByte] = y;
    }
  });
  return 1;
}

}  // namespace qv
