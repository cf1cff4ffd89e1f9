// The x87 extended type beside the software one, where the compiler has it: the
// same 80 bits, so the two are compared bit for bit.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "frame/soft_extended.h"

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64 && LDBL_MAX_EXP == 16384
#define QV_TEST_HAS_X87 1

namespace qv::test {

inline SoftExtended FromX87(long double x) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &x, 10);
  std::uint64_t significand = 0;
  std::uint16_t signExponent = 0;
  std::memcpy(&significand, bytes, 8);
  std::memcpy(&signExponent, bytes + 8, 2);
  return SoftExtended::FromBits(signExponent, significand);
}

inline long double ToX87(SoftExtended x) {
  unsigned char bytes[16] = {};
  const std::uint64_t significand = x.Significand();
  const std::uint16_t signExponent = x.SignExponent();
  std::memcpy(bytes, &significand, 8);
  std::memcpy(bytes + 8, &signExponent, 2);
  long double value = 0;
  std::memcpy(&value, bytes, 10);
  return value;
}

// Equal bits; any two NaNs count as equal only when their bits are.
inline bool SameBits(SoftExtended a, long double b) {
  const SoftExtended c = FromX87(b);
  return a.SignExponent() == c.SignExponent() && a.Significand() == c.Significand();
}

// The x87 unit at 64-bit precision for the scope (a Windows process may start at
// 53), the caller's control word back afterwards.
class X87PrecisionScope {
 public:
  X87PrecisionScope() {
    asm volatile("fnstcw %0" : "=m"(saved_));
    const auto extended = static_cast<unsigned short>(saved_ | 0x0300u);
    asm volatile("fldcw %0" : : "m"(extended));
  }
  ~X87PrecisionScope() { asm volatile("fldcw %0" : : "m"(saved_)); }
  X87PrecisionScope(const X87PrecisionScope&) = delete;
  X87PrecisionScope& operator=(const X87PrecisionScope&) = delete;

 private:
  unsigned short saved_ = 0;
};

// The processor's own f2xm1 and fyl2xp1, as the C library's power runs them.
inline SoftExtended HardwareTwoToMinusOne(SoftExtended f) {
  long double r = 0;
  asm("f2xm1" : "=t"(r) : "0"(ToX87(f)));
  return FromX87(r);
}
inline SoftExtended HardwareLogTwoOnePlus(SoftExtended z) {
  long double r = 0;
  asm("fyl2xp1" : "=t"(r) : "0"(ToX87(z)), "u"(1.0L) : "st(1)");
  return FromX87(r);
}

}  // namespace qv::test

#endif
