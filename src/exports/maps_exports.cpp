// Colour maps. The reserved argument is never read.
#include "maps/maps.h"
#include "exports/export_call.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_MAPINVERT(void* image, uint32_t /*reserved*/, uint16_t channels) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::MapInvert(image, channels); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_MAPPOSTERIZE(void* image, uint32_t /*reserved*/, uint16_t channels,
                                               int16_t levels) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::MapPosterize(image, channels, levels); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_MAPTHRESHOLD(void* image, uint32_t /*reserved*/, uint16_t channels,
                                               int16_t threshold) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::MapThreshold(image, channels, threshold); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_MAPSWAP(void* image, uint32_t /*reserved*/, uint16_t first,
                                          uint16_t second) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::MapSwap(image, first, second); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_DESATURATE(void* image, uint32_t /*reserved*/) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::Desaturate(image); });
}

}  // extern "C"
