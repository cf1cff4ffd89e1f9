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

}  // namespace qv::soft
