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

}  // namespace qv
