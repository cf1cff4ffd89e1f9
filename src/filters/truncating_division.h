// Exact truncating division of bounded integers by a divisor fixed for a whole call,
// as one multiplication and one shift instead of a hardware division per value.
//
// For |n| < 2^N and a = |divisor|, take l = ⌈log2 a⌉ and m = ⌈2^(N+l) / a⌉. Then
// m × a − 2^(N+l) < a ≤ 2^l, which makes ⌊n / a⌋ = ⌊n × m / 2^(N+l)⌋ for every
// 0 ≤ n < 2^N; the sign is applied afterwards, so the quotient truncates toward zero
// exactly as the C++ division does. m < 2^(N+1), so for N ≤ 15 the product fits 32
// bits, and for N ≤ 31 it fits 64.
#pragma once

#include <bit>
#include <cstdint>

namespace qv {

class TruncatingDivider {
 public:
  // divisor ≠ 0; every numerator later divided has a magnitude ≤ maxMagnitude < 2^31.
  TruncatingDivider(std::int16_t divisor, std::uint32_t maxMagnitude) {
    const std::uint32_t a = divisor < 0 ? static_cast<std::uint32_t>(-std::int32_t{divisor})
                                        : static_cast<std::uint32_t>(divisor);
    const std::uint32_t n = static_cast<std::uint32_t>(std::bit_width(maxMagnitude));
    const std::uint32_t l = static_cast<std::uint32_t>(std::bit_width(a - 1u));
    shift_ = n + l;
    multiplier_ = static_cast<std::uint32_t>(((std::uint64_t{1} << shift_) + a - 1u) / a);
    narrow_ = n <= 15;
    divisorSign_ = divisor < 0 ? ~0u : 0u;
  }

  // True when every product fits 32 bits (DivideNarrow may be used).
  bool Narrow() const { return narrow_; }

  // The parts of the rule, for vector loops that apply it lane by lane: the
  // quotient's magnitude is (|n| × Multiplier()) >> Shift(), negated when the signs
  // of n and the divisor differ (DivisorSign() is all ones for a negative divisor).
  std::uint32_t Multiplier() const { return multiplier_; }
  std::uint32_t Shift() const { return shift_; }
  std::uint32_t DivisorSign() const { return divisorSign_; }

  [[gnu::always_inline]] std::int32_t Divide(std::int32_t n) const {
    const std::uint32_t sign = SignOf(n);
    const auto q = static_cast<std::uint32_t>((std::uint64_t{Magnitude(n, sign)} * multiplier_) >> shift_);
    return Signed(q, sign);
  }
  // Only when Narrow().
  [[gnu::always_inline]] std::int32_t DivideNarrow(std::int32_t n) const {
    const std::uint32_t sign = SignOf(n);
    return Signed((Magnitude(n, sign) * multiplier_) >> shift_, sign);
  }

 private:
  // All ones for a negative n, else 0. Branch-free, so loops over many values
  // vectorise.
  static std::uint32_t SignOf(std::int32_t n) { return 0u - (static_cast<std::uint32_t>(n) >> 31); }
  static std::uint32_t Magnitude(std::int32_t n, std::uint32_t sign) {
    return (static_cast<std::uint32_t>(n) ^ sign) - sign;
  }
  // The quotient is negative when exactly one of numerator and divisor is.
  std::int32_t Signed(std::uint32_t q, std::uint32_t numeratorSign) const {
    const std::uint32_t sign = numeratorSign ^ divisorSign_;
    return static_cast<std::int32_t>((q ^ sign) - sign);
  }

  std::uint32_t multiplier_ = 1;
  std::uint32_t shift_ = 0;
  bool narrow_ = false;
  std::uint32_t divisorSign_ = 0;
};

// The same rule for numerators of at most 15 bits (|n| ≤ maxMagnitude ≤ 32,767) in
// 16-bit lanes: the quotient is the high half of a 16 × 16-bit unsigned product
// shifted right by s, with m = ⌈2^(16+s) / a⌉. Writing m × a = 2^(16+s) + e (0 ≤ e <
// a) and n = q × a + r, n × m / 2^(16+s) = q + (r + n × e / 2^(16+s)) / a, so the rule
// is exact for every n ≤ maxMagnitude when maxMagnitude × e < 2^(16+s). s = l − 1
// always passes (e < a ≤ 2^l and n < 2^15), and m < 2^16 for every a ≥ 2; the
// smallest s that passes is taken, often 0 (every power of two, and 9 for sums of up
// to 9 × 255), which leaves the shift out. A divisor of ±1 only applies the sign.
class ShortTruncatingDivider {
 public:
  explicit ShortTruncatingDivider(std::int16_t divisor, std::uint32_t maxMagnitude = 32767) {
    const std::uint32_t a = divisor < 0 ? static_cast<std::uint32_t>(-std::int32_t{divisor})
                                        : static_cast<std::uint32_t>(divisor);
    const std::uint64_t bound = maxMagnitude < 32767u ? maxMagnitude : 32767u;
    identity_ = a == 1;
    if (!identity_) {
      const std::uint32_t l = static_cast<std::uint32_t>(std::bit_width(a - 1u));
      for (std::uint32_t s = 0; s < l; ++s) {
        const std::uint64_t power = std::uint64_t{1} << (16u + s);
        const std::uint64_t m = (power + a - 1u) / a;
        if (bound * (m * a - power) < power || s + 1 == l) {
          multiplier_ = static_cast<std::uint16_t>(m);
          shift_ = static_cast<std::uint16_t>(s);
          break;
        }
      }
    }
    divisorSign_ = divisor < 0 ? 0xFFFFu : 0u;
  }

  bool Identity() const { return identity_; }
  std::uint16_t Multiplier() const { return multiplier_; }
  std::uint16_t Shift() const { return shift_; }
  std::uint16_t DivisorSign() const { return divisorSign_; }

  // The rule one value at a time, as the vector loops apply it; |n| ≤ 32,767.
  std::int16_t Divide(std::int16_t n) const {
    const std::uint16_t sign = n < 0 ? 0xFFFFu : 0u;
    const auto magnitude = static_cast<std::uint16_t>((static_cast<std::uint16_t>(n) ^ sign) - sign);
    const std::uint16_t q =
        identity_ ? magnitude
                  : static_cast<std::uint16_t>(((std::uint32_t{magnitude} * multiplier_) >> 16) >> shift_);
    const auto s = static_cast<std::uint16_t>(sign ^ divisorSign_);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((q ^ s) - s));
  }

 private:
  bool identity_ = true;
  std::uint16_t multiplier_ = 0;
  std::uint16_t shift_ = 0;
  std::uint16_t divisorSign_ = 0;
};

}  // namespace qv
