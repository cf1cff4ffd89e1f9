// SoftExtended: the x87 extended format in software.
//
// A 64-bit significand with an explicit integer bit, a 15-bit exponent biased by
// 16383 and a sign, stored as the x87 unit stores them. Every operation rounds once
// to nearest, ties to even, at 64 bits, exactly as the unit does at its 64-bit
// precision: add, subtract, multiply, divide and square root, with gradual underflow
// into the format's denormals and overflow to infinity. Conversions from integers and
// doubles are exact; the conversion to double rounds once, from the 64-bit value;
// conversions to integers truncate toward zero.
//
// The library's expressions reach zeros, infinities (gamma's table for a negative
// or tiny gamma) and the denormals (its powers underflow), all as the unit gives
// them. What they cannot reach follows the IEEE rules without every x87
// particular: a NaN operand gives a quiet NaN (the larger significand of two), an
// invalid operation the unit's default NaN, and a conversion to an integer of a NaN,
// an infinity or a value out of the 64-bit range gives INT64_MIN, the unit's integer
// indefinite (narrower integer types take its low bits). The exceptions are not
// signalled, the unsupported encodings (unnormals, pseudo-denormals) are read as
// the value their bits give, and the rounding is always to nearest: the results
// are defined in that mode, whatever mode a host may have set.
#pragma once

#include <concepts>
#include <cstdint>

namespace qv {

class SoftExtended {
 public:
  constexpr SoftExtended() = default;  // +0
  SoftExtended(double value);          // NOLINT(google-explicit-constructor): as long double
  SoftExtended(int value) : SoftExtended(static_cast<long long>(value)) {}                // NOLINT
  SoftExtended(unsigned value) : SoftExtended(static_cast<unsigned long long>(value)) {}  // NOLINT
  SoftExtended(long value) : SoftExtended(static_cast<long long>(value)) {}               // NOLINT
  SoftExtended(unsigned long value)
      : SoftExtended(static_cast<unsigned long long>(value)) {}  // NOLINT
  SoftExtended(long long value);                                 // NOLINT
  SoftExtended(unsigned long long value);                        // NOLINT

  // The value with these fields: bit 15 of signExponent the sign, bits 0–14 the
  // biased exponent; significand with its integer bit (bit 63).
  static constexpr SoftExtended FromBits(std::uint16_t signExponent, std::uint64_t significand) {
    SoftExtended x;
    x.signExponent_ = signExponent;
    x.significand_ = significand;
    return x;
  }
  constexpr std::uint16_t SignExponent() const { return signExponent_; }
  constexpr std::uint64_t Significand() const { return significand_; }

  explicit operator double() const;
  // Truncation toward zero through the 64-bit integer (INT64_MIN when out of range).
  template <std::integral T>
  explicit operator T() const {
    return static_cast<T>(TruncateToInt64());
  }
  std::int64_t TruncateToInt64() const;

  bool IsNaN() const;
  bool IsInf() const;
  bool IsZero() const;
  bool SignBit() const { return (signExponent_ & 0x8000u) != 0; }

  friend SoftExtended operator+(SoftExtended a, SoftExtended b);
  friend SoftExtended operator-(SoftExtended a, SoftExtended b);
  friend SoftExtended operator*(SoftExtended a, SoftExtended b);
  friend SoftExtended operator/(SoftExtended a, SoftExtended b);
  friend SoftExtended operator-(SoftExtended a) {
    return FromBits(static_cast<std::uint16_t>(a.signExponent_ ^ 0x8000u), a.significand_);
  }
  SoftExtended& operator+=(SoftExtended b) { return *this = *this + b; }
  SoftExtended& operator-=(SoftExtended b) { return *this = *this - b; }
  SoftExtended& operator*=(SoftExtended b) { return *this = *this * b; }
  SoftExtended& operator/=(SoftExtended b) { return *this = *this / b; }

  // IEEE comparisons: a NaN is unordered with everything, −0 equals +0.
  friend bool operator==(SoftExtended a, SoftExtended b) { return Compare(a, b) == 0; }
  friend bool operator<(SoftExtended a, SoftExtended b) { return Compare(a, b) == -1; }
  friend bool operator>(SoftExtended a, SoftExtended b) { return Compare(a, b) == 1; }
  friend bool operator<=(SoftExtended a, SoftExtended b) {
    const int c = Compare(a, b);
    return c == -1 || c == 0;
  }
  friend bool operator>=(SoftExtended a, SoftExtended b) {
    const int c = Compare(a, b);
    return c == 1 || c == 0;
  }

 private:
  // −1, 0 or 1; 2 when unordered.
  static int Compare(SoftExtended a, SoftExtended b);

  std::uint16_t signExponent_ = 0;
  std::uint64_t significand_ = 0;
};

// The correctly rounded square root (−0 for −0, a NaN below zero).
SoftExtended Sqrt(SoftExtended x);

// x raised to y, exactly as the C library's extended power on x86-64 computes it
// (glibc's powl: its special cases, exact powering for the integers below 4, and its
// extra-precision logarithm), with its two x87 transcendental steps, 2^f − 1 and
// log2(1 + z), correctly rounded (see soft_extended_pow.cpp).
SoftExtended Pow(SoftExtended x, SoftExtended y);

}  // namespace qv
