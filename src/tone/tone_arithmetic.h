// The extended-precision expressions of the tone operations, written once over the
// number type X: the library computes them in Extended (src/frame/extended.h); the
// tests also compute them in long double and in SoftExtended side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "frame/extended.h"

namespace qv::tone_arithmetic {

inline constexpr double kHundredth = 0.01;
inline constexpr double kUnit = 1.0 / 255.0;  // the double nearest 1/255, just below it
inline constexpr double kScale = 255.0;
inline constexpr double kDarkClip = 0.005;  // fraction of the pixels clipped to black
inline constexpr double kBrightClip =
    0.01;  // fraction of the pixels at 250 or below clipped to white

// e = 1 / (g × 0.01), rounded to double; the largest finite double for g = ±0.
template <class X>
double GammaExponent(double gamma) {
  if (gamma == 0.0) return std::numeric_limits<double>::max();
  return static_cast<double>(X(1.0) / (X(gamma) * X(kHundredth)));
}

// (i × k)^e × 255, rounded to double. i × k is exact in the extended format, so
// 255 × k stays just below 1.
template <class X>
double GammaEntry(int i, double exponent) {
  const X base = X(i) * X(kUnit);
  return static_cast<double>(Pow(base, X(exponent)) * X(kScale));
}

// v × (entry / v) truncated, 255 from 255 up; v ≥ 1. The ratio first, then the
// product: the two roundings decide the byte.
template <class X>
std::uint8_t GammaValue(double entry, int v) {
  const X value(v);
  const X ratio = X(entry) / value;
  const X product = value * ratio;
  return product >= X(255.0) ? std::uint8_t{255} : static_cast<std::uint8_t>(product);
}

// How many pixels auto levels clips to black: pixelCount × 0.005, truncated.
template <class X>
std::int32_t DarkClipCount(std::int32_t pixelCount) {
  return static_cast<std::int32_t>(X(pixelCount) * X(kDarkClip));
}

// How many of the pixels at 250 or below it clips to white: × 0.01, truncated.
template <class X>
std::uint32_t BrightClipCount(std::uint32_t belowTop) {
  return static_cast<std::uint32_t>(X(belowTop) * X(kBrightClip));
}

// (lifted / range) × 255, truncated, 255 from 255 up; range ≠ 0.
template <class X>
std::uint8_t LevelScaled(int lifted, int range) {
  const X scaled = (X(lifted) / X(range)) * X(kScale);
  return scaled >= X(255.0) ? std::uint8_t{255} : static_cast<std::uint8_t>(scaled);
}

// weighted / total, rounded to double.
template <class X>
double HistogramMean(std::uint64_t weighted, std::uint64_t total) {
  return static_cast<double>(X(weighted) / X(total));
}

// The sample standard deviation of counts[first..last] about the stored mean,
// rounded to double; total ≥ 2.
template <class X>
double HistogramStdDev(std::span<const std::uint32_t, 256> counts, int first, int last, double mean,
                       std::uint64_t total) {
  X squares(0.0);
  for (int i = first; i <= last; ++i) {
    const X deviation = X(i) - X(mean);
    squares += X(counts[static_cast<std::size_t>(i)]) * (deviation * deviation);
  }
  return static_cast<double>(Sqrt(squares / X(total - 1)));
}

}  // namespace qv::tone_arithmetic
