// The fast loops of the convolution engine, one per instruction-set level.
//
// A loop works on a run of a row (filter_runs.h), all three channels together, and
// sums each tap over a whole vector of bytes at once: a tap's weight is its
// products[1], and weight × v is exactly its products[v]. Every sum is then divided
// with the exact truncating division, biased, clamped and tested at once, and blended
// with the run's channel pattern.
//
// Two widths of sums, chosen per call from the bound on |S|:
// - every |S| ≤ 32,767 (the presets among them): the products, the partial sums and
//   S fit 16 bits, so a vector holds twice as many sums and a tap costs one 16-bit
//   multiply-add per value;
// - otherwise 32-bit sums, two taps per 16 × 16 → 32-bit multiply-add (vpmaddwd): the
//   bytes of the two taps are paired in each 32-bit lane with the pair of weights.
// Every sum is exact, so the order of the taps does not matter.
//
// The levels are written with intrinsics: the baseline with SSE2 (the x86-64
// baseline), AVX2, and AVX-512 BW. A build for a processor without SSE2 keeps plain
// loops that its compiler vectorises as the baseline.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/convolution_loops.h"
#include "filters/filter_runs.h"
#include "filters/truncating_division.h"
#include "frame/dispatch.h"

#if QV_HAS_X86_LEVELS || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns inside its own AVX-512 intrinsics, whose "undefined" vectors are
// initialised from themselves on purpose.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qv {
namespace {

// The change test as a range of accepted distances |v − old|, both ends within
// 0 … 255; Accepts() is false when no distance passes.
struct ChangeRange {
  std::int32_t low = 0;
  std::int32_t high = 255;
  bool Accepts() const { return low <= high; }
};
ChangeRange RangeOf(std::int16_t threshold) {
  if (threshold >= 0) return {threshold, 255};
  // Negated in 16 bits: −32,768 stays negative and accepts nothing.
  return {0, std::min<std::int32_t>(static_cast<std::int16_t>(-threshold), 255)};
}

// A kernel with one weight over its whole rectangle but for a few elements (the
// presets among them): S is that weight times the sum of the window's values plus,
// for each other element, its difference to that weight times its value. The window
// sum is the sum over the kernel's columns of the sums over its rows, and the column
// sums of a run serve all its windows. Only taken where every partial sum of this
// form fits 16 bits too.
struct BoxForm {
  static constexpr std::size_t kMaxExtras = 2;
  bool use = false;
  std::int16_t weight = 0;
  std::size_t kw = 0;
  std::size_t kh = 0;
  std::size_t rowLength = 0;
  std::size_t extras = 0;
  std::array<std::uint32_t, kMaxExtras> extraOffsets{};
  std::array<std::int16_t, kMaxExtras> extraWeights{};  // the element's weight less `weight`
};

BoxForm FindBoxForm(std::span<ConvolutionTap* const> taps, const PaddedCopy& copy) {
  const CopyBorders& borders = copy.Borders();
  BoxForm box;
  box.kw = std::size_t{borders.left} + borders.right + 1;
  box.kh = std::size_t{borders.top} + borders.bottom + 1;
  box.rowLength = copy.RowLength();
  const std::size_t elements = box.kw * box.kh;
  // Every element has a tap (no weight is 0), and the window sum fits 16 bits.
  if (taps.size() != elements || elements < 4 || elements * 255 > 32767) return box;
  std::size_t bestCount = 0;
  for (const ConvolutionTap* candidate : taps) {
    const std::size_t count = static_cast<std::size_t>(std::count_if(
        taps.begin(), taps.end(), [&](const ConvolutionTap* t) { return t->products[1] == candidate->products[1]; }));
    if (count > bestCount) {
      bestCount = count;
      box.weight = static_cast<std::int16_t>(candidate->products[1]);
    }
  }
  if (elements - bestCount > BoxForm::kMaxExtras) return box;
  std::int64_t bound = std::int64_t{box.weight < 0 ? -box.weight : box.weight} * 255 * static_cast<std::int64_t>(elements);
  for (const ConvolutionTap* tap : taps) {
    const std::int32_t extra = tap->products[1] - box.weight;
    if (extra == 0) continue;
    bound += std::int64_t{extra < 0 ? -extra : extra} * 255;
    box.extraOffsets[box.extras] = tap->offset;
    box.extraWeights[box.extras] = static_cast<std::int16_t>(std::clamp(extra, -32768, 32767));
    ++box.extras;
  }
  box.use = bound <= 32767;
  return box;
}

// Where the bias is not positive, a sum whose quotient is negative gives 0 either way
// (the quotient plus the bias is at most 0), so such sums may be taken as 0 and the
// others divided as unsigned values; with a negative divisor the sums are negated
// first. The same holds for every kernel without negative weights over a positive
// divisor, whose sums are never negative.
enum class SignFold : std::uint8_t {
  kNone,     // quotients of either sign count
  kKeep,     // max(S, 0) ÷ |divisor|
  kNegate,   // max(−S, 0) ÷ |divisor|
};

SignFold FoldOf(std::span<ConvolutionTap* const> taps, std::int16_t divisor, std::int16_t bias) {
  const bool positive = divisor > 0 && std::all_of(taps.begin(), taps.end(), [](const ConvolutionTap* t) {
                          return t->products[1] >= 0;
                        });
  if (positive) return SignFold::kKeep;
  if (bias > 0) return SignFold::kNone;
  return divisor > 0 ? SignFold::kKeep : SignFold::kNegate;
}

// Everything a run loop needs, fixed for the call.
struct ConvolutionPlan {
  std::span<ConvolutionTap* const> taps;
  TruncatingDivider divider;
  ShortTruncatingDivider shortDivider;
  bool shortSums;      // every |S| ≤ 32,767
  SignFold fold;
  BoxForm box;
  std::int16_t bias;
  ChangeRange range;
  bool writesAll;  // every byte of every pixel takes its new value: the old one is not read
  const RunChannelPattern* selected;
};

// Column sums of a run for the box form: the run's bytes and the kernel's reach.
inline constexpr std::size_t kBoxColumns = kRunBytes + 3 * 127 + 64;

using RunKernel = void(const FilterRun& run, const ConvolutionPlan& plan);

// One byte from its taps, as the reference computes it: the tails of the vector loops.
QV_ALWAYS_INLINE std::uint8_t ConvolveByte(const ConvolutionPlan& plan,
                                           std::span<const std::uint8_t> windows, std::size_t i,
                                           std::uint8_t old) {
  std::int32_t sum = 0;
  for (const ConvolutionTap* tap : plan.taps) sum += tap->products[windows[tap->offset + i]];
  // Beyond ±65,536 the clamp gives the same byte whatever the bias, and inside it
  // q + bias cannot leave 32 bits.
  const std::int32_t q = std::clamp(plan.divider.Divide(sum), -65536, 65536);
  const std::int32_t v = std::clamp(q + plan.bias, 0, 255);
  const std::int32_t d = v > old ? v - old : old - v;
  return d >= plan.range.low && d <= plan.range.high ? static_cast<std::uint8_t>(v) : old;
}

QV_ALWAYS_INLINE void ConvolveTail(const FilterRun& run, const ConvolutionPlan& plan,
                                   std::size_t from) {
  for (std::size_t i = from; i < run.pixels.size(); ++i) {
    if ((*plan.selected)[i] != 0) run.pixels[i] = ConvolveByte(plan, run.windows, i, run.pixels[i]);
  }
}

#if !defined(__SSE2__)

// ---- Baseline without SSE2: loops over the run that the compiler vectorises. ----

// Sums of a run, two taps a pass. Sum is std::int16_t when every |S| ≤ 32,767
// (products and partial sums then fit too), else std::int32_t.
template <class Sum>
QV_ALWAYS_INLINE void SumTaps(std::span<Sum> sums, const FilterRun& run, const ConvolutionPlan& plan) {
  const std::size_t n = sums.size();
  Sum* __restrict sum = sums.data();
  std::fill(sums.begin(), sums.end(), Sum{0});
  const std::span<ConvolutionTap* const> taps = plan.taps;
  std::size_t k = 0;
  for (; k + 1 < taps.size(); k += 2) {
    const std::uint8_t* __restrict a = run.windows.subspan(taps[k]->offset, n).data();
    const std::uint8_t* __restrict b = run.windows.subspan(taps[k + 1]->offset, n).data();
    const auto wa = static_cast<Sum>(taps[k]->products[1]);
    const auto wb = static_cast<Sum>(taps[k + 1]->products[1]);
    for (std::size_t i = 0; i < n; ++i) sum[i] = static_cast<Sum>(sum[i] + wa * Sum{a[i]} + wb * Sum{b[i]});
  }
  if (k < taps.size()) {
    const std::uint8_t* __restrict a = run.windows.subspan(taps[k]->offset, n).data();
    const auto wa = static_cast<Sum>(taps[k]->products[1]);
    for (std::size_t i = 0; i < n; ++i) sum[i] = static_cast<Sum>(sum[i] + wa * Sum{a[i]});
  }
}

// The change test and the channel pattern on a run's new values v[i]. The range by
// value and the image row as a restrict pointer: a byte written must not make the
// compiler reload anything.
template <class Value>
QV_ALWAYS_INLINE void StoreRun(std::span<std::uint8_t> pixels, const Value* __restrict v,
                               const std::uint8_t* __restrict selected, const ChangeRange range) {
  std::uint8_t* __restrict out = pixels.data();
  const std::size_t n = pixels.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t old = out[i];
    const std::int32_t value = v[i];
    const std::int32_t d = value > old ? value - old : old - value;
    const bool write = selected[i] != 0 && d >= range.low && d <= range.high;
    out[i] = static_cast<std::uint8_t>(write ? value : old);
  }
}

void BaselineRun(const FilterRun& run, const ConvolutionPlan& plan) {
  const std::size_t n = run.pixels.size();
  const std::uint8_t* selected = plan.selected->data();
  if (plan.shortSums) {
    std::array<std::int16_t, kRunBytes> sums;
    SumTaps(std::span(sums).first(n), run, plan);
    const ShortTruncatingDivider divider = plan.shortDivider;
    const std::int32_t bias = plan.bias;
    for (std::size_t i = 0; i < n; ++i) {
      sums[i] = static_cast<std::int16_t>(std::clamp(divider.Divide(sums[i]) + bias, 0, 255));
    }
    StoreRun(run.pixels, sums.data(), selected, plan.range);
  } else {
    std::array<std::int32_t, kRunBytes> sums;
    SumTaps(std::span(sums).first(n), run, plan);
    const TruncatingDivider divider = plan.divider;
    const std::int32_t bias = plan.bias;
    for (std::size_t i = 0; i < n; ++i) {
      // Beyond ±65,536 the clamp gives the same byte whatever the bias.
      const std::int32_t q = divider.Narrow() ? divider.DivideNarrow(sums[i]) : divider.Divide(sums[i]);
      sums[i] = std::clamp(std::clamp(q, -65536, 65536) + bias, 0, 255);
    }
    StoreRun(run.pixels, sums.data(), selected, plan.range);
  }
}

#endif

#if defined(__SSE2__)

// ---- Baseline on x86-64: SSE2, 16 bytes a step, the tail byte by byte. ----

QV_ALWAYS_INLINE __m128i Load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// (x ^ sign) − sign: x negated where sign is all ones.
QV_ALWAYS_INLINE __m128i Negate16Where(__m128i x, __m128i sign) { return _mm_sub_epi16(_mm_xor_si128(x, sign), sign); }
QV_ALWAYS_INLINE __m128i Negate32Where(__m128i x, __m128i sign) { return _mm_sub_epi32(_mm_xor_si128(x, sign), sign); }

QV_ALWAYS_INLINE __m128i ShortQuotientSse2(__m128i s, const ConvolutionPlan& plan) {
  const ShortTruncatingDivider& d = plan.shortDivider;
  if (plan.fold != SignFold::kNone) {
    const __m128i t = plan.fold == SignFold::kKeep ? s : _mm_sub_epi16(_mm_setzero_si128(), s);
    __m128i q = _mm_max_epi16(t, _mm_setzero_si128());
    if (!d.Identity()) {
      q = _mm_srl_epi16(_mm_mulhi_epu16(q, _mm_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                        _mm_cvtsi32_si128(d.Shift()));
    }
    return _mm_adds_epi16(q, _mm_set1_epi16(plan.bias));
  }
  const __m128i sign = _mm_srai_epi16(s, 15);
  __m128i q = Negate16Where(s, sign);
  if (!d.Identity()) {
    q = _mm_srl_epi16(_mm_mulhi_epu16(q, _mm_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                      _mm_cvtsi32_si128(d.Shift()));
  }
  q = Negate16Where(q, _mm_xor_si128(sign, _mm_set1_epi16(static_cast<std::int16_t>(d.DivisorSign()))));
  return _mm_adds_epi16(q, _mm_set1_epi16(plan.bias));
}

QV_ALWAYS_INLINE __m128i WideQuotientSse2(__m128i s, const ConvolutionPlan& plan) {
  const TruncatingDivider& d = plan.divider;
  const __m128i m = _mm_set1_epi32(static_cast<std::int32_t>(d.Multiplier()));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.Shift()));
  __m128i sign = _mm_srai_epi32(s, 31);
  __m128i magnitude = Negate32Where(s, sign);
  if (plan.fold != SignFold::kNone) {
    // max(±S, 0): the magnitude where S has the kept sign, else 0.
    const __m128i t = plan.fold == SignFold::kKeep ? s : _mm_sub_epi32(_mm_setzero_si128(), s);
    magnitude = _mm_andnot_si128(_mm_srai_epi32(t, 31), t);
    sign = _mm_set1_epi32(static_cast<std::int32_t>(d.DivisorSign()));
  }
  const __m128i even = _mm_srl_epi64(_mm_mul_epu32(magnitude, m), shift);
  const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), m), shift);
  __m128i q = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  q = Negate32Where(q, _mm_xor_si128(sign, _mm_set1_epi32(static_cast<std::int32_t>(d.DivisorSign()))));
  // Clamped to ±65,536 by compare and select (SSE2 has no 32-bit min and max).
  const __m128i top = _mm_set1_epi32(65536);
  const __m128i bottom = _mm_set1_epi32(-65536);
  const __m128i over = _mm_cmpgt_epi32(q, top);
  q = _mm_or_si128(_mm_and_si128(over, top), _mm_andnot_si128(over, q));
  const __m128i under = _mm_cmpgt_epi32(bottom, q);
  q = _mm_or_si128(_mm_and_si128(under, bottom), _mm_andnot_si128(under, q));
  return _mm_add_epi32(q, _mm_set1_epi32(plan.bias));
}

QV_ALWAYS_INLINE void StoreSse2(std::uint8_t* out, const std::uint8_t* selected, __m128i lo, __m128i hi,
                                const ConvolutionPlan& plan) {
  const __m128i v = _mm_packus_epi16(lo, hi);
  if (plan.writesAll) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return;
  }
  const __m128i old = Load16(out);
  const __m128i d = _mm_or_si128(_mm_subs_epu8(v, old), _mm_subs_epu8(old, v));
  const __m128i low = _mm_set1_epi8(static_cast<char>(plan.range.low));
  const __m128i high = _mm_set1_epi8(static_cast<char>(plan.range.high));
  __m128i write = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(d, low), d), _mm_cmpeq_epi8(_mm_min_epu8(d, high), d));
  write = _mm_and_si128(write, Load16(selected));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_and_si128(write, v), _mm_andnot_si128(write, old)));
}

void Sse2BoxRun(const FilterRun& run, const ConvolutionPlan& plan) {
  const BoxForm& box = plan.box;
  const std::size_t n = run.pixels.size();
  const std::uint8_t* const windows = run.windows.data();
  const __m128i zero = _mm_setzero_si128();
  const std::size_t columns = n + 3 * (box.kw - 1);
  std::array<std::int16_t, kBoxColumns> sums;
  std::size_t j = 0;
  for (; j + 16 <= columns; j += 16) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (std::size_t r = 0; r < box.kh; ++r) {
      const __m128i bytes = Load16(windows + r * box.rowLength + j);
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(bytes, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(bytes, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data() + j), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data() + j + 8), hi);
  }
  for (; j < columns; ++j) {
    int v = 0;
    for (std::size_t r = 0; r < box.kh; ++r) v += run.windows[r * box.rowLength + j];
    sums[j] = static_cast<std::int16_t>(v);
  }
  const __m128i weight = _mm_set1_epi16(box.weight);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (std::size_t c = 0; c < 3 * box.kw; c += 3) {
      lo = _mm_add_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums.data() + i + c)));
      hi = _mm_add_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums.data() + i + c + 8)));
    }
    if (box.weight != 1) {
      lo = _mm_mullo_epi16(lo, weight);
      hi = _mm_mullo_epi16(hi, weight);
    }
    for (std::size_t e = 0; e < box.extras; ++e) {
      const __m128i bytes = Load16(windows + box.extraOffsets[e] + i);
      const __m128i w = _mm_set1_epi16(box.extraWeights[e]);
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), w));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), w));
    }
    StoreSse2(run.pixels.data() + i, plan.selected->data() + i, ShortQuotientSse2(lo, plan),
              ShortQuotientSse2(hi, plan), plan);
  }
  ConvolveTail(run, plan, i);
}

void Sse2Run(const FilterRun& run, const ConvolutionPlan& plan) {
  if (plan.box.use) {
    Sse2BoxRun(run, plan);
    return;
  }
  const std::size_t n = run.pixels.size();
  const std::uint8_t* const windows = run.windows.data();
  const std::span<ConvolutionTap* const> taps = plan.taps;
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  if (plan.shortSums) {
    for (; i + 16 <= n; i += 16) {
      __m128i lo = zero;
      __m128i hi = zero;
      for (const ConvolutionTap* tap : taps) {
        const __m128i bytes = Load16(windows + tap->offset + i);
        const __m128i w = _mm_set1_epi16(static_cast<std::int16_t>(tap->products[1]));
        lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), w));
        hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), w));
      }
      StoreSse2(run.pixels.data() + i, plan.selected->data() + i, ShortQuotientSse2(lo, plan),
                ShortQuotientSse2(hi, plan), plan);
    }
  } else {
    for (; i + 16 <= n; i += 16) {
      __m128i sums[4] = {zero, zero, zero, zero};
      for (std::size_t k = 0; k < taps.size(); k += 2) {
        // An odd last tap is paired with itself at weight 0.
        const ConvolutionTap* a = taps[k];
        const ConvolutionTap* b = k + 1 < taps.size() ? taps[k + 1] : a;
        const auto wb = k + 1 < taps.size() ? static_cast<std::uint32_t>(b->products[1]) : 0u;
        const __m128i weights = _mm_set1_epi32(
            static_cast<std::int32_t>((wb << 16) | (static_cast<std::uint32_t>(a->products[1]) & 0xFFFFu)));
        const __m128i x = Load16(windows + a->offset + i);
        const __m128i y = Load16(windows + b->offset + i);
        const __m128i pairsLo = _mm_unpacklo_epi8(x, y);
        const __m128i pairsHi = _mm_unpackhi_epi8(x, y);
        sums[0] = _mm_add_epi32(sums[0], _mm_madd_epi16(_mm_unpacklo_epi8(pairsLo, zero), weights));
        sums[1] = _mm_add_epi32(sums[1], _mm_madd_epi16(_mm_unpackhi_epi8(pairsLo, zero), weights));
        sums[2] = _mm_add_epi32(sums[2], _mm_madd_epi16(_mm_unpacklo_epi8(pairsHi, zero), weights));
        sums[3] = _mm_add_epi32(sums[3], _mm_madd_epi16(_mm_unpackhi_epi8(pairsHi, zero), weights));
      }
      const __m128i lo = _mm_packs_epi32(WideQuotientSse2(sums[0], plan), WideQuotientSse2(sums[1], plan));
      const __m128i hi = _mm_packs_epi32(WideQuotientSse2(sums[2], plan), WideQuotientSse2(sums[3], plan));
      StoreSse2(run.pixels.data() + i, plan.selected->data() + i, lo, hi, plan);
    }
  }
  ConvolveTail(run, plan, i);
}

#endif

#if QV_HAS_X86_LEVELS

// ---- AVX2: 32 bytes a step, the tail byte by byte. ----

// |S| ≤ 32,767 in 16-bit lanes: the truncated quotient plus the bias, saturated to
// 16 bits (a saturated value lies outside 0 … 255 on the same side as the exact one).
QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i ShortQuotientAvx2(__m256i s, const ConvolutionPlan& plan) {
  const ShortTruncatingDivider& d = plan.shortDivider;
  if (plan.fold != SignFold::kNone) {
    const __m256i t = plan.fold == SignFold::kKeep ? s : _mm256_sub_epi16(_mm256_setzero_si256(), s);
    const __m256i u = _mm256_max_epi16(t, _mm256_setzero_si256());
    const __m256i q = d.Identity() ? u
                                   : _mm256_srl_epi16(_mm256_mulhi_epu16(u, _mm256_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                                                      _mm_cvtsi32_si128(d.Shift()));
    return _mm256_adds_epi16(q, _mm256_set1_epi16(plan.bias));
  }
  const __m256i sign = _mm256_srai_epi16(s, 15);
  __m256i q = _mm256_abs_epi16(s);
  if (!d.Identity()) {
    q = _mm256_srl_epi16(_mm256_mulhi_epu16(q, _mm256_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                         _mm_cvtsi32_si128(d.Shift()));
  }
  const __m256i qSign = _mm256_xor_si256(sign, _mm256_set1_epi16(static_cast<std::int16_t>(d.DivisorSign())));
  q = _mm256_sub_epi16(_mm256_xor_si256(q, qSign), qSign);
  return _mm256_adds_epi16(q, _mm256_set1_epi16(plan.bias));
}

// |S| < 2^31 in 32-bit lanes: clamp(trunc(S / divisor), ±65,536) + bias.
QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i WideQuotientAvx2(__m256i s, const ConvolutionPlan& plan) {
  const TruncatingDivider& d = plan.divider;
  const __m256i m = _mm256_set1_epi32(static_cast<std::int32_t>(d.Multiplier()));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.Shift()));
  __m256i sign = _mm256_srai_epi32(s, 31);
  __m256i magnitude = _mm256_abs_epi32(s);
  if (plan.fold != SignFold::kNone) {
    // max(±S, 0): the magnitude where S has the kept sign, else 0.
    const __m256i t = plan.fold == SignFold::kKeep ? s : _mm256_sub_epi32(_mm256_setzero_si256(), s);
    magnitude = _mm256_max_epi32(t, _mm256_setzero_si256());
    sign = _mm256_set1_epi32(static_cast<std::int32_t>(d.DivisorSign()));
  }
  const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(magnitude, m), shift);
  const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), m), shift);
  __m256i q = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  const __m256i qSign = _mm256_xor_si256(sign, _mm256_set1_epi32(static_cast<std::int32_t>(d.DivisorSign())));
  q = _mm256_sub_epi32(_mm256_xor_si256(q, qSign), qSign);
  q = _mm256_min_epi32(_mm256_max_epi32(q, _mm256_set1_epi32(-65536)), _mm256_set1_epi32(65536));
  return _mm256_add_epi32(q, _mm256_set1_epi32(plan.bias));
}

// The change test and the channel pattern on 32 new bytes.
QV_TARGET_AVX2 QV_ALWAYS_INLINE void StoreBytesAvx2(std::uint8_t* out, const std::uint8_t* selected, __m256i v,
                                                    const ConvolutionPlan& plan) {
  if (plan.writesAll) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    return;
  }
  const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
  const __m256i d = _mm256_or_si256(_mm256_subs_epu8(v, old), _mm256_subs_epu8(old, v));
  const __m256i low = _mm256_set1_epi8(static_cast<char>(plan.range.low));
  const __m256i high = _mm256_set1_epi8(static_cast<char>(plan.range.high));
  __m256i write = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(d, low), d),
                                   _mm256_cmpeq_epi8(_mm256_min_epu8(d, high), d));
  write = _mm256_and_si256(write, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(selected)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(old, v, write));
}

// The same on 32 new values in 16-bit lanes: lo holds values 0 … 15, hi 16 … 31.
QV_TARGET_AVX2 QV_ALWAYS_INLINE void StoreAvx2(std::uint8_t* out, const std::uint8_t* selected, __m256i lo,
                                               __m256i hi, const ConvolutionPlan& plan) {
  StoreBytesAvx2(out, selected, _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8), plan);
}

QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i LoadWordsAvx2(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The box form: the run's column sums first (their last partial vector byte by byte),
// then each window's sum from kw of them.
QV_TARGET_AVX2 void Avx2BoxRun(const FilterRun& run, const ConvolutionPlan& plan) {
  const BoxForm& box = plan.box;
  const std::size_t n = run.pixels.size();
  const std::uint8_t* const windows = run.windows.data();
  std::uint8_t* const out = run.pixels.data();
  const std::uint8_t* const selected = plan.selected->data();
  const std::size_t columns = n + 3 * (box.kw - 1);
  std::array<std::int16_t, kBoxColumns> sums;
  std::size_t j = 0;
  for (; j + 16 <= columns; j += 16) {
    __m256i v = LoadWordsAvx2(windows + j);
    for (std::size_t r = 1; r < box.kh; ++r) v = _mm256_add_epi16(v, LoadWordsAvx2(windows + r * box.rowLength + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums.data() + j), v);
  }
  for (; j < columns; ++j) {
    int v = 0;
    for (std::size_t r = 0; r < box.kh; ++r) v += run.windows[r * box.rowLength + j];
    sums[j] = static_cast<std::int16_t>(v);
  }
  const __m256i weight = _mm256_set1_epi16(box.weight);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    for (std::size_t c = 0; c < 3 * box.kw; c += 3) {
      lo = _mm256_add_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums.data() + i + c)));
      hi = _mm256_add_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums.data() + i + c + 16)));
    }
    if (box.weight != 1) {
      lo = _mm256_mullo_epi16(lo, weight);
      hi = _mm256_mullo_epi16(hi, weight);
    }
    for (std::size_t e = 0; e < box.extras; ++e) {
      const std::uint8_t* bytes = windows + box.extraOffsets[e] + i;
      const __m256i w = _mm256_set1_epi16(box.extraWeights[e]);
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(LoadWordsAvx2(bytes), w));
      hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(LoadWordsAvx2(bytes + 16), w));
    }
    StoreAvx2(out + i, selected + i, ShortQuotientAvx2(lo, plan), ShortQuotientAvx2(hi, plan), plan);
  }
  ConvolveTail(run, plan, i);
}

// Widening by unpacking within 128-bit lanes: packing works within lanes alike, so
// the packs at the end give the bytes back in their order.
QV_TARGET_AVX2 void Avx2Run(const FilterRun& run, const ConvolutionPlan& plan) {
  if (plan.box.use) {
    Avx2BoxRun(run, plan);
    return;
  }
  const std::size_t n = run.pixels.size();
  const std::uint8_t* const windows = run.windows.data();
  std::uint8_t* const out = run.pixels.data();
  const std::uint8_t* const selected = plan.selected->data();
  const std::span<ConvolutionTap* const> taps = plan.taps;
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  if (plan.shortSums) {
    for (; i + 32 <= n; i += 32) {
      __m256i lo = zero;
      __m256i hi = zero;
      for (const ConvolutionTap* tap : taps) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windows + tap->offset + i));
        const __m256i w = _mm256_set1_epi16(static_cast<std::int16_t>(tap->products[1]));
        lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_unpacklo_epi8(bytes, zero), w));
        hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_unpackhi_epi8(bytes, zero), w));
      }
      StoreBytesAvx2(out + i, selected + i,
                     _mm256_packus_epi16(ShortQuotientAvx2(lo, plan), ShortQuotientAvx2(hi, plan)), plan);
    }
  } else {
    for (; i + 32 <= n; i += 32) {
      __m256i sums[4] = {zero, zero, zero, zero};
      for (std::size_t k = 0; k < taps.size(); k += 2) {
        // An odd last tap is paired with itself at weight 0.
        const ConvolutionTap* a = taps[k];
        const ConvolutionTap* b = k + 1 < taps.size() ? taps[k + 1] : a;
        const auto wb = k + 1 < taps.size() ? static_cast<std::uint32_t>(b->products[1]) : 0u;
        const __m256i weights =
            _mm256_set1_epi32(static_cast<std::int32_t>((wb << 16) | (static_cast<std::uint32_t>(a->products[1]) & 0xFFFFu)));
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windows + a->offset + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windows + b->offset + i));
        // Bytes of the two taps side by side, then widened: each 32-bit lane holds
        // one byte of each tap.
        const __m256i pairsLo = _mm256_unpacklo_epi8(x, y);
        const __m256i pairsHi = _mm256_unpackhi_epi8(x, y);
        sums[0] = _mm256_add_epi32(sums[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairsLo, zero), weights));
        sums[1] = _mm256_add_epi32(sums[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairsLo, zero), weights));
        sums[2] = _mm256_add_epi32(sums[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(pairsHi, zero), weights));
        sums[3] = _mm256_add_epi32(sums[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(pairsHi, zero), weights));
      }
      const __m256i lo = _mm256_packs_epi32(WideQuotientAvx2(sums[0], plan), WideQuotientAvx2(sums[1], plan));
      const __m256i hi = _mm256_packs_epi32(WideQuotientAvx2(sums[2], plan), WideQuotientAvx2(sums[3], plan));
      StoreBytesAvx2(out + i, selected + i, _mm256_packus_epi16(lo, hi), plan);
    }
  }
  ConvolveTail(run, plan, i);
}

// ---- AVX-512: 64 bytes a step, the tail with masked loads and stores. ----

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i ShortQuotientAvx512(__m512i s, const ConvolutionPlan& plan) {
  const ShortTruncatingDivider& d = plan.shortDivider;
  if (plan.fold != SignFold::kNone) {
    const __m512i t = plan.fold == SignFold::kKeep ? s : _mm512_sub_epi16(_mm512_setzero_si512(), s);
    const __m512i u = _mm512_max_epi16(t, _mm512_setzero_si512());
    const __m512i q = d.Identity() ? u
                                   : _mm512_srl_epi16(_mm512_mulhi_epu16(u, _mm512_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                                                      _mm_cvtsi32_si128(d.Shift()));
    return _mm512_adds_epi16(q, _mm512_set1_epi16(plan.bias));
  }
  const __m512i sign = _mm512_srai_epi16(s, 15);
  __m512i q = _mm512_abs_epi16(s);
  if (!d.Identity()) {
    q = _mm512_srl_epi16(_mm512_mulhi_epu16(q, _mm512_set1_epi16(static_cast<std::int16_t>(d.Multiplier()))),
                         _mm_cvtsi32_si128(d.Shift()));
  }
  const __m512i qSign = _mm512_xor_si512(sign, _mm512_set1_epi16(static_cast<std::int16_t>(d.DivisorSign())));
  q = _mm512_sub_epi16(_mm512_xor_si512(q, qSign), qSign);
  return _mm512_adds_epi16(q, _mm512_set1_epi16(plan.bias));
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i WideQuotientAvx512(__m512i s, const ConvolutionPlan& plan) {
  const TruncatingDivider& d = plan.divider;
  const __m512i m = _mm512_set1_epi32(static_cast<std::int32_t>(d.Multiplier()));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.Shift()));
  __m512i sign = _mm512_srai_epi32(s, 31);
  __m512i magnitude = _mm512_abs_epi32(s);
  if (plan.fold != SignFold::kNone) {
    // max(±S, 0): the magnitude where S has the kept sign, else 0.
    const __m512i t = plan.fold == SignFold::kKeep ? s : _mm512_sub_epi32(_mm512_setzero_si512(), s);
    magnitude = _mm512_max_epi32(t, _mm512_setzero_si512());
    sign = _mm512_set1_epi32(static_cast<std::int32_t>(d.DivisorSign()));
  }
  const __m512i even = _mm512_srl_epi64(_mm512_mul_epu32(magnitude, m), shift);
  const __m512i odd = _mm512_srl_epi64(_mm512_mul_epu32(_mm512_srli_epi64(magnitude, 32), m), shift);
  __m512i q = _mm512_or_si512(even, _mm512_slli_epi64(odd, 32));
  const __m512i qSign = _mm512_xor_si512(sign, _mm512_set1_epi32(static_cast<std::int32_t>(d.DivisorSign())));
  q = _mm512_sub_epi32(_mm512_xor_si512(q, qSign), qSign);
  q = _mm512_min_epi32(_mm512_max_epi32(q, _mm512_set1_epi32(-65536)), _mm512_set1_epi32(65536));
  return _mm512_add_epi32(q, _mm512_set1_epi32(plan.bias));
}

// The change test and the channel pattern on 64 new bytes.
QV_TARGET_AVX512 QV_ALWAYS_INLINE void StoreBytesAvx512(std::uint8_t* out, const std::uint8_t* selected,
                                                        __mmask64 lanes, __m512i v, const ConvolutionPlan& plan) {
  if (plan.writesAll) {
    _mm512_mask_storeu_epi8(out, lanes, v);
    return;
  }
  const __m512i old = _mm512_maskz_loadu_epi8(lanes, out);
  const __m512i d = _mm512_or_si512(_mm512_subs_epu8(v, old), _mm512_subs_epu8(old, v));
  __mmask64 write = _mm512_mask_test_epi8_mask(lanes, _mm512_maskz_loadu_epi8(lanes, selected),
                                               _mm512_set1_epi8(-1));
  write &= _mm512_cmpge_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(plan.range.low)));
  write &= _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(static_cast<char>(plan.range.high)));
  _mm512_mask_storeu_epi8(out, write, v);
}

// The same on 64 new values in 16-bit lanes: lo holds values 0 … 31, hi 32 … 63.
QV_TARGET_AVX512 QV_ALWAYS_INLINE void StoreAvx512(std::uint8_t* out, const std::uint8_t* selected, __mmask64 lanes,
                                                   __m512i lo, __m512i hi, const ConvolutionPlan& plan) {
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  StoreBytesAvx512(out, selected, lanes, _mm512_permutexvar_epi64(order, _mm512_packus_epi16(lo, hi)), plan);
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i LoadWordsAvx512(const std::uint8_t* p, __mmask32 lanes) {
  return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(lanes, p));
}

// Both steps widen the bytes by unpacking within 128-bit lanes; packing works within
// lanes alike, so the packs at the end give the bytes back in their order.
QV_TARGET_AVX512 QV_ALWAYS_INLINE void ShortStepAvx512(const FilterRun& run, const ConvolutionPlan& plan,
                                                       std::size_t i, __mmask64 lanes) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i lo = zero;
  __m512i hi = zero;
  for (const ConvolutionTap* tap : plan.taps) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(lanes, run.windows.data() + tap->offset + i);
    const __m512i w = _mm512_set1_epi16(static_cast<std::int16_t>(tap->products[1]));
    lo = _mm512_add_epi16(lo, _mm512_mullo_epi16(_mm512_unpacklo_epi8(bytes, zero), w));
    hi = _mm512_add_epi16(hi, _mm512_mullo_epi16(_mm512_unpackhi_epi8(bytes, zero), w));
  }
  const __m512i v = _mm512_packus_epi16(ShortQuotientAvx512(lo, plan), ShortQuotientAvx512(hi, plan));
  StoreBytesAvx512(run.pixels.data() + i, plan.selected->data() + i, lanes, v, plan);
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE void WideStepAvx512(const FilterRun& run, const ConvolutionPlan& plan,
                                                      std::size_t i, __mmask64 lanes) {
  const std::span<ConvolutionTap* const> taps = plan.taps;
  const __m512i zero = _mm512_setzero_si512();
  __m512i sums[4] = {zero, zero, zero, zero};
  for (std::size_t k = 0; k < taps.size(); k += 2) {
    // An odd last tap is paired with itself at weight 0.
    const ConvolutionTap* a = taps[k];
    const ConvolutionTap* b = k + 1 < taps.size() ? taps[k + 1] : a;
    const auto wb = k + 1 < taps.size() ? static_cast<std::uint32_t>(b->products[1]) : 0u;
    const __m512i weights =
        _mm512_set1_epi32(static_cast<std::int32_t>((wb << 16) | (static_cast<std::uint32_t>(a->products[1]) & 0xFFFFu)));
    const __m512i x = _mm512_maskz_loadu_epi8(lanes, run.windows.data() + a->offset + i);
    const __m512i y = _mm512_maskz_loadu_epi8(lanes, run.windows.data() + b->offset + i);
    // Bytes of the two taps side by side, then widened: each 32-bit lane holds one
    // byte of each tap.
    const __m512i pairsLo = _mm512_unpacklo_epi8(x, y);
    const __m512i pairsHi = _mm512_unpackhi_epi8(x, y);
    sums[0] = _mm512_add_epi32(sums[0], _mm512_madd_epi16(_mm512_unpacklo_epi8(pairsLo, zero), weights));
    sums[1] = _mm512_add_epi32(sums[1], _mm512_madd_epi16(_mm512_unpackhi_epi8(pairsLo, zero), weights));
    sums[2] = _mm512_add_epi32(sums[2], _mm512_madd_epi16(_mm512_unpacklo_epi8(pairsHi, zero), weights));
    sums[3] = _mm512_add_epi32(sums[3], _mm512_madd_epi16(_mm512_unpackhi_epi8(pairsHi, zero), weights));
  }
  const __m512i lo = _mm512_packs_epi32(WideQuotientAvx512(sums[0], plan), WideQuotientAvx512(sums[1], plan));
  const __m512i hi = _mm512_packs_epi32(WideQuotientAvx512(sums[2], plan), WideQuotientAvx512(sums[3], plan));
  StoreBytesAvx512(run.pixels.data() + i, plan.selected->data() + i, lanes, _mm512_packus_epi16(lo, hi), plan);
}

// The box form: the run's column sums first, then each window's sum from kw of them.
// The column sums run on to the end of the last, partly used vector of windows; past
// the kernel's reach they are 0 and go to no byte.
QV_TARGET_AVX512 void Avx512BoxRun(const FilterRun& run, const ConvolutionPlan& plan) {
  const BoxForm& box = plan.box;
  const std::size_t n = run.pixels.size();
  const std::uint8_t* const windows = run.windows.data();
  const std::size_t reach = 3 * (box.kw - 1);
  const std::size_t columns = n + reach;
  const std::size_t computed = (n + 63) / 64 * 64 + reach;
  std::array<std::int16_t, kBoxColumns> sums;
  for (std::size_t j = 0; j < computed; j += 32) {
    const __mmask32 lanes = j + 32 <= columns ? ~__mmask32{0}
                            : j >= columns    ? __mmask32{0}
                                              : _bzhi_u32(~0u, static_cast<unsigned>(columns - j));
    __m512i v = LoadWordsAvx512(windows + j, lanes);
    for (std::size_t r = 1; r < box.kh; ++r) {
      v = _mm512_add_epi16(v, LoadWordsAvx512(windows + r * box.rowLength + j, lanes));
    }
    _mm512_storeu_si512(sums.data() + j, v);
  }
  const __m512i weight = _mm512_set1_epi16(box.weight);
  for (std::size_t i = 0; i < n; i += 64) {
    const __mmask64 lanes = i + 64 <= n ? ~__mmask64{0} : FirstLanes(n - i);
    __m512i lo = _mm512_setzero_si512();
    __m512i hi = _mm512_setzero_si512();
    for (std::size_t c = 0; c <= reach; c += 3) {
      lo = _mm512_add_epi16(lo, _mm512_loadu_si512(sums.data() + i + c));
      hi = _mm512_add_epi16(hi, _mm512_loadu_si512(sums.data() + i + c + 32));
    }
    if (box.weight != 1) {
      lo = _mm512_mullo_epi16(lo, weight);
      hi = _mm512_mullo_epi16(hi, weight);
    }
    for (std::size_t e = 0; e < box.extras; ++e) {
      const std::uint8_t* bytes = windows + box.extraOffsets[e] + i;
      const __m512i w = _mm512_set1_epi16(box.extraWeights[e]);
      lo = _mm512_add_epi16(lo, _mm512_mullo_epi16(LoadWordsAvx512(bytes, static_cast<__mmask32>(lanes)), w));
      hi = _mm512_add_epi16(hi, _mm512_mullo_epi16(LoadWordsAvx512(bytes + 32, static_cast<__mmask32>(lanes >> 32)), w));
    }
    StoreAvx512(run.pixels.data() + i, plan.selected->data() + i, lanes, ShortQuotientAvx512(lo, plan),
                ShortQuotientAvx512(hi, plan), plan);
  }
}

QV_TARGET_AVX512 void Avx512Run(const FilterRun& run, const ConvolutionPlan& plan) {
  const std::size_t n = run.pixels.size();
  std::size_t i = 0;
  if (plan.box.use) {
    Avx512BoxRun(run, plan);
    return;
  }
  if (plan.shortSums) {
    for (; i + 64 <= n; i += 64) ShortStepAvx512(run, plan, i, ~__mmask64{0});
    if (i < n) ShortStepAvx512(run, plan, i, FirstLanes(n - i));
  } else {
    for (; i + 64 <= n; i += 64) WideStepAvx512(run, plan, i, ~__mmask64{0});
    if (i < n) WideStepAvx512(run, plan, i, FirstLanes(n - i));
  }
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

void ConvolveFast(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                  const ConvolutionSettings& settings) {
  const RunChannelPattern selected = MakeRunChannelPattern(settings.channels);
  const std::span<ConvolutionTap* const> list = taps.Taps();
  const ConvolutionPlan plan{list,
                             TruncatingDivider(settings.divisor, settings.sumBound),
                             ShortTruncatingDivider(settings.divisor),
                             settings.sumBound <= 32767,
                             FoldOf(list, settings.divisor, settings.bias),
                             FindBoxForm(list, copy),
                             settings.bias,
                             RangeOf(settings.threshold),
                             (settings.channels & 7u) == 7u && RangeOf(settings.threshold).low == 0 &&
                                 RangeOf(settings.threshold).high == 255,
                             &selected};
  // With no channel selected or no change accepted, no byte is written: the rows
  // are only walked and reported.
  if (SelectsNoChannel(settings.channels) || !plan.range.Accepts()) {
    WalkRows(dib, [](std::uint32_t) {});
    return;
  }
  RunKernel* const kernel = PickKernel(kRunKernels);
  WalkRuns(dib, copy, [&](const FilterRun& run) { kernel(run, plan); });
}

}  // namespace qv
