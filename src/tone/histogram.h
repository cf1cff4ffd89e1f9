// The fast loops of the histogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/dispatch.h"

namespace qv {

// Adds 1 to counts[v] for the byte v at `offset` of every pixel of the run, straight
// into the caller's table, which so holds every count so far when the row is
// reported.
using CountRowFn = void(std::span<const std::uint8_t> pixels, std::size_t offset, std::span<std::uint32_t, 256> counts);
extern const LevelKernels<CountRowFn> kCountRowKernels;

}  // namespace qv
