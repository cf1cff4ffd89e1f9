// Neighbourhood filters. The reserved argument and the unused words are never read.
#include "filters/filters.h"
#include "exports/export_call.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_FILTERCONVOLUTION(void* image, uint32_t /*reserved*/, uint16_t channels,
                                                    const int16_t* kernel, int16_t kw, int16_t kh,
                                                    int16_t divisor, int16_t bias, int16_t threshold,
                                                    uint16_t /*unused1*/, uint16_t /*unused2*/) {
  return qv::ExportCall<int16_t>(0, [&] {
    return qv::FilterConvolution(image, channels, kernel, kw, kh, divisor, bias, threshold);
  });
}

QVIP_EXPORT int16_t QVIP_API QVIP_FILTERBLUR(void* image, uint32_t /*reserved*/, uint16_t channels,
                                             uint16_t /*unused*/) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::FilterBlur(image, channels); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_FILTERSHARPEN(void* image, uint32_t /*reserved*/, uint16_t channels,
                                                uint16_t strong) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::FilterSharpen(image, channels, strong); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_FILTERDESPECKLE(void* image, uint32_t /*reserved*/, uint16_t channels,
                                                  int16_t threshold) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::FilterDespeckle(image, channels, threshold); });
}

}  // extern "C"
