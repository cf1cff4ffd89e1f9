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
// A build with no vector level keeps a plain loop that its compiler vectorises.
#if !defined(QV_SIMD_PASS)

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/filter_runs.h"
#include "filters/isolated_pixels_loops.h"
#include "frame/dispatch.h"

namespace qv {
namespace {

struct DespecklePlan {
  std::size_t rowLength;      // bytes from one copy row to the next
  std::uint16_t writeFrom;    // the smallest change that is written, 0 … 255
  const RunChannelPattern* selected;
  bool allSelected;           // all three channels: no byte needs the pattern
};

using RunKernel = void(const FilterRun& run, const DespecklePlan& plan);

// Distances from a window's first byte to its eight neighbours, in their order.
std::array<std::size_t, 8> NeighbourOffsets(std::size_t rowLength) {
  return {0, 3, 6, rowLength, rowLength + 6, 2 * rowLength, 2 * rowLength + 3, 2 * rowLength + 6};
}

}  // namespace
}  // namespace qv

// No byte permutes in these loops: the VBMI level runs the AVX-512 version.
#define QV_SIMD_WITHOUT_VBMI
#define QV_SIMD_BODY "filters/isolated_pixels_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {
namespace {

const LevelKernels<RunKernel> kRunKernels = QV_SIMD_KERNELS(DespeckleRun);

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
  const DespecklePlan plan{copy.RowLength(), static_cast<std::uint16_t>(writeFrom), &selected,
                           (channels & 7u) == 7u};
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
  const std::uint8_t* __restrict selected = plan.selected->data();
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

template <class V, bool kAllSelected>
QV_ALWAYS_INLINE void DespeckleStep(const FilterRun& run, const DespecklePlan& plan,
                                    const std::array<std::size_t, 8>& offsets, std::size_t i,
                                    std::size_t live) {
  using Vec = typename V::Vec;
  const std::uint8_t* window = run.windows.data() + i;
  Vec n[8];
  for (std::size_t k = 0; k < 8; ++k) n[k] = V::LoadUpTo(window + offsets[k], live);
  std::uint8_t* out = run.pixels.data() + i;
  const Vec old = V::LoadUpTo(out, live);
  const Vec writeFrom = V::Set8(static_cast<std::uint8_t>(plan.writeFrom));
  // Neighbours two by two, widened and summed into 16 bits; the packs order the lanes
  // as the widening does, so the means come back in the bytes' order.
  Vec lo = V::Zero();
  Vec hi = V::Zero();
  for (std::size_t k = 0; k < 8; k += 2) {
    lo = V::Add16(lo, V::WidenAddLowU8(n[k], n[k + 1]));
    hi = V::Add16(hi, V::WidenAddHighU8(n[k], n[k + 1]));
  }
  const Vec mean = V::PackU16ToU8(V::template ShiftRightU16<3>(lo), V::template ShiftRightU16<3>(hi));
  // The least distance, then the first neighbour at it: the one the reference's
  // strictly-closer scan keeps.
  Vec distance[8];
  for (std::size_t k = 0; k < 8; ++k) distance[k] = MeanDistance<V>(n[k], mean);
  const Vec least = V::MinU8(V::MinU8(V::MinU8(distance[0], distance[1]), V::MinU8(distance[2], distance[3])),
                             V::MinU8(V::MinU8(distance[4], distance[5]), V::MinU8(distance[6], distance[7])));
  Vec value = n[7];
  for (std::size_t k = 7; k-- > 0;) value = V::Select(V::Equal8(distance[k], least), n[k], value);
  const Vec change = V::AbsDiffU8(old, value);
  typename V::Mask write = V::GreaterEqualU8(change, writeFrom);
  // The pattern is a whole run long: a whole vector of it is there even at the end.
  if constexpr (!kAllSelected) write = V::AndMasks(write, V::MaskFromBytes(plan.selected->data() + i));
  V::StoreUpTo(out, live, V::Select(write, value, old));
}

template <class V, bool kAllSelected>
QV_ALWAYS_INLINE void DespeckleRunOf(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::size_t count = run.pixels.size();
  std::size_t i = 0;
  for (; i + V::kBytes <= count; i += V::kBytes) DespeckleStep<V, kAllSelected>(run, plan, offsets, i, V::kBytes);
  if (i < count) DespeckleStep<V, kAllSelected>(run, plan, offsets, i, count - i);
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

#endif
