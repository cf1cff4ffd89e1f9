// PixelLuminance: the BT.601 luminance 0.587 G + 0.299 R + 0.114 B of a pixel,
// exact and truncated.
//
// The weights are the IEEE doubles nearest to 0.299, 0.587 and 0.114. Each of them
// times 2^56 is an integer below 2^56, so the weighted sum is an exact integer
// product sum, and the truncated luminance is that sum shifted right by 56 bits. It
// equals the extended-precision evaluation (products first, then the sum green, red,
// blue) for every pixel. The three integers add up to 2^56 − 3, so white gives 254
// and a grey (v, v, v) gives v − 1.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint64_t kLumaRed = static_cast<std::uint64_t>(0.299 * 0x1p56);
inline constexpr std::uint64_t kLumaGreen = static_cast<std::uint64_t>(0.587 * 0x1p56);
inline constexpr std::uint64_t kLumaBlue = static_cast<std::uint64_t>(0.114 * 0x1p56);
static_assert(kLumaRed + kLumaGreen + kLumaBlue == (std::uint64_t{1} << 56) - 3);

constexpr std::uint8_t PixelLuminance(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  const std::uint64_t sum = kLumaGreen * green + kLumaRed * red + kLumaBlue * blue;
  return static_cast<std::uint8_t>(sum >> 56);
}

}  // namespace qv
