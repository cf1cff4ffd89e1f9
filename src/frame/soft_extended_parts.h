// The pieces the software extended type is built from, shared by its arithmetic
// and its power function.
#pragma once

#include <cstdint>

#include "frame/soft_extended.h"
#include "frame/wide_integer.h"

namespace qv::soft {

inline constexpr int kExponentBias = 16383;
inline constexpr int kExponentMask = 0x7fff;

enum class Kind { kZero, kFinite, kInfinity, kNaN };

// A finite nonzero value is significand × 2^exponent with bit 63 of the
// significand set (denormals normalised).
struct Parts {
  Kind kind = Kind::kZero;
  bool negative = false;
  int exponent = 0;
  std::uint64_t significand = 0;
};

Parts Unpack(SoftExtended x);

// m × 2^exponent, plus less than one unit of m's last bit when sticky is set,
// rounded to nearest even at 64 bits, to a denormal below the normal range and to
// infinity above it.
SoftExtended Round(bool negative, int exponent, wide::U128 m, bool sticky);

SoftExtended Infinity(bool negative);
SoftExtended Zero(bool negative);
// The x87 unit's default NaN (the negative quiet NaN it gives for invalid operations).
SoftExtended DefaultNaN();

// The two x87 transcendental instructions the power is built on: f2xm1 (2^f − 1,
// |f| ≤ 1) and fyl2xp1 with y = 1 (log2(1 + z), |z| < 2^-8 as the power uses it).
struct PowSteps {
  SoftExtended (*twoToMinusOne)(SoftExtended f);
  SoftExtended (*logTwoOnePlus)(SoftExtended z);
};

// Both correctly rounded: what Pow uses.
PowSteps CorrectlyRoundedPowSteps();

// Pow with the given instructions; tests plug in the processor's own to compare the
// rest of the computation with the C library step for step.
SoftExtended PowWith(SoftExtended x, SoftExtended y, const PowSteps& steps);

}  // namespace qv::soft
