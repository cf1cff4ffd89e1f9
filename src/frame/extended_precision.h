// The precision that floating-point results are defined in.
//
// Every expression of the tone operations and of resample's interpolation is
// evaluated in the extended format (src/frame/extended.h): long double on the x87
// unit, or the software type where long double is another type or the build asks
// for it (QV_SOFT_EXTENDED), which needs no precision setting.
//
// The x87 unit rounds each step to the precision its control word selects. Linux
// starts every process at 64 bits. Windows starts a process at 53 bits (the
// default of the Microsoft runtime), where every long double step would round
// like a double; a host built with that runtime calls the DLL in that state. The
// exports that compute in long double therefore hold an ExtendedPrecisionScope,
// which selects 64 bits for the call and gives the caller back its own control
// word. The rounding mode is left as the caller set it.
#pragma once

#include <limits>

#if !defined(QV_SOFT_EXTENDED)
static_assert(std::numeric_limits<long double>::digits == 64,
              "qvimage computes in long double only where it is the x87 80-bit type (a 64-bit "
              "significand): its results are defined in that precision. This compiler's long "
              "double is another type (MSVC's is double); build with QVIMAGE_SOFT_EXTENDED=ON.");
#endif

namespace qv {

class ExtendedPrecisionScope {
 public:
#if !defined(QV_SOFT_EXTENDED) && defined(_WIN32) && (defined(__i386__) || defined(__x86_64__)) && \
    defined(__GNUC__)
  ExtendedPrecisionScope() {
    asm volatile("fnstcw %0" : "=m"(saved_));
    const unsigned short extended = static_cast<unsigned short>(saved_ | kPrecisionBits);
    if (extended != saved_) asm volatile("fldcw %0" : : "m"(extended));
  }
  ~ExtendedPrecisionScope() {
    if ((saved_ & kPrecisionBits) != kPrecisionBits) asm volatile("fldcw %0" : : "m"(saved_));
  }

 private:
  static constexpr unsigned short kPrecisionBits = 0x0300;  // PC field: 11 = 64 bits
  unsigned short saved_ = 0;
#else
  // Elsewhere the unit is at 64 bits already, or the library does not use it. Not defaulted, so
  // that a scope variable does not count as unused.
  ExtendedPrecisionScope() {}  // NOLINT(modernize-use-equals-default)
#endif
  ExtendedPrecisionScope(const ExtendedPrecisionScope&) = delete;
  ExtendedPrecisionScope& operator=(const ExtendedPrecisionScope&) = delete;
};

}  // namespace qv
