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
// made: the image rows are filtered in place (WalkRowsInPlace), a few rows to a pass
// where the level has the registers for it (kGroupRows). Each vector reads its rows
// above and below as they were, and the rows of its group once for all of them:
// the loads and stores, not the arithmetic, are what a row at a time spends most
// on. The group's last row stores its own bytes as they were into the row kept for
// the next group just before the vector writes them. The bytes left of a vector in
// its own row are written by then, and come from the vector before as it was read;
// the rows' first vector and their last few bytes go through windows built on the
// stack, where the edge pixels are repeated.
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
// One group of image rows in place (WalkRowsInPlace); plan.rowLength is not used.
using RowKernel = void(const OriginalRows& rows, PackedDib dib, const DespecklePlan& plan);
// The rows a group of the in-place walk holds at a level.
using GroupRowsOf = std::uint32_t();

// The bytes of a thread's scratch in the in-place walk: the 16-bit sums of three
// neighbours of one row at every vector of the loop, kept for a later row whose row
// above it is. One row at a time keeps those of the row below for the row after
// next, for rows of even and of odd numbers; a group keeps those of its last row
// for the next group.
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
const LevelKernels<RowKernel> kRowKernels = QV_SIMD_KERNELS(DespeckleRowsInPlace);
const LevelKernels<GroupRowsOf> kGroupRows = QV_SIMD_KERNELS(DespeckleGroupRows);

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
    if (WalkRowsInPlace(dib, PickKernel(kGroupRows)(), scratchBytes,
                        [&](const OriginalRows& rows) { rowKernel(rows, dib, plan); })) {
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

// The sums of a row's left and right neighbours in 16 bits, lanes as SumOfThree.
template <class V>
QV_ALWAYS_INLINE ThreeSums<V> SumOfSides(typename V::Vec left, typename V::Vec right) {
  return {V::WidenAddLowU8(left, right), V::WidenAddHighU8(left, right)};
}

// The mean of the eight neighbours from the sums of the rows above and below and of
// the two neighbours of the row itself; the packs order the lanes as the widening
// does, so the means come back in the bytes' order.
template <class V>
QV_ALWAYS_INLINE typename V::Vec MeanOf(const ThreeSums<V>& above, const ThreeSums<V>& below,
                                        const ThreeSums<V>& sides) {
  const typename V::Vec low = V::Add16(V::Add16(above.low, below.low), sides.low);
  const typename V::Vec high = V::Add16(V::Add16(above.high, below.high), sides.high);
  return V::PackU16ToU8(V::template ShiftRightU16<3>(low), V::template ShiftRightU16<3>(high));
}
template <class V>
QV_ALWAYS_INLINE typename V::Vec MeanOf(const ThreeSums<V>& above, const ThreeSums<V>& below, typename V::Vec left,
                                        typename V::Vec right) {
  return MeanOf<V>(above, below, SumOfSides<V>(left, right));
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

// The rows of a group of the in-place walk: 4 where the vectors are 64 bytes wide
// (32 registers hold a group of four), 3 at 32 bytes (16 registers), else 1.
template <class V>
constexpr std::uint32_t GroupRowsAt() {
  if constexpr (!V::kVector) {
    return 1;
  } else if constexpr (V::kBytes == 64) {
    return 4;
  } else if constexpr (V::kBytes == 32) {
    return 3;
  } else {
    return 1;
  }
}
template <class V>
inline constexpr std::uint32_t kGroupRows = GroupRowsAt<V>();

template <class V>
std::uint32_t DespeckleGroupRows() {
  return kGroupRows<V>;
}

// One stretch [s, e) of the kR image rows of a group in place, through copy rows of
// its windows built on the stack: the rows' ends (and rows too short for the loops
// below). The stretch holds at most kMostStretch bytes, and s is 0 or at least 3; the
// image's bytes before s are already written, and left[i] holds the three bytes
// s − 3 … s − 1 of row i as they were.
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

template <class V, std::size_t kR>
QV_ALWAYS_INLINE void DespeckleStretch(const OriginalRows& rows, std::uint8_t* const (&image)[kR],
                                       std::size_t rowBytes, std::size_t s, std::size_t e,
                                       const std::uint8_t* const (&left)[kR], const DespecklePlan& plan) {
  constexpr std::size_t kStride = kMostStretch<V> + 6;
  alignas(64) std::uint8_t windows[(kR + 2) * kStride];
  // Window row byte c stands for image byte s − 3 + c, held to the row: the first
  // pixel left of the row, the last one right of it.
  const auto build = [&](std::uint8_t* to, const std::uint8_t* before, const std::uint8_t* from) {
    std::memcpy(to, s == 0 ? from : before, 3);
    // At most the stretch and the three bytes right of it (the bound says so to the
    // compiler, which cannot tell that s ≤ e).
    std::memcpy(to + 3, from + s, std::min(std::min(e + 3, rowBytes) - s, kMostStretch<V> + 3));
    for (std::size_t b = rowBytes; b < e + 3; ++b) to[b + 3 - s] = to[b - s];
  };
  const std::size_t leftOfRow = s == 0 ? 0 : s - 3;
  build(windows, rows.above + leftOfRow, rows.above);
  for (std::size_t i = 0; i < kR; ++i) build(windows + (i + 1) * kStride, left[i], image[i]);
  build(windows + (kR + 1) * kStride, rows.below + leftOfRow, rows.below);
  std::memcpy(rows.keep + s, image[kR - 1] + s, e - s);
  DespecklePlan stretch = plan;
  stretch.rowLength = kStride;
  stretch.selected = plan.selected + s % 3;
  for (std::size_t i = 0; i < kR; ++i) {
    DespeckleRun<V>(FilterRun{std::span<const std::uint8_t>(windows + i * kStride, 3 * kStride),
                              std::span<std::uint8_t>(image[i] + s, e - s)},
                    stretch);
  }
}

// One row at a time: the vectors j … j + kBytes − 1 whose windows lie inside the
// row: their neighbours straight from the rows, all but the left ones of the row
// itself, which are written already and come from the vector before as it was. The
// sums of the row above were kept by the row before the one above, where the band
// walked it (kAboveSummed), and those of the row below are kept in their place for
// the row after next. Returns the first j left.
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

// A group of kR ≥ 2 rows: the vectors j … j + kBytes − 1 of every row of the group,
// as DespeckleInside does one row. A row's row above and row below inside the group
// are the vectors its neighbours read for themselves, so each vector of the group
// loads its kR rows and the rows above and below it once. The 16-bit sums of a
// row's three neighbours serve the row below it too: those of the row above the
// group were kept by the group before (kAboveSummed), and the group keeps those of
// its last row for the next. All loads of a vector come before its stores, which
// may lie in the same 4 KiB offsets as the next rows' loads. before[i] holds the
// vector of row i before j as it was; left[i] gets the last three bytes of the last
// one. Returns the first j left.
template <class V, bool kAllSelected, bool kAboveSummed, std::size_t kR>
QV_ALWAYS_INLINE std::size_t DespeckleGroupInside(const OriginalRows& rows, std::uint8_t* const (&image)[kR],
                                                  std::size_t rowBytes, typename V::Vec (&before)[kR],
                                                  std::uint8_t (&left)[kR][3], const DespecklePlan& plan) {
  using Vec = typename V::Vec;
  constexpr std::size_t kBytes = V::kBytes;
  const std::uint8_t* const above = rows.above;
  const std::uint8_t* const below = rows.below;
  std::uint8_t* const keep = rows.keep;
  std::uint8_t* const sums = rows.scratch;
  const Vec writeFrom = V::Set8(static_cast<std::uint8_t>(plan.writeFrom));
  std::size_t j = kBytes;
  for (; j + kBytes + 3 <= rowBytes; j += kBytes) {
    // Row r of the window of rows: the rows above and below the group at 0 and
    // kR + 1, the group's row i at i + 1; each as its left, middle and right
    // neighbours.
    Vec l[kR + 2], m[kR + 2], r[kR + 2];
    l[0] = V::Load(above + j - 3);
    m[0] = V::Load(above + j);
    r[0] = V::Load(above + j + 3);
    for (std::size_t i = 0; i < kR; ++i) {
      m[i + 1] = V::Load(image[i] + j);
      r[i + 1] = V::Load(image[i] + j + 3);
      l[i + 1] = V::template ShiftBytesUpFrom<3>(before[i], m[i + 1]);
    }
    l[kR + 1] = V::Load(below + j - 3);
    m[kR + 1] = V::Load(below + j);
    r[kR + 1] = V::Load(below + j + 3);
    // The sums of each row's three neighbours, and of the group's rows' left and
    // right ones.
    ThreeSums<V> three[kR + 2];
    ThreeSums<V> sides[kR + 1];
    if constexpr (kAboveSummed) {
      three[0] = {V::Load(sums + 2 * j), V::Load(sums + 2 * j + kBytes)};
    } else {
      three[0] = SumOfThree<V>(l[0], m[0], r[0]);
    }
    for (std::size_t i = 1; i <= kR; ++i) {
      sides[i] = SumOfSides<V>(l[i], r[i]);
      three[i] = {V::Add16(sides[i].low, V::WidenLowU8(m[i])), V::Add16(sides[i].high, V::WidenHighU8(m[i]))};
    }
    three[kR + 1] = SumOfThree<V>(l[kR + 1], m[kR + 1], r[kR + 1]);
    Vec result[kR];
    for (std::size_t i = 1; i <= kR; ++i) {
      const Vec mean = MeanOf<V>(three[i - 1], three[i + 1], sides[i]);
      const Vec n[8] = {l[i - 1], m[i - 1], r[i - 1], l[i], r[i], l[i + 1], m[i + 1], r[i + 1]};
      result[i - 1] = DespeckleVector<V, kAllSelected>(n, mean, m[i], writeFrom, plan.selected + j % 3);
    }
    V::Store(sums + 2 * j, three[kR].low);
    V::Store(sums + 2 * j + kBytes, three[kR].high);
    V::Store(keep + j, m[kR]);
    for (std::size_t i = 0; i < kR; ++i) V::Store(image[i] + j, result[i]);
    for (std::size_t i = 0; i < kR; ++i) before[i] = m[i + 1];
  }
  for (std::size_t i = 0; i < kR; ++i) {
    std::uint8_t last[kBytes];
    V::Store(last, before[i]);
    std::memcpy(left[i], last + kBytes - 3, 3);
  }
  return j;
}

// The kR rows of a group (one row: kR = 1), each vector of them through the loop
// that fits and the ends through the stretches.
template <class V, bool kAllSelected, std::size_t kR>
QV_ALWAYS_INLINE void DespeckleRowsOf(const OriginalRows& rows, std::uint8_t* const (&image)[kR],
                                      std::size_t rowBytes, const DespecklePlan& plan) {
  std::uint8_t left[kR][3] = {};
  const std::uint8_t* leftOf[kR];
  for (std::size_t i = 0; i < kR; ++i) leftOf[i] = left[i];
  if (rowBytes <= kMostStretch<V>) {
    DespeckleStretch<V, kR>(rows, image, rowBytes, 0, rowBytes, leftOf, plan);
    return;
  }
  std::size_t j = 0;
  if constexpr (kR == 1) {
    DespeckleStretch<V, 1>(rows, image, rowBytes, 0, V::kBytes, leftOf, plan);
    // The sums kept for the row after next are those of a walk one row at a time.
    const std::span<std::uint8_t> pixels(image[0], rowBytes);
    j = kGroupRows<V> == 1 && rows.rowsBefore >= 2 ? DespeckleInside<V, kAllSelected, true>(rows, pixels, plan)
                                                  : DespeckleInside<V, kAllSelected, false>(rows, pixels, plan);
    leftOf[0] = rows.keep + j - 3;
  } else {
    typename V::Vec before[kR];
    for (std::size_t i = 0; i < kR; ++i) before[i] = V::Load(image[i]);
    DespeckleStretch<V, kR>(rows, image, rowBytes, 0, V::kBytes, leftOf, plan);
    j = rows.rowsBefore >= 1
            ? DespeckleGroupInside<V, kAllSelected, true, kR>(rows, image, rowBytes, before, left, plan)
            : DespeckleGroupInside<V, kAllSelected, false, kR>(rows, image, rowBytes, before, left, plan);
  }
  DespeckleStretch<V, kR>(rows, image, rowBytes, j, rowBytes, leftOf, plan);
}

template <class V, std::size_t kR>
QV_ALWAYS_INLINE void DespeckleGroupOf(const OriginalRows& rows, PackedDib dib, const DespecklePlan& plan) {
  std::uint8_t* image[kR];
  for (std::size_t i = 0; i < kR; ++i) image[i] = dib.RowPixels(rows.y + static_cast<std::uint32_t>(i)).data();
  const std::size_t rowBytes = std::size_t{kPixelBytes} * dib.PixelsPerRow();
  if (plan.allSelected) {
    DespeckleRowsOf<V, true, kR>(rows, image, rowBytes, plan);
  } else {
    DespeckleRowsOf<V, false, kR>(rows, image, rowBytes, plan);
  }
}

template <class V>
void DespeckleRowsInPlace(const OriginalRows& rows, PackedDib dib, const DespecklePlan& plan) {
  if constexpr (!V::kVector) {
    std::uint8_t* const image[1] = {dib.RowPixels(rows.y).data()};
    const std::size_t rowBytes = std::size_t{kPixelBytes} * dib.PixelsPerRow();
    for (std::size_t s = 0; s < rowBytes; s += kMostStretch<V>) {
      const std::uint8_t* const left[1] = {rows.keep + (s == 0 ? 0 : s - 3)};
      DespeckleStretch<V, 1>(rows, image, rowBytes, s, std::min(rowBytes, s + kMostStretch<V>), left, plan);
    }
  } else {
    static_assert(kGroupRows<V> >= 1 && kGroupRows<V> <= 4);
    if (kGroupRows<V> >= 4 && rows.count == 4) {
      DespeckleGroupOf<V, (kGroupRows<V> >= 4 ? 4 : 1)>(rows, dib, plan);
    } else if (kGroupRows<V> >= 3 && rows.count == 3) {
      DespeckleGroupOf<V, (kGroupRows<V> >= 3 ? 3 : 1)>(rows, dib, plan);
    } else if (kGroupRows<V> >= 2 && rows.count == 2) {
      DespeckleGroupOf<V, (kGroupRows<V> >= 2 ? 2 : 1)>(rows, dib, plan);
    } else {
      DespeckleGroupOf<V, 1>(rows, dib, plan);
    }
  }
}

#endif
