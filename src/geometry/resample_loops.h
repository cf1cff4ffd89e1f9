// The loops behind Resample: the reference walk, which defines the result, and the
// fast walk, which writes the same bytes. Both walk the source rows in memory order
// and report (source row, source height) after each; both take positions from
// integer error accumulation, so destination pixel j of row i comes from source
// column floor(j × W / w) and row floor(i × H / h), with no half-pixel offset.
#pragma once

#include <cstdint>

#include "frame/extended.h"
#include "frame/packed_dib.h"

namespace qv {

// The interpolation weight acc / n as the walk holds it: the quotient formed in
// extended precision and stored as a double.
template <class X>
double ResampleWeightIn(std::uint32_t acc, std::uint32_t n) {
  return static_cast<double>(X(acc) / X(n));
}
inline double ResampleWeight(std::uint32_t acc, std::uint32_t n) {
  return ResampleWeightIn<Extended>(acc, n);
}

// T(d × weight): the product of an integer difference and a weight is exact in
// extended precision (8 + 53 significant bits), then truncated toward zero. A double
// product would round first, and 3 × (1/3 as a double) would become 1 instead of 0.
template <class X>
int TruncatedProductIn(int difference, double weight) {
  return static_cast<int>(X(difference) * X(weight));
}

// Whether the double weight of acc / n lies below the quotient i / g it stands for
// (acc / n = i / g in lowest terms, g ≤ 255): weight × g < i, exact in extended
// precision (53 + 8 significant bits).
template <class X>
bool WeightFallsShort(double weight, std::uint32_t numerator, std::uint32_t denominator) {
  return X(weight) * X(denominator) < X(numerator);
}

// The truncated product T(d × ResampleWeight(acc, n)) of every difference
// |d| ≤ 255 as integer arithmetic: sign(d) × ((|d| × (high × 2^16 + low)) >> 23).
// `high` is below 2^7, so the product fits 16-bit lanes as |d| × high plus the high
// half of |d| × low.
struct TruncationWeight {
  std::uint16_t high = 0;
  std::uint16_t low = 0;
};

// The weight for acc / n, 0 ≤ acc < n ≤ 32767.
TruncationWeight MakeTruncationWeight(std::uint32_t acc, std::uint32_t n);

// T(d × weight) as the fast loops compute it, one value at a time.
inline int TruncateWeighted(int d, TruncationWeight weight) {
  const auto a = static_cast<std::uint32_t>(d < 0 ? -d : d);
  const std::uint32_t q = (a * weight.high + ((a * weight.low) >> 16)) >> 7;
  return d < 0 ? -static_cast<int>(q) : static_cast<int>(q);
}

// The threads the fast walk uses: the parallel row walk's count for the source rows,
// each weighed by the bytes the walk reads and writes per source row (its share of
// the source and of the target). Sizing by the target alone gave a twofold reduction
// of a 16 MB image four threads, though it reads four times what it writes.
unsigned ResampleThreads(PackedDib source, PackedDib target);

// Whether Resample has the fast walk stream the target's rows: a result larger than
// its source, large enough to stream (frame/streaming.h), into memory that has its
// pages.
bool ResampleStreams(PackedDib source, PackedDib target);

// Fill the target's rows from the source; the target is w × h, both at least 1,
// the source 24-bit with at least one row. The fast walk writes the destination rows
// with streaming stores when `streamed`; the bytes are the same either way.
void ResampleReference(PackedDib source, PackedDib target, bool interpolate);
void ResampleFast(PackedDib source, PackedDib target, bool interpolate, bool streamed);

}  // namespace qv
