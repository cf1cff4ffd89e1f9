// Extended: the type every expression the library defines in extended precision is
// computed in (a 64-bit significand, the x87 exponent range, each step rounded to
// nearest even).
//
// Where long double is the x87 80-bit type, it is long double, computed by the unit.
// Elsewhere, and on x86 too when the build sets QV_SOFT_EXTENDED, it is
// SoftExtended, the same format in software: the same bytes, with no x87 arithmetic.
// The expressions are written once, as templates over the number type where a test
// compares the two, and read the same in both modes: Pow and Sqrt are the power and
// root of either type.
#pragma once

#include <cmath>
#include <limits>

#include "frame/soft_extended.h"

namespace qv {

#if defined(QV_SOFT_EXTENDED)
using Extended = SoftExtended;
#else
static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384,
              "long double is not the x87 80-bit type here: its results would differ from the "
              "library's; build with QVIMAGE_SOFT_EXTENDED=ON (the software extended type)");
using Extended = long double;
#endif

inline long double Pow(long double x, long double y) { return std::pow(x, y); }
inline long double Sqrt(long double x) { return std::sqrt(x); }

}  // namespace qv
