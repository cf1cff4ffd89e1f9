// What the library's exact results assume of the compiler, refused at build time
// rather than discovered as different bytes.
#include <cfloat>
#include <limits>

namespace qv {

#if !defined(QV_SOFT_EXTENDED)
// Gamma, auto levels and resample compute in the x87 extended format: a 64-bit
// significand. Built on long double (QV_SOFT_EXTENDED unset), long double must be
// that format: where it is double (53 bits) or the 128-bit IEEE format (113 bits),
// the library would build cleanly and give other bytes.
static_assert(std::numeric_limits<long double>::radix == 2 &&
                  std::numeric_limits<long double>::digits == 64 && LDBL_MANT_DIG == 64,
              "qvimage built on long double needs it to have a 64-bit significand (the x87 80-bit "
              "extended format, as on x86-64 Linux): its results are defined in that precision "
              "and would differ in any other; build with QVIMAGE_SOFT_EXTENDED=ON");
static_assert(std::numeric_limits<long double>::max_exponent == 16384,
              "qvimage needs the exponent range of the x87 extended format for long double");
#endif

}  // namespace qv
