// Tone analysis and correction.
#include "qvimage.h"
#include "tone/tone.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAM(const void* image, int16_t type, uint32_t* counts) {
  return qv::Histogram(image, type, counts);
}

QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAMANALYZE(const uint32_t* counts, int16_t first, int16_t last,
                                                   QVIP_HISTOGRAMSTATS* stats) {
  return qv::HistogramAnalyze(counts, first, last, stats);
}

QVIP_EXPORT int16_t QVIP_API QVIP_AUTOLEVELS(void* image) { return qv::AutoLevels(image); }

QVIP_EXPORT int16_t QVIP_API QVIP_GAMMACORRECT(void* image, double gamma) {
  return qv::GammaCorrect(image, gamma);
}

}  // extern "C"
