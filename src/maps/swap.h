// The fast loops of the channel swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/dispatch.h"

namespace qv {

// Exchanges the bytes at offsets low and high (0 ≤ low < high ≤ 2) of every pixel of
// a run that starts on a pixel. Bytes outside the run are neither read nor written.
using SwapBytesFn = void(std::span<std::uint8_t> pixels, std::size_t low, std::size_t high);
extern const LevelKernels<SwapBytesFn> kSwapBytesKernels;

}  // namespace qv
