// The two walks behind Resample: the reference loop, which defines the result, and
// the fast loop, which writes the same bytes. Both walk the source rows in memory
// order and report (source row, source height) after each; both take positions from
// integer error accumulation, so destination pixel j of row i comes from source
// column floor(j × W / w) and row floor(i × H / h), with no half-pixel offset.
#pragma once

#include <cstdint>

#include "frame/packed_dib.h"

namespace qv {

// The interpolation weight acc / n as the walk holds it: the quotient formed in
// extended precision and stored as a double.
inline double ResampleWeight(std::uint32_t acc, std::uint32_t n) {
  return static_cast<double>(static_cast<long double>(acc) / static_cast<long double>(n));
}

// Fills the target's rows from the source; the target is w × h, both at least 1,
// the source 24-bit with at least one row.
void ResampleReference(PackedDib source, PackedDib target, bool interpolate);
void ResampleFast(PackedDib source, PackedDib target, bool interpolate);

}  // namespace qv
