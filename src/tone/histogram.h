// The fast loops of the histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/dispatch.h"

namespace qv {

// Four count tables, pixel k counted in table k mod 4, so that runs of equal bytes
// do not wait on one counter; the caller's table is their sum.
struct HistogramLanes {
  alignas(64) std::uint32_t lane[4][256] = {};
};

// Counts the byte at `offset` of every pixel of the run into the lanes, then writes
// their sum into counts, which so holds every count so far when the row is reported.
using CountRowFn = void(std::span<const std::uint8_t> pixels, std::size_t offset, HistogramLanes& lanes,
                        std::span<std::uint32_t, 256> counts);
extern const LevelKernels<CountRowFn> kCountRowKernels;

}  // namespace qv
