// Tone analysis and correction. The statistics, auto levels and gamma compute in
// long double, at the x87 precision the library's results are defined in.
#include "frame/extended_precision.h"
#include "exports/export_call.h"
#include "qvimage.h"
#include "tone/tone.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAM(const void* image, int16_t type, uint32_t* counts) {
  return qv::ExportCall<int16_t>(0, [&] { return qv::Histogram(image, type, counts); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAMANALYZE(const uint32_t* counts, int16_t first, int16_t last,
                                                   QVIP_HISTOGRAMSTATS* stats) {
  const qv::ExtendedPrecisionScope extended;
  return qv::ExportCall<int16_t>(0, [&] { return qv::HistogramAnalyze(counts, first, last, stats); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_AUTOLEVELS(void* image) {
  const qv::ExtendedPrecisionScope extended;
  return qv::ExportCall<int16_t>(-1, [&] { return qv::AutoLevels(image); });
}

QVIP_EXPORT int16_t QVIP_API QVIP_GAMMACORRECT(void* image, double gamma) {
  const qv::ExtendedPrecisionScope extended;
  return qv::ExportCall<int16_t>(-1, [&] { return qv::GammaCorrect(image, gamma); });
}

}  // extern "C"
