// The blur and sharpen presets: one call of the convolution engine each, with a fixed
// 3 × 3 kernel whose weights add up to its divisor, so a flat area keeps its value.
#include <array>

#include "filters/filters.h"

namespace qv {

std::int16_t FilterBlur(void* image, std::uint16_t channels) {
  const std::array<std::int16_t, 9> kernel{1, 1, 1, 1, 1, 1, 1, 1, 1};
  return FilterConvolution(image, channels, kernel.data(), 3, 3, 9, 0, 0);
}

std::int16_t FilterSharpen(void* image, std::uint16_t channels, std::uint16_t strong) {
  // c + 2 × (c − m), written where it changes c by 3 or more.
  const std::array<std::int16_t, 9> strongKernel{-1, -1, -1, -1, 12, -1, -1, -1, -1};
  // c + 4/3 × (c − m), written where it changes c by 5 or more.
  const std::array<std::int16_t, 9> gentleKernel{-1, -1, -1, -1, 14, -1, -1, -1, -1};
  if (strong != 0) return FilterConvolution(image, channels, strongKernel.data(), 3, 3, 4, 0, 3);
  return FilterConvolution(image, channels, gentleKernel.data(), 3, 3, 6, 0, 5);
}

}  // namespace qv
