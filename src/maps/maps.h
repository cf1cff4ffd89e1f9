// The colour maps: per-pixel rewrites of selected channels of a 24-bit image, in
// place, one progress report per row. Each returns 1 when done and 0 when refused.
#pragma once

#include <cstdint>

namespace qv {

std::int16_t MapInvert(void* image, std::uint16_t channels);
std::int16_t MapPosterize(void* image, std::uint16_t channels, std::int16_t levels);
std::int16_t MapThreshold(void* image, std::uint16_t channels, std::int16_t threshold);
std::int16_t MapSwap(void* image, std::uint16_t first, std::uint16_t second);
std::int16_t Desaturate(void* image);

}  // namespace qv
