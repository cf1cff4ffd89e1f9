// The fast loop of despeckle: one body, compiled at every instruction-set level
// (frame/simd.h).
//
// A loop works on a run of a row (filter_runs.h), all three channels together: a
// byte's eight neighbours lie 0, 3 and 6 bytes on in three consecutive copy rows (the
// middle one of the middle row left out), so the run's bytes are independent lanes.
// The mean needs 16 bits (the sum reaches 2,040); the distances, the choice and the
// change test work on bytes. The choice runs over the neighbours in their order and
// takes a neighbour only when it lies strictly closer, as the reference does. The
// last, shorter vector of a run is loaded and stored partially (under masks at
// AVX-512), so no byte past the run is read or written.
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
  const DespecklePlan plan{copy.RowLength(), static_cast<std::uint16_t>(writeFrom), &selected};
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

template <class V>
QV_ALWAYS_INLINE void DespeckleStep(const FilterRun& run, const DespecklePlan& plan,
                                    const std::array<std::size_t, 8>& offsets, std::size_t i,
                                    std::size_t live) {
  using Vec = typename V::Vec;
  const std::uint8_t* window = run.windows.data() + i;
  Vec n[8];
  for (std::size_t k = 0; k < 8; ++k) n[k] = V::LoadUpTo(window + offsets[k], live);
  // Neighbours two by two, widened and summed into 16 bits; the packs order the lanes
  // as the widening does, so the means come back in the bytes' order.
  Vec lo = V::Zero();
  Vec hi = V::Zero();
  for (std::size_t k = 0; k < 8; k += 2) {
    lo = V::Add16(lo, V::WidenAddLowU8(n[k], n[k + 1]));
    hi = V::Add16(hi, V::WidenAddHighU8(n[k], n[k + 1]));
  }
  const Vec mean = V::PackU16ToU8(V::template ShiftRightU16<3>(lo), V::template ShiftRightU16<3>(hi));
  Vec best = V::AbsDiffU8(n[0], mean);
  Vec value = n[0];
  for (std::size_t k = 1; k < 8; ++k) {
    const Vec distance = V::AbsDiffU8(n[k], mean);
    const typename V::Mask notCloser = V::GreaterEqualU8(distance, best);
    best = V::MinU8(best, distance);
    value = V::Select(notCloser, value, n[k]);
  }
  std::uint8_t* out = run.pixels.data() + i;
  const Vec old = V::LoadUpTo(out, live);
  const Vec change = V::AbsDiffU8(old, value);
  // The pattern is a whole run long: a whole vector of it is there even at the end.
  const typename V::Mask write = V::AndMasks(V::GreaterEqualU8(change, V::Set8(static_cast<std::uint8_t>(plan.writeFrom))),
                                             V::MaskFromBytes(plan.selected->data() + i));
  V::StoreUpTo(out, live, V::Select(write, value, old));
}

template <class V>
void DespeckleRun(const FilterRun& run, const DespecklePlan& plan) {
  if constexpr (!V::kVector) {
    PlainRun<V>(run, plan);
  } else {
    const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
    const std::size_t count = run.pixels.size();
    std::size_t i = 0;
    for (; i + V::kBytes <= count; i += V::kBytes) DespeckleStep<V>(run, plan, offsets, i, V::kBytes);
    if (i < count) DespeckleStep<V>(run, plan, offsets, i, count - i);
  }
}

#endif
