// Geometry: each returns the new block, or the caller's pointer when it did not finish.
// Resample's interpolation computes in long double, at the x87 precision the
// library's results are defined in.
#include "frame/extended_precision.h"
#include "geometry/geometry.h"
#include "exports/export_call.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT void* QVIP_API QVIP_RESAMPLE(void* image, int16_t width, int16_t height, uint16_t interpolate) {
  const qv::ExtendedPrecisionScope extended;
  return qv::ExportCall<void*>(image,
                               [&] { return qv::Resample(image, width, height, interpolate); });
}

QVIP_EXPORT void* QVIP_API QVIP_CROP(void* image, const QVIP_RECT* rect) {
  return qv::ExportCall<void*>(image, [&] { return qv::Crop(image, rect); });
}

QVIP_EXPORT void* QVIP_API QVIP_ROTATE90(void* image, uint16_t ignored) {
  return qv::ExportCall<void*>(image, [&] { return qv::Rotate90(image, ignored); });
}

}  // extern "C"
