// The conversions between host pixel buffers and packed DIBs, an extension beyond
// the legacy table.
#include "exports/export_call.h"
#include "pixels/pixels.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT void* QVIP_API QVIP_DIBFROMPIXELS(const void* pixels, int32_t width, int32_t height, intptr_t stride,
                                              uint16_t layout, void** alpha) {
  // Nothing the library throws leaves the export (an extension: the reason is not
  // cleared first).
  return qv::BoundaryCall<void*>(
      nullptr, [&] { return qv::DibFromPixels(pixels, width, height, stride, layout, alpha); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_DIBTOPIXELS(const void* image, const void* alpha, void* pixels, intptr_t stride,
                                              uint16_t layout) {
  return qv::BoundaryCall<int16_t>(
      0, [&] { return qv::DibToPixels(image, alpha, pixels, stride, layout); });
}

}  // extern "C"
