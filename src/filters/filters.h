// The neighbourhood filters: selected channels of a 24-bit image rewritten in place
// from each pixel's surroundings as they were before the call, one progress report
// per row. The convolution engine and its presets return 1 when done and 0 when
// refused or when the memory manager refused a block; despeckle returns 0 always.
#pragma once

#include <cstdint>

namespace qv {

// Convolves the selected channels with a kw × kh kernel of weights, row by row:
// clamp(trunc(S / divisor) + bias, 0, 255), written only where it passes the change
// test against the old value (threshold ≥ 0: a change of at least threshold;
// threshold < 0: a change of at most −threshold).
std::int16_t FilterConvolution(void* image, std::uint16_t channels, const std::int16_t* kernel,
                               std::int16_t kw, std::int16_t kh, std::int16_t divisor,
                               std::int16_t bias, std::int16_t threshold);

// 3 × 3 box blur.
std::int16_t FilterBlur(void* image, std::uint16_t channels);
// 3 × 3 sharpen: the stronger kernel when any bit of `strong` is set.
std::int16_t FilterSharpen(void* image, std::uint16_t channels, std::uint16_t strong);

// Replaces a value by the neighbour closest to the mean of its eight neighbours when
// the two differ by more than the threshold.
std::int16_t FilterDespeckle(void* image, std::uint16_t channels, std::int16_t threshold);

}  // namespace qv
