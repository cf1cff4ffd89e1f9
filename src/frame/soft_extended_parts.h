// The pieces the software extended type is built from, shared by its arithmetic
// and its power function.
#pragma once

#include <bit>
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

SoftExtended Infinity(bool negative);
SoftExtended Zero(bool negative);
// The x87 unit's default NaN (the negative quiet NaN it gives for invalid operations).
SoftExtended DefaultNaN();

inline Parts Unpack(SoftExtended x) {
  Parts p;
  p.negative = x.SignBit();
  const int field = x.SignExponent() & kExponentMask;
  std::uint64_t m = x.Significand();
  if (field == kExponentMask) {
    p.kind = (m << 1) == 0 ? Kind::kInfinity : Kind::kNaN;
    p.significand = m;
    return p;
  }
  if (m == 0) {
    p.kind = Kind::kZero;
    return p;
  }
  // A denormal has the exponent of the smallest normal number.
  int exponent = (field == 0 ? 1 : field) - kExponentBias - 63;
  const int shift = std::countl_zero(m);
  m <<= shift;
  exponent -= shift;
  p.kind = Kind::kFinite;
  p.exponent = exponent;
  p.significand = m;
  return p;
}

// m × 2^exponent, plus less than one unit of m's last bit when sticky is set,
// rounded to nearest even at 64 bits, to a denormal below the normal range and to
// infinity above it.
inline SoftExtended Round(bool negative, int exponent, wide::U128 m, bool sticky) {
  const std::uint16_t sign = negative ? 0x8000u : 0u;
  if (wide::IsZero(m)) return SoftExtended::FromBits(sign, 0u);
  const int shift = wide::CountLeadingZeros(m);
  m = wide::ShiftLeft(m, shift);
  exponent -= shift;
  // m × 2^exponent with bit 127 of m set: the significand is m's upper half, and
  // its exponent field the one below.
  int field = exponent + 64 + 63 + kExponentBias;
  if (field <= 0) {
    // Gradual underflow: the significand moves right to the smallest exponent.
    m = wide::ShiftRightJam(m, 1 - field);
    field = 0;
  }
  std::uint64_t significand = m.hi;
  const std::uint64_t rest = m.lo;
  const bool half = (rest >> 63) != 0;
  const bool beyond = (rest << 1) != 0 || sticky;
  if (half && (beyond || (significand & 1u) != 0)) {
    ++significand;
    if (significand == 0) {
      significand = std::uint64_t{1} << 63;
      ++field;
    } else if (field == 0 && (significand >> 63) != 0) {
      field = 1;  // a denormal rounded up to the smallest normal number
    }
  }
  if (field >= kExponentMask) return Infinity(negative);
  return SoftExtended::FromBits(static_cast<std::uint16_t>(sign | field), significand);
}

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
