// The pixel-buffer conversions on the 2,729 × 2,048 noise image, at every
// instruction-set level of the machine, each beside a memcpy of the pixel bytes
// (bench/level_bench.h). "Into" fills the work image from a kept host buffer (the
// copy alone; the export adds a new block), "Out" writes the work image into one.
#include <cstdint>
#include <vector>

#include "level_bench.h"
#include "pixels/pixels.h"
#include "qvimage.h"

namespace {

using qvbench::RegisterAtEveryLevel;
using qv::PixelLayout;

std::uint8_t* HostBuffer() {
  static std::vector<std::uint8_t> buffer(std::size_t{4} * qvbench::kWidth * qvbench::kHeight, 0x5A);
  return buffer.data();
}

qvbench::InPlaceOp Into(PixelLayout layout) {
  return [layout](void* p) -> std::int16_t {
    const auto bytes = static_cast<std::intptr_t>(qv::PixelLayoutBytes(static_cast<std::uint16_t>(layout)));
    return qv::FillDibFromPixels(HostBuffer(), bytes * qvbench::kWidth, layout, p, nullptr) ? 1 : 0;
  };
}

qvbench::InPlaceOp Out(PixelLayout layout) {
  return [layout](void* p) -> std::int16_t {
    const auto bytes = static_cast<std::intptr_t>(qv::PixelLayoutBytes(static_cast<std::uint16_t>(layout)));
    return QVIP_DIBTOPIXELS(p, nullptr, HostBuffer(), bytes * qvbench::kWidth, static_cast<std::uint16_t>(layout));
  };
}

const bool registered[] = {
    RegisterAtEveryLevel("IntoFromRgb", Into(PixelLayout::kRgb)),
    RegisterAtEveryLevel("IntoFromBgr", Into(PixelLayout::kBgr)),
    RegisterAtEveryLevel("IntoFromGrey", Into(PixelLayout::kGrey)),
    RegisterAtEveryLevel("IntoFromRgba", Into(PixelLayout::kRgba)),
    RegisterAtEveryLevel("OutToRgb", Out(PixelLayout::kRgb)),
    RegisterAtEveryLevel("OutToBgr", Out(PixelLayout::kBgr)),
    RegisterAtEveryLevel("OutToGrey", Out(PixelLayout::kGrey)),
    RegisterAtEveryLevel("OutToRgba", Out(PixelLayout::kRgba)),
};

}  // namespace
