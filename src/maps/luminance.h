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
#include <span>

#include "frame/byte_map.h"
#include "frame/dispatch.h"

namespace qv {

inline constexpr std::uint64_t kLumaRed = static_cast<std::uint64_t>(0.299 * 0x1p56);
inline constexpr std::uint64_t kLumaGreen = static_cast<std::uint64_t>(0.587 * 0x1p56);
inline constexpr std::uint64_t kLumaBlue = static_cast<std::uint64_t>(0.114 * 0x1p56);
static_assert(kLumaRed + kLumaGreen + kLumaBlue == (std::uint64_t{1} << 56) - 3);

constexpr std::uint8_t PixelLuminance(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  const std::uint64_t sum = kLumaGreen * green + kLumaRed * red + kLumaBlue * blue;
  return static_cast<std::uint8_t>(sum >> 56);
}

// The same luminance from 16-bit weights, for vector lanes of 32 bits.
//
// Each double weight is its three decimals plus a tiny error: 1000 K = 2^56 c + e
// with c = 299, 587, 114 and e = −864, −2432, 296 for red, green and blue. So
// Y = ⌊(N + d / 2^56) / 1000⌋ with N = 299 R + 587 G + 114 B and d = e · pixel,
// |d| < 2^20. Where N is no multiple of 1000 the tiny d cannot move the quotient;
// where it is, the quotient drops by one exactly when d < 0. Both cases are
// ⌊(N − [d < 0]) / 1000⌋, and that quotient is ⌊⌊(N − [d < 0]) / 8⌋ × 33555 / 2^22⌋
// for every value below 2^18. The tests check the equality for all 2^24 pixels.
inline constexpr std::int16_t kLumaDecimal[3] = {114, 587, 299};  // blue, green, red
inline constexpr std::int16_t kLumaError[3] = {296, -2432, -864};
inline constexpr std::uint32_t kThousandthReciprocal = 33555;  // ⌈2^22 / 125⌉

constexpr std::uint8_t PixelLuminanceBy16BitParts(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  const std::int32_t n = kLumaDecimal[0] * blue + kLumaDecimal[1] * green + kLumaDecimal[2] * red;
  const std::int32_t d = kLumaError[0] * blue + kLumaError[1] * green + kLumaError[2] * red;
  const auto eighths = static_cast<std::uint32_t>(n - (d < 0 ? 1 : 0)) >> 3;
  return static_cast<std::uint8_t>((eighths * kThousandthReciprocal) >> 22);
}

// The fast loops of desaturate and the luminance threshold: every pixel of the run
// gets its luminance, through the map when there is one, in all three bytes.
using GreyFromLuminanceFn = void(std::span<std::uint8_t> pixels, const ByteMap* map);
extern const LevelKernels<GreyFromLuminanceFn> kGreyFromLuminanceKernels;

}  // namespace qv
