// The fast loop of despeckle: one body, compiled at every instruction-set level
// (frame/simd.h).
//
// A loop works on a run of a row (filter_runs.h), all three channels together: a
// byte's eight neighbours lie 0, 3 and 6 bytes on in three consecutive copy rows (the
// middle one of the middle row left out), so the run's bytes are independent lanes.
// The mean needs 16 bits (the sum reaches 2,040); the distances, the choice and the
// change test work on bytes. The choice takes the least distance of the eight, then
// the first neighbour in their order at that distance: the one the reference's
// strictly-closer scan keeps, found with one compare and one select per neighbour.
// The last, shorter vector of a run is loaded and stored partially (under masks at
// AVX-512), so no byte past the run is read or written. With all three channels
// selected, the channel pattern is not read.
//
// With no progress callback installed as the call starts, the padded copy is not
// made: each image row is filtered in place (WalkRowsInPlace), its rows above and
// below read as they were, and its own bytes stored as they were into the row kept
// for the next row just before the vector writes them. The bytes left of a vector
// in its own row are written by then, and come from the vector before as it was
// read; the row's first vector and its last few bytes go through windows built on
// the stack, where the edge pixels are repeated.
//
// A build with no vector level keeps a plain loop that its compiler vectorises.
#if !defined(QV_SIMD_PASS)

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "filters/filter_runs.h"
#include "filters/isolated_pixels_loops.h"
#include "frame/dispatch.h"

namespace qv {
namespace {

struct DespecklePlan {
  std::size_t rowLength;      // bytes from one copy row to the next
  std::uint16_t writeFrom;    // the smallest change that is written, 0 … 255
  const std::uint8_t* selected;  // the channel pattern from the first byte's channel on
  bool allSelected;           // all three channels: no byte needs the pattern
};

using RunKernel = void(const FilterRun& run, const DespecklePlan& plan);
// One image row in place (WalkRowsInPlace); plan.rowLength is not used.
using RowKernel = void(const OriginalRows& rows, std::span<std::uint8_t> pixels, const DespecklePlan& plan);

// The bytes of a row's scratch in the in-place walk: the sums of three neighbours of
// the row below at every vector of the loop, kept for the row after next (whose row
// above it is), for rows of even and of odd numbers.
constexpr std::size_t RowScratchBytes(std::size_t rowBytes) { return 2 * 2 * rowBytes; }

// Distances from a window's first byte to its eight neighbours, in their order.
std::array<std::size_t, 8> NeighbourOffsets(std::size_t rowLength) {
  return {0, 3, 6, rowLength, rowLength + 6, 2 * rowLength, 2 * rowLength + 3, 2 * rowLength + 6};
}

}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "filters/isolated_pixels_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {
namespace {

const LevelKernels<RunKernel> kRunKernels = QV_SIMD_KERNELS(DespeckleRun);
const LevelKernels<RowKernel> kRowKernels = QV_SIMD_KERNELS(DespeckleRowInPlace);

}  // namespace

std::vector<SimdLevel> DespeckleKernelLevels() { return LevelsWithOwnKernel(kRunKernels); }

void DespeckleFast(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels,
                   std::int16_t threshold) {
  // A change c (0 … 255) is written when c > threshold.
  const int writeFrom = std::clamp<int>(threshold + 1, 0, 256);
  if (SelectsNoChannel(channels) || writeFrom > 255) {
    // No byte is written: the rows are only walked and reported.
    WalkRows(dib, [](std::uint32_t) {});
    return;
  }
  const RunChannelPattern selected = MakeRunChannelPattern(channels);
  const DespecklePlan plan{copy.RowLength(), static_cast<std::uint16_t>(writeFrom), selected.data(),
                           (channels & 7u) == 7u};
  if (!copy.Filled()) {
    RowKernel* const rowKernel = PickKernel(kRowKernels);
    const std::size_t scratchBytes = RowScratchBytes(std::size_t{kPixelBytes} * dib.PixelsPerRow());
    if (WalkRowsInPlace(dib, scratchBytes,
                        [&](const OriginalRows& rows) { rowKernel(rows, dib.RowPixels(rows.y), plan); })) {
      return;
    }
    copy.Fill(dib);
  }
  RunKernel* const kernel = PickKernel(kRunKernels);
  WalkRuns(dib, copy, [&](const FilterRun& run) { kernel(run, plan); });
}

}  // namespace qv

#else

// One byte, as the reference computes it: the loop of a build without vectors.
template <class V>
QV_ALWAYS_INLINE std::uint8_t DespeckleByte(const std::uint8_t* __restrict window,
                                            const std::array<std::size_t, 8>& offsets, std::uint8_t old,
                                            std::uint16_t writeFrom) {
  std::array<std::uint16_t, 8> n{};
  std::uint16_t sum = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    n[k] = window[offsets[k]];
    sum = static_cast<std::uint16_t>(sum + n[k]);
  }
  const auto mean = static_cast<std::uint16_t>(sum >> 3);
  // Neighbour 0 always beats the starting distance of 256.
  std::uint16_t best = static_cast<std::uint16_t>(n[0] > mean ? n[0] - mean : mean - n[0]);
  std::uint16_t value = n[0];
  for (std::size_t k = 1; k < 8; ++k) {
    const auto distance = static_cast<std::uint16_t>(n[k] > mean ? n[k] - mean : mean - n[k]);
    const bool closer = distance < best;
    best = closer ? distance : best;
    value = closer ? n[k] : value;
  }
  const auto change = static_cast<std::uint16_t>(old > value ? old - value : value - old);
  return change >= writeFrom ? static_cast<std::uint8_t>(value) : old;
}

template <class V>
void PlainRun(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::uint8_t* __restrict windows = run.windows.data();
  const std::uint8_t* __restrict selected = plan.selected;
  std::uint8_t* __restrict out = run.pixels.data();
  const std::uint16_t writeFrom = plan.writeFrom;
  const std::size_t count = run.pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t old = out[i];
    const std::uint8_t value = DespeckleByte<V>(windows + i, offsets, old, writeFrom);
    out[i] = selected[i] != 0 ? value : old;
  }
}

// The distance of a neighbour from the mean, as the choice compares it. The least
// distance d of the eight is at most 127: with S the sum and m = floor(S / 8), some
// neighbour lies at or below S / 8, so at or below m, and some at or above m; hence
// d ≤ m and d ≤ 255 − m. Where a level has no one-instruction |a − b|, the circular
// distance min(e, 256 − e) of e = |n − m| is taken instead: it is e where e ≤ 128,
// and where e > 128 it is above d (for n > m, 256 − e ≥ 256 − (255 − m) > m ≥ d; for
// n < m, 256 − e ≥ 256 − m > 255 − m ≥ d). So both give the same least distance and
// the same neighbours at it, which is all the choice reads.
template <class V>
QV_ALWAYS_INLINE typename V::Vec MeanDistance(typename V::Vec n, typename V::Vec mean) {
  if constexpr (V::kOneStepAbsDiffU8) {
    return V::AbsDiffU8(n, mean);
  } else {
    return V::CircularDistanceU8(n, mean);
  }
}

// The sums of three bytes in 16 bits, in the lane order of WidenAddLowU8 and
// WidenAddHighU8: the three neighbours of the row above, or of the row below.
template <class V>
struct ThreeSums {
  typename V::Vec low, high;
};
template <class V>
QV_ALWAYS_INLINE ThreeSums<V> SumOfThree(typename V::Vec a, typename V::Vec b, typename V::Vec c) {
  return {V::Add16(V::WidenAddLowU8(a, b), V::WidenLowU8(c)), V::Add16(V::WidenAddHighU8(a, b), V::WidenHighU8(c))};
}

// The mean of the eight neighbours from the sums of the rows above and below and the
// two neighbours of the row itself; the packs order the lanes as the widening does,
// so the means come back in the bytes' order.
template <class V>
QV_ALWAYS_INLINE typename V::Vec MeanOf(const ThreeSums<V>& above, const ThreeSums<V>& below, typename V::Vec left,
                                        typename V::Vec right) {
  const typename V::Vec low = V::Add16(V::Add16(above.low, below.low), V::WidenAddLowU8(left, right));
  const typename V::Vec high = V::Add16(V::Add16(above.high, below.high), V::WidenAddHighU8(left, right));
  return V::PackU16ToU8(V::template ShiftRightU16<3>(low), V::template ShiftRightU16<3>(high));
}

// The bytes a vector of the image takes: from its eight neighbours (in their order),
// their mean, its own bytes and the channel pattern from its first byte on.
template <class V, bool kAllSelected>
QV_ALWAYS_INLINE typename V::Vec DespeckleVector(const typename V::Vec (&n)[8], typename V::Vec mean,
                                                 typename V::Vec old, typename V::Vec writeFrom,
                                                 const std::uint8_t* selected) {
  using Vec = typename V::Vec;
  Vec distance[8];
  for (std::size_t k = 0; k < 8; ++k) distance[k] = MeanDistance<V>(n[k], mean);
  // The least distance, then the first neighbour at it (the one the reference's
  // strictly-closer scan keeps) by halves: the first half's choice wherever its
  // least distance is the least of all, else the second half's.
  const Vec least01 = V::MinU8(distance[0], distance[1]);
  const Vec least45 = V::MinU8(distance[4], distance[5]);
  const Vec least03 = V::MinU8(least01, V::MinU8(distance[2], distance[3]));
  const Vec least = V::MinU8(least03, V::MinU8(least45, V::MinU8(distance[6], distance[7])));
  const Vec value01 = V::Select(V::Equal8(distance[0], least), n[0], n[1]);
  const Vec value23 = V::Select(V::Equal8(distance[2], least), n[2], n[3]);
  const Vec value45 = V::Select(V::Equal8(distance[4], least), n[4], n[5]);
  const Vec value67 = V::Select(V::Equal8(distance[6], least), n[6], n[7]);
  const Vec value03 = V::Select(V::Equal8(least01, least), value01, value23);
  const Vec value47 = V::Select(V::Equal8(least45, least), value45, value67);
  const Vec value = V::Select(V::Equal8(least03, least), value03, value47);
  const Vec change = V::AbsDiffU8(old, value);
  typename V::Mask write = V::GreaterEqualU8(change, writeFrom);
  // The pattern is a whole run long: a whole vector of it is there even at the end.
  if constexpr (!kAllSelected) write = V::AndMasks(write, V::MaskFromBytes(selected));
  return V::Select(write, value, old);
}

template <class V, bool kAllSelected>
QV_ALWAYS_INLINE void DespeckleStep(const FilterRun& run, const DespecklePlan& plan,
                                    const std::array<std::size_t, 8>& offsets, std::size_t i,
                                    std::size_t live, typename V::Vec writeFrom) {
  using Vec = typename V::Vec;
  const std::uint8_t* window = run.windows.data() + i;
  Vec n[8];
  for (std::size_t k = 0; k < 8; ++k) n[k] = V::LoadUpTo(window + offsets[k], live);
  std::uint8_t* out = run.pixels.data() + i;
  const Vec old = V::LoadUpTo(out, live);
  const Vec mean = MeanOf<V>(SumOfThree<V>(n[0], n[1], n[2]), SumOfThree<V>(n[5], n[6], n[7]), n[3], n[4]);
  V::StoreUpTo(out, live, DespeckleVector<V, kAllSelected>(n, mean, old, writeFrom, plan.selected + i));
}

template <class V, bool kAllSelected>
QV_ALWAYS_INLINE void DespeckleRunOf(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::size_t count = run.pixels.size();
  std::size_t i = 0;
  const typename V::Vec writeFrom = V::Set8(static_cast<std::uint8_t>(plan.writeFrom));
  for (; i + V::kBytes <= count; i += V::kBytes) {
    DespeckleStep<V, kAllSelected>(run, plan, offsets, i, V::kBytes, writeFrom);
  }
  if (i < count) DespeckleStep<V, kAllSelected>(run, plan, offsets, i, count - i, writeFrom);
}

template <class V>
void DespeckleRun(const FilterRun& run, const DespecklePlan& plan) {
  if constexpr (!V::kVector) {
    PlainRun<V>(run, plan);
  } else if (plan.allSelected) {
    DespeckleRunOf<V, true>(run, plan);
  } else {
    DespeckleRunOf<V, false>(run, plan);
  }
}

// One stretch [s, e) of an image row in place, through three copy rows of its
// windows built on the stack: the row's ends (and rows too short for the loop
// below). The stretch holds at most kMostStretch bytes; the image's bytes before s
// are already written, and their old values are taken from rows.keep.
template <class V>
constexpr std::size_t MostStretch() {
  if constexpr (V::kVector) {
    return 2 * V::kBytes + 2;
  } else {
    return 128;
  }
}
template <class V>
inline constexpr std::size_t kMostStretch = MostStretch<V>();

template <class V>
QV_ALWAYS_INLINE void DespeckleStretch(const OriginalRows& rows, std::span<std::uint8_t> pixels, std::size_t s,
                                       std::size_t e, const DespecklePlan& plan) {
  constexpr std::size_t kStride = kMostStretch<V> + 6;
  alignas(64) std::uint8_t windows[3 * kStride];
  const std::size_t rowBytes = pixels.size();
  std::uint8_t* const image = pixels.data();
  // Window row byte c stands for image byte s − 3 + c, held to the row: the first
  // pixel left of the row, the last one right of it.
  const auto build = [&](std::uint8_t* to, const std::uint8_t* before, const std::uint8_t* from) {
    const auto byteAt = [&](std::size_t b) { return b < s ? before[b] : from[b]; };
    const std::size_t high = std::min(e + 3, rowBytes);
    for (std::size_t b = s < 3 ? 0 : s - 3; b < s; ++b) to[b + 3 - s] = before[b];
    std::memcpy(to + 3, from + s, high - s);
    if (s == 0) for (std::size_t b = 0; b < 3; ++b) to[b] = byteAt(b);
    if (e + 3 > rowBytes) for (std::size_t b = rowBytes; b < e + 3; ++b) to[b + 3 - s] = byteAt(b - 3);
  };
  build(windows, rows.above, rows.above);
  build(windows + kStride, rows.keep, image);
  build(windows + 2 * kStride, rows.below, rows.below);
  std::memcpy(rows.keep + s, image + s, e - s);
  DespecklePlan stretch = plan;
  stretch.rowLength = kStride;
  stretch.selected = plan.selected + s % 3;
  DespeckleRun<V>(FilterRun{std::span<const std::uint8_t>(windows, 3 * kStride), pixels.subspan(s, e - s)}, stretch);
}

// The vectors j … j + kBytes − 1 whose windows lie inside the row: their neighbours
// straight from the rows, all but the left ones of the row itself, which are written
// already and come from the vector before as it was. The sums of the row above were
// kept by the row before the one above, where the band walked it (kAboveSummed), and
// those of the row below are kept in their place for the row after next. Returns the
// first j left.
template <class V, bool kAllSelected, bool kAboveSummed>
QV_ALWAYS_INLINE std::size_t DespeckleInside(const OriginalRows& rows, std::span<std::uint8_t> pixels,
                                             const DespecklePlan& plan) {
  using Vec = typename V::Vec;
  constexpr std::size_t kBytes = V::kBytes;
  const std::size_t rowBytes = pixels.size();
  std::uint8_t* const image = pixels.data();
  const std::uint8_t* const above = rows.above;
  const std::uint8_t* const below = rows.below;
  std::uint8_t* const keep = rows.keep;
  std::uint8_t* const sums = rows.scratch + (rows.y & 1) * 2 * rowBytes;
  const Vec writeFrom = V::Set8(static_cast<std::uint8_t>(plan.writeFrom));
  Vec before = V::Load(keep);
  std::size_t j = kBytes;
  for (; j + kBytes + 3 <= rowBytes; j += kBytes) {
    const Vec old = V::Load(image + j);
    const Vec n[8] = {V::Load(above + j - 3), V::Load(above + j), V::Load(above + j + 3),
                      V::template ShiftBytesUpFrom<3>(before, old), V::Load(image + j + 3),
                      V::Load(below + j - 3), V::Load(below + j), V::Load(below + j + 3)};
    ThreeSums<V> aboveSum;
    if constexpr (kAboveSummed) {
      aboveSum = {V::Load(sums + 2 * j), V::Load(sums + 2 * j + kBytes)};
    } else {
      aboveSum = SumOfThree<V>(n[0], n[1], n[2]);
    }
    const ThreeSums<V> belowSum = SumOfThree<V>(n[5], n[6], n[7]);
    V::Store(sums + 2 * j, belowSum.low);
    V::Store(sums + 2 * j + kBytes, belowSum.high);
    const Vec mean = MeanOf<V>(aboveSum, belowSum, n[3], n[4]);
    V::Store(keep + j, old);
    V::Store(image + j, DespeckleVector<V, kAllSelected>(n, mean, old, writeFrom, plan.selected + j % 3));
    before = old;
  }
  return j;
}

template <class V, bool kAllSelected>
QV_ALWAYS_INLINE void DespeckleRowOf(const OriginalRows& rows, std::span<std::uint8_t> pixels,
                                     const DespecklePlan& plan) {
  const std::size_t rowBytes = pixels.size();
  if (rowBytes <= kMostStretch<V>) {
    DespeckleStretch<V>(rows, pixels, 0, rowBytes, plan);
    return;
  }
  DespeckleStretch<V>(rows, pixels, 0, V::kBytes, plan);
  const std::size_t j = rows.rowsBefore >= 2 ? DespeckleInside<V, kAllSelected, true>(rows, pixels, plan)
                                           : DespeckleInside<V, kAllSelected, false>(rows, pixels, plan);
  DespeckleStretch<V>(rows, pixels, j, rowBytes, plan);
}

template <class V>
void DespeckleRowInPlace(const OriginalRows& rows, std::span<std::uint8_t> pixels, const DespecklePlan& plan) {
  if constexpr (!V::kVector) {
    for (std::size_t s = 0; s < pixels.size(); s += kMostStretch<V>) {
      DespeckleStretch<V>(rows, pixels, s, std::min(pixels.size(), s + kMostStretch<V>), plan);
    }
  } else if (plan.allSelected) {
    DespeckleRowOf<V, true>(rows, pixels, plan);
  } else {
    DespeckleRowOf<V, false>(rows, pixels, plan);
  }
}

#endif
