// 128-bit unsigned arithmetic for the software extended type: a pair of 64-bit
// halves, with the 64 × 64 product and the 128 / 64 quotient from the compiler's
// 128-bit integer where it has one, else from MSVC's intrinsics.
#pragma once

#include <bit>
#include <cstdint>

#if !defined(__SIZEOF_INT128__) && defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#define QV_WIDE_MSVC_X64 1
#elif !defined(__SIZEOF_INT128__)
#error "the software extended type needs a 128-bit integer (GCC, Clang) or MSVC's x64 intrinsics"
#endif

namespace qv::wide {

struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

constexpr bool IsZero(U128 a) { return (a.hi | a.lo) == 0; }
constexpr bool Less(U128 a, U128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

constexpr U128 Add(U128 a, U128 b) {
  const std::uint64_t lo = a.lo + b.lo;
  return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
}
constexpr U128 Sub(U128 a, U128 b) {
  return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
}

// a << s for 0 ≤ s < 128.
constexpr U128 ShiftLeft(U128 a, int s) {
  if (s == 0) return a;
  if (s >= 64) return {a.lo << (s - 64), 0};
  return {(a.hi << s) | (a.lo >> (64 - s)), a.lo << s};
}

// a >> s for s ≥ 0, with every bit shifted out ORed into the lowest bit.
constexpr U128 ShiftRightJam(U128 a, int s) {
  if (s == 0) return a;
  if (s >= 128) return {0, IsZero(a) ? 0u : 1u};
  U128 r;
  bool lost = false;
  if (s >= 64) {
    const int t = s - 64;
    lost = a.lo != 0 || (t != 0 && (a.hi << (64 - t)) != 0);
    r = {0, t == 0 ? a.hi : a.hi >> t};
  } else {
    lost = (a.lo << (64 - s)) != 0;
    r = {a.hi >> s, (a.lo >> s) | (a.hi << (64 - s))};
  }
  if (lost) r.lo |= 1u;
  return r;
}

constexpr int CountLeadingZeros(U128 a) {
  return a.hi != 0 ? std::countl_zero(a.hi) : 64 + std::countl_zero(a.lo);
}

inline U128 Multiply(std::uint64_t a, std::uint64_t b) {
#if defined(QV_WIDE_MSVC_X64)
  std::uint64_t hi = 0;
  const std::uint64_t lo = _umul128(a, b, &hi);
  return {hi, lo};
#else
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#endif
}

// (n / d, n % d) for n.hi < d, so that the quotient fits 64 bits.
inline std::uint64_t Divide(U128 n, std::uint64_t d, std::uint64_t* remainder) {
#if defined(QV_WIDE_MSVC_X64)
  return _udiv128(n.hi, n.lo, d, remainder);
#else
  __extension__ using u128 = unsigned __int128;
  const u128 v = (static_cast<u128>(n.hi) << 64) | n.lo;
  *remainder = static_cast<std::uint64_t>(v % d);
  return static_cast<std::uint64_t>(v / d);
#endif
}

}  // namespace qv::wide
