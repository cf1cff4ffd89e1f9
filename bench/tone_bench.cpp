// The tone operations on the 2,729 × 2,048 noise image, at every instruction-set
// level of the machine, each beside a memcpy of the pixel bytes
// (bench/level_bench.h). The histogram counts one channel; auto levels includes its
// histogram pass.
#include <cstdint>

#include "level_bench.h"
#include "tone/tone.h"

namespace {

using qvbench::RegisterAtEveryLevel;

std::int16_t HistogramGreen(void* image) {
  qv::CountsTable counts{};
  const std::int16_t result = qv::Histogram(image, 2, counts.data());
  benchmark::DoNotOptimize(counts);
  return result;
}

const bool registered[] = {
    RegisterAtEveryLevel("Histogram", HistogramGreen),
    RegisterAtEveryLevel("AutoLevels", [](void* p) { return qv::AutoLevels(p); }),
    RegisterAtEveryLevel("Gamma", [](void* p) { return qv::GammaCorrect(p, 180.0); }),
};

}  // namespace
