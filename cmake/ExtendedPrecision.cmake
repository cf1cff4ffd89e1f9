# Results that depend on floating point are defined with a 64-bit significand: the
# x87 extended type, which GCC and Clang give `long double` on x86 (Linux, and
# Windows with mingw-w64). A compiler whose long double is double (MSVC) or a
# 128-bit quad type cannot reproduce them byte for byte; refuse it at configure
# time. src/frame/extended_precision.h asserts the same at compile time.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <limits>
static_assert(std::numeric_limits<long double>::digits == 64, \"\");
int main() { return 0; }" QV_LONG_DOUBLE_HAS_64_BIT_SIGNIFICAND)
if(NOT QV_LONG_DOUBLE_HAS_64_BIT_SIGNIFICAND)
  message(FATAL_ERROR
    "qvimage needs a C++ compiler whose long double has a 64-bit significand (the x87 "
    "80-bit type): its results are defined in that precision. This compiler's long "
    "double is another type (MSVC's is double), so it cannot build the library exactly. "
    "Use GCC or Clang on x86; for Windows, mingw-w64 (see README).")
endif()
