// The fast loops of despeckle, one per instruction-set level.
//
// A loop works on a run of a row (filter_runs.h), all three channels together: a
// byte's eight neighbours lie 0, 3 and 6 bytes on in three consecutive copy rows (the
// middle one of the middle row left out), so the run's bytes are independent lanes.
// The mean needs 16 bits (the sum reaches 2,040); the distances, the choice and the
// change test work on bytes. The choice runs over the neighbours in their order and
// takes a neighbour only when it lies strictly closer, as the reference does.
//
// The levels are written with intrinsics: the baseline with SSE2 (the x86-64
// baseline), AVX2, and AVX-512 BW. A build for a processor without SSE2 keeps a plain
// loop that its compiler vectorises as the baseline.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/isolated_pixels_loops.h"
#include "filters/filter_runs.h"
#include "frame/dispatch.h"

#if QV_HAS_X86_LEVELS || defined(__SSE2__)
#include <immintrin.h>
#endif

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

// One byte, as the reference computes it: the tails of the vector loops, and the
// baseline loop's body.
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

#if !defined(__SSE2__)

// Without SSE2: a loop that the compiler vectorises.
void BaselineRun(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::uint8_t* __restrict windows = run.windows.data();
  const std::uint8_t* __restrict selected = plan.selected->data();
  std::uint8_t* __restrict out = run.pixels.data();
  const std::uint16_t writeFrom = plan.writeFrom;
  const std::size_t count = run.pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t old = out[i];
    const std::uint8_t value = DespeckleByte(windows + i, offsets, old, writeFrom);
    out[i] = selected[i] != 0 ? value : old;
  }
}

#endif

QV_ALWAYS_INLINE void DespeckleTail(const FilterRun& run, const DespecklePlan& plan, std::size_t from) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  for (std::size_t i = from; i < run.pixels.size(); ++i) {
    if ((*plan.selected)[i] == 0) continue;
    run.pixels[i] = DespeckleByte(run.windows.subspan(i).data(), offsets, run.pixels[i], plan.writeFrom);
  }
}

#if defined(__SSE2__)

// ---- Baseline on x86-64: SSE2, 16 bytes a step, the tail byte by byte. ----

QV_ALWAYS_INLINE __m128i Load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

QV_ALWAYS_INLINE __m128i AbsDiffSse2(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Where mask is all ones b, else a.
QV_ALWAYS_INLINE __m128i SelectSse2(__m128i a, __m128i b, __m128i mask) {
  return _mm_or_si128(_mm_and_si128(mask, b), _mm_andnot_si128(mask, a));
}

void Sse2Run(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::size_t count = run.pixels.size();
  const __m128i zero = _mm_setzero_si128();
  const __m128i writeFrom = _mm_set1_epi8(static_cast<char>(plan.writeFrom));
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const std::uint8_t* window = run.windows.data() + i;
    __m128i n[8];
    for (std::size_t k = 0; k < 8; ++k) n[k] = Load16(window + offsets[k]);
    __m128i lo = zero;
    __m128i hi = zero;
    for (const __m128i& v : n) {
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
    }
    const __m128i mean = _mm_packus_epi16(_mm_srli_epi16(lo, 3), _mm_srli_epi16(hi, 3));
    __m128i best = AbsDiffSse2(n[0], mean);
    __m128i value = n[0];
    for (std::size_t k = 1; k < 8; ++k) {
      const __m128i distance = AbsDiffSse2(n[k], mean);
      // Closer when best − distance, saturated at 0, is not 0.
      const __m128i notCloser = _mm_cmpeq_epi8(_mm_subs_epu8(best, distance), zero);
      best = _mm_min_epu8(best, distance);
      value = SelectSse2(n[k], value, notCloser);
    }
    std::uint8_t* out = run.pixels.data() + i;
    const __m128i old = Load16(out);
    const __m128i change = AbsDiffSse2(old, value);
    __m128i write = _mm_cmpeq_epi8(_mm_max_epu8(change, writeFrom), change);
    write = _mm_and_si128(write, Load16(plan.selected->data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), SelectSse2(old, value, write));
  }
  DespeckleTail(run, plan, i);
}

#endif

#if QV_HAS_X86_LEVELS

// ---- AVX2: 32 bytes a step, the tail byte by byte. ----

QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i AbsDiffAvx2(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

QV_TARGET_AVX2 void Avx2Run(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::size_t count = run.pixels.size();
  const __m256i zero = _mm256_setzero_si256();
  const __m256i writeFrom = _mm256_set1_epi8(static_cast<char>(plan.writeFrom));
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const std::uint8_t* window = run.windows.data() + i;
    __m256i n[8];
    for (std::size_t k = 0; k < 8; ++k) {
      n[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + offsets[k]));
    }
    // Neighbours two by two, their bytes side by side and each pair summed into 16
    // bits by a multiply-add with ones. Unpacking and packing work within 128-bit
    // lanes alike: the means come back in the bytes' order.
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i lo = zero;
    __m256i hi = zero;
    for (std::size_t k = 0; k < 8; k += 2) {
      lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(n[k], n[k + 1]), ones));
      hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(n[k], n[k + 1]), ones));
    }
    const __m256i mean = _mm256_packus_epi16(_mm256_srli_epi16(lo, 3), _mm256_srli_epi16(hi, 3));
    __m256i best = AbsDiffAvx2(n[0], mean);
    __m256i value = n[0];
    for (std::size_t k = 1; k < 8; ++k) {
      const __m256i distance = AbsDiffAvx2(n[k], mean);
      // Closer when best − distance, saturated at 0, is not 0.
      const __m256i notCloser = _mm256_cmpeq_epi8(_mm256_subs_epu8(best, distance), zero);
      best = _mm256_min_epu8(best, distance);
      value = _mm256_blendv_epi8(n[k], value, notCloser);
    }
    std::uint8_t* out = run.pixels.data() + i;
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
    const __m256i change = AbsDiffAvx2(old, value);
    __m256i write = _mm256_cmpeq_epi8(_mm256_max_epu8(change, writeFrom), change);
    write = _mm256_and_si256(write, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.selected->data() + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(old, value, write));
  }
  DespeckleTail(run, plan, i);
}

// ---- AVX-512: 64 bytes a step, the tail with masked loads and stores. ----

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i AbsDiffAvx512(__m512i a, __m512i b) {
  return _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE void StepAvx512(const FilterRun& run, const DespecklePlan& plan,
                                                  const std::array<std::size_t, 8>& offsets, std::size_t i,
                                                  __mmask64 lanes) {
  const __m512i zero = _mm512_setzero_si512();
  const std::uint8_t* window = run.windows.data() + i;
  __m512i n[8];
  for (std::size_t k = 0; k < 8; ++k) n[k] = _mm512_maskz_loadu_epi8(lanes, window + offsets[k]);
  // Neighbours two by two, their bytes side by side and each pair summed into 16 bits
  // by a multiply-add with ones. Unpacking and packing work within 128-bit lanes
  // alike: the means come back in the bytes' order.
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i lo = zero;
  __m512i hi = zero;
  for (std::size_t k = 0; k < 8; k += 2) {
    lo = _mm512_add_epi16(lo, _mm512_maddubs_epi16(_mm512_unpacklo_epi8(n[k], n[k + 1]), ones));
    hi = _mm512_add_epi16(hi, _mm512_maddubs_epi16(_mm512_unpackhi_epi8(n[k], n[k + 1]), ones));
  }
  const __m512i mean = _mm512_packus_epi16(_mm512_srli_epi16(lo, 3), _mm512_srli_epi16(hi, 3));
  __m512i best = AbsDiffAvx512(n[0], mean);
  __m512i value = n[0];
  for (std::size_t k = 1; k < 8; ++k) {
    const __m512i distance = AbsDiffAvx512(n[k], mean);
    const __mmask64 closer = _mm512_cmplt_epu8_mask(distance, best);
    best = _mm512_min_epu8(best, distance);
    value = _mm512_mask_mov_epi8(value, closer, n[k]);
  }
  std::uint8_t* out = run.pixels.data() + i;
  const __m512i old = _mm512_maskz_loadu_epi8(lanes, out);
  const __m512i change = AbsDiffAvx512(old, value);
  __mmask64 write = _mm512_mask_test_epi8_mask(lanes, _mm512_maskz_loadu_epi8(lanes, plan.selected->data() + i),
                                               _mm512_set1_epi8(-1));
  write &= _mm512_cmpge_epu8_mask(change, _mm512_set1_epi8(static_cast<char>(plan.writeFrom)));
  _mm512_mask_storeu_epi8(out, write, value);
}

QV_TARGET_AVX512 void Avx512Run(const FilterRun& run, const DespecklePlan& plan) {
  const std::array<std::size_t, 8> offsets = NeighbourOffsets(plan.rowLength);
  const std::size_t count = run.pixels.size();
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) StepAvx512(run, plan, offsets, i, ~__mmask64{0});
  if (i < count) StepAvx512(run, plan, offsets, i, FirstLanes(count - i));
}

#if defined(__SSE2__)
constexpr LevelKernels<RunKernel> kRunKernels{Sse2Run, Avx2Run, Avx512Run, nullptr};
#else
constexpr LevelKernels<RunKernel> kRunKernels{BaselineRun, Avx2Run, Avx512Run, nullptr};
#endif

#else

constexpr LevelKernels<RunKernel> kRunKernels{BaselineRun, nullptr, nullptr, nullptr};

#endif

}  // namespace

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
