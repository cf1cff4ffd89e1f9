// The colour maps on the 2,729 × 2,048 noise image, at every instruction-set level
// of the machine, each beside a memcpy of the pixel bytes (bench/level_bench.h).
#include <cstdint>

#include "level_bench.h"
#include "qvimage.h"

namespace {

using qvbench::RegisterAtEveryLevel;

const bool registered[] = {
    RegisterAtEveryLevel("Invert", [](void* p) { return QVIP_MAPINVERT(p, 0, 7); }),
    RegisterAtEveryLevel("InvertRed", [](void* p) { return QVIP_MAPINVERT(p, 0, 1); }),
    RegisterAtEveryLevel("InvertRedBlue", [](void* p) { return QVIP_MAPINVERT(p, 0, 5); }),
    RegisterAtEveryLevel("Posterize", [](void* p) { return QVIP_MAPPOSTERIZE(p, 0, 7, 5); }),
    RegisterAtEveryLevel("Threshold", [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, 7, 128); }),
    RegisterAtEveryLevel("ThresholdLuminance", [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, 8, 128); }),
    RegisterAtEveryLevel("Swap", [](void* p) { return QVIP_MAPSWAP(p, 0, 1, 4); }),
    RegisterAtEveryLevel("Desaturate", [](void* p) { return QVIP_DESATURATE(p, 0); }),
};

}  // namespace
