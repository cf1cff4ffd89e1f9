// 128-bit unsigned arithmetic for the software extended type: a pair of 64-bit
// halves, with the 64 × 64 product and the 128 / 64 quotient from the compiler's
// 128-bit integer where it has one, from MSVC's intrinsics on x64, and from 32-bit
// pieces elsewhere (32-bit targets).
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SIZEOF_INT128__) && !defined(QV_WIDE_PORTABLE)
#define QV_WIDE_INT128 1
#elif defined(_MSC_VER) && defined(_M_X64) && !defined(QV_WIDE_PORTABLE)
#include <intrin.h>
#define QV_WIDE_MSVC_X64 1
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
constexpr U128 Sub(U128 a, U128 b) { return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo}; }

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
#if defined(QV_WIDE_INT128)
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#elif defined(QV_WIDE_MSVC_X64)
  std::uint64_t hi = 0;
  const std::uint64_t lo = _umul128(a, b, &hi);
  return {hi, lo};
#else
  constexpr std::uint64_t kLow = 0xffffffffu;
  const std::uint64_t a0 = a & kLow;
  const std::uint64_t a1 = a >> 32;
  const std::uint64_t b0 = b & kLow;
  const std::uint64_t b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0;
  const std::uint64_t p01 = a0 * b1;
  const std::uint64_t p10 = a1 * b0;
  const std::uint64_t middle = (p00 >> 32) + (p01 & kLow) + (p10 & kLow);
  return {a1 * b1 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & kLow)};
#endif
}

// (n / d, n % d) for n.hi < d, so that the quotient fits 64 bits.
inline std::uint64_t Divide(U128 n, std::uint64_t d, std::uint64_t* remainder) {
#if defined(QV_WIDE_INT128)
  __extension__ using u128 = unsigned __int128;
  const u128 v = (static_cast<u128>(n.hi) << 64) | n.lo;
  *remainder = static_cast<std::uint64_t>(v % d);
  return static_cast<std::uint64_t>(v / d);
#elif defined(QV_WIDE_MSVC_X64)
  return _udiv128(n.hi, n.lo, d, remainder);
#else
  // Bit by bit; the running remainder stays below d, so a bit shifted out of it
  // means it passed d.
  std::uint64_t q = 0;
  std::uint64_t r = n.hi;
  std::uint64_t lo = n.lo;
  for (int i = 0; i < 64; ++i) {
    const bool carry = (r >> 63) != 0;
    r = (r << 1) | (lo >> 63);
    lo <<= 1;
    q <<= 1;
    if (carry || r >= d) {
      r -= d;
      q |= 1u;
    }
  }
  *remainder = r;
  return q;
#endif
}

}  // namespace qv::wide
