# Results that depend on floating point are defined with a 64-bit significand: the
# x87 extended type, which GCC and Clang give `long double` on x86 (Linux, and
# Windows with mingw-w64). Where long double is another type (MSVC's double, the
# 128-bit quad type of AArch64), the library computes in SoftExtended, the same
# format in software (src/frame/soft_extended.h); QVIMAGE_SOFT_EXTENDED=ON selects
# it on x86 too. A build on long double that is not the x87 type would give other
# bytes: it stops here, and src/frame/extended.h asserts the same at compile time.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <limits>
static_assert(std::numeric_limits<long double>::digits == 64 &&
              std::numeric_limits<long double>::max_exponent == 16384, \"\");
int main() { return 0; }" QV_LONG_DOUBLE_IS_X87_EXTENDED)
if(QV_LONG_DOUBLE_IS_X87_EXTENDED)
  set(QV_SOFT_EXTENDED_DEFAULT OFF)
else()
  set(QV_SOFT_EXTENDED_DEFAULT ON)
endif()
option(QVIMAGE_SOFT_EXTENDED
  "Compute the extended-precision expressions in software, not on the x87 unit"
  ${QV_SOFT_EXTENDED_DEFAULT})
if(NOT QVIMAGE_SOFT_EXTENDED AND NOT QV_LONG_DOUBLE_IS_X87_EXTENDED)
  message(FATAL_ERROR
    "QVIMAGE_SOFT_EXTENDED=OFF needs a C++ compiler whose long double is the x87 80-bit "
    "type (a 64-bit significand): the library's results are defined in that precision. "
    "This compiler's long double is another type (MSVC's is double, AArch64's the 128-bit "
    "quad type), so it would give other bytes. Leave QVIMAGE_SOFT_EXTENDED on (the default "
    "here): the library then computes in its software extended type.")
endif()
if(QVIMAGE_SOFT_EXTENDED)
  message(STATUS "qvimage: extended precision in software (QVIMAGE_SOFT_EXTENDED=ON)")
else()
  message(STATUS "qvimage: extended precision on the x87 unit (QVIMAGE_SOFT_EXTENDED=OFF)")
endif()
