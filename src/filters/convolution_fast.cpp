// The fast loops of the convolution engine: one body, compiled at every
// instruction-set level (frame/simd.h).
//
// A loop works on a run of a row (filter_runs.h), all three channels together, and
// sums each tap over a whole vector of bytes at once: a tap's weight is its
// products[1], and weight × v is exactly its products[v]. Every sum is then divided
// with the exact truncating division, biased, clamped and tested at once, and blended
// with the run's channel pattern. The last, shorter vector of a run is loaded and
// stored partially (under masks at AVX-512), so no byte past the run is read or
// written.
//
// Two widths of sums, chosen per call from the bound on |S|:
// - every |S| ≤ 32,767 (the presets among them): the products, the partial sums and
//   S fit 16 bits, so a vector holds twice as many sums and a tap costs one 16-bit
//   multiply-add per value;
// - otherwise 32-bit sums, two taps per 16 × 16 → 32-bit multiply-add (MulAddPairs):
//   the bytes of the two taps are paired in each 32-bit lane with the pair of weights.
// Every sum is exact, so the order of the taps does not matter.
//
// A build with no vector level keeps plain loops that its compiler vectorises.
#if !defined(QV_SIMD_PASS)

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/convolution_loops.h"
#include "filters/filter_runs.h"
#include "filters/truncating_division.h"
#include "frame/dispatch.h"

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
  // The steps of the quotient that can change a value (see SetBoxSteps).
  bool foldMax = true;    // a sum of the sign the fold drops can occur
  bool clampLow = true;   // a quotient plus the bias can be below 0
  bool clampHigh = true;  // … or above 255
  bool bare = false;      // 3 × 3 of weight 1, and the quotient is the multiply-high alone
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

// Which steps of the 16-bit quotient the box form needs, from the bounds on the
// positive and the negative part of the sums: max(±S, 0) only where a sum of the
// dropped sign can occur, and each clamp only where its side can be passed.
void SetBoxSteps(BoxForm& box, std::span<ConvolutionTap* const> taps, SignFold fold,
                 const ShortTruncatingDivider& divider, std::int16_t divisor, std::int16_t bias) {
  if (!box.use) return;
  std::int64_t positive = 0;
  std::int64_t negative = 0;
  for (const ConvolutionTap* tap : taps) {
    const std::int32_t w = tap->products[1];
    (w > 0 ? positive : negative) += std::int64_t{w < 0 ? -w : w} * 255;
  }
  const std::int64_t a = divisor < 0 ? -std::int64_t{divisor} : divisor;
  std::int64_t most = std::max(positive, negative) / a;
  // max(S, 0) drops the negative sums and max(−S, 0) the positive ones.
  if (fold == SignFold::kKeep) {
    box.foldMax = negative != 0;
    most = positive / a;
  } else if (fold == SignFold::kNegate) {
    box.foldMax = positive != 0;
    most = negative / a;
  }
  box.clampLow = fold == SignFold::kNone || bias < 0;
  box.clampHigh = most + bias > 255;
  box.bare = box.kw == 3 && box.kh == 3 && box.weight == 1 && box.extras == 0 && fold == SignFold::kKeep &&
             !box.foldMax && !box.clampLow && !box.clampHigh && bias == 0 && !divider.Identity() &&
             divider.Shift() == 0;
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
  // The parts of the change test that can refuse a byte (sharpen's, d ≥ 3 or d ≥ 5,
  // is one compare).
  bool testsLow;     // range.low > 0
  bool testsHigh;    // range.high < 255
  bool allChannels;  // the pattern selects every byte
};

// Column sums of a run for the box form, as many for the even columns as for the odd
// ones: the run's bytes, the kernel's reach and one column more, and the rest of the
// last vector.
inline constexpr std::size_t kBoxColumns = kRunBytes + 3 * 127 + 1 + 64;
inline constexpr std::size_t kBoxHalfColumns = kBoxColumns / 2;

using RunKernel = void(const FilterRun& run, const ConvolutionPlan& plan);

}  // namespace
}  // namespace qv

// No byte permutes in these loops: the VBMI level runs the AVX-512 version.
#define QV_SIMD_WITHOUT_VBMI
#define QV_SIMD_BODY "filters/convolution_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {
namespace {

const LevelKernels<RunKernel> kRunKernels = QV_SIMD_KERNELS(ConvolveRun);

}  // namespace

std::vector<SimdLevel> ConvolutionKernelLevels() { return LevelsWithOwnKernel(kRunKernels); }

void ConvolveFast(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                  const ConvolutionSettings& settings) {
  const RunChannelPattern selected = MakeRunChannelPattern(settings.channels);
  const std::span<ConvolutionTap* const> list = taps.Taps();
  const ShortTruncatingDivider shortDivider(settings.divisor, settings.sumBound);
  const SignFold fold = FoldOf(list, settings.divisor, settings.bias);
  BoxForm box = FindBoxForm(list, copy);
  SetBoxSteps(box, list, fold, shortDivider, settings.divisor, settings.bias);
  const ConvolutionPlan plan{list,
                             TruncatingDivider(settings.divisor, settings.sumBound),
                             shortDivider,
                             settings.sumBound <= 32767,
                             fold,
                             box,
                             settings.bias,
                             RangeOf(settings.threshold),
                             (settings.channels & 7u) == 7u && RangeOf(settings.threshold).low == 0 &&
                                 RangeOf(settings.threshold).high == 255,
                             &selected,
                             RangeOf(settings.threshold).low > 0,
                             RangeOf(settings.threshold).high < 255,
                             (settings.channels & 7u) == 7u};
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

#else
// ---- Without vectors: loops over the run that the compiler vectorises. ----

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

template <class V>
void PlainRun(const FilterRun& run, const ConvolutionPlan& plan) {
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

// ---- Vector levels. ----

// The 16-bit quotient's constants for a call, taken out of the plan once per run: a
// byte stored into the image could otherwise make the compiler reload them for every
// vector. foldMax is false where no sum of the sign the fold drops can occur.
template <class V>
struct QuotientSteps {
  using Vec = typename V::Vec;
  QuotientSteps(const ConvolutionPlan& plan, bool maxAfterFold)
      : fold(plan.fold),
        foldMax(maxAfterFold),
        identity(plan.shortDivider.Identity()),
        shift(plan.shortDivider.Shift()),
        hasBias(plan.bias != 0),
        multiplier(V::Set16(static_cast<std::int16_t>(plan.shortDivider.Multiplier()))),
        divisorSign(V::Set16(static_cast<std::int16_t>(plan.shortDivider.DivisorSign()))),
        bias(V::Set16(plan.bias)) {}
  SignFold fold;
  bool foldMax;
  bool identity;
  int shift;
  bool hasBias;
  Vec multiplier;
  Vec divisorSign;
  Vec bias;
};

// |S| ≤ 32,767 in 16-bit lanes: the truncated quotient plus the bias, saturated to
// 16 bits (a saturated value lies outside 0 … 255 on the same side as the exact one).
template <class V>
QV_ALWAYS_INLINE typename V::Vec ShortQuotient(typename V::Vec s, const QuotientSteps<V>& k) {
  using Vec = typename V::Vec;
  const Vec zero = V::Zero();
  const auto divide = [&](Vec q) {
    if (k.identity) return q;
    q = V::MulHighU16(q, k.multiplier);
    return k.shift != 0 ? V::ShiftRightU16(q, k.shift) : q;
  };
  Vec q;
  if (k.fold != SignFold::kNone) {
    q = k.fold == SignFold::kKeep ? s : V::Sub16(zero, s);
    if (k.foldMax) q = V::MaxS16(q, zero);
    q = divide(q);
  } else {
    q = divide(V::AbsS16(s));
    // Negated where the signs of S and the divisor differ: (q ^ sign) − sign.
    const Vec sign = V::Xor(V::template ShiftRightS16<15>(s), k.divisorSign);
    q = V::Sub16(V::Xor(q, sign), sign);
  }
  return k.hasBias ? V::AddSatS16(q, k.bias) : q;
}

// |S| < 2^31 in 32-bit lanes: clamp(trunc(S / divisor), ±65,536) + bias.
template <class V>
QV_ALWAYS_INLINE typename V::Vec WideQuotient(typename V::Vec s, const ConvolutionPlan& plan) {
  using Vec = typename V::Vec;
  const TruncatingDivider& d = plan.divider;
  const Vec divisorSign = V::Set32(static_cast<std::int32_t>(d.DivisorSign()));
  Vec sign = V::template ShiftRightS32<31>(s);
  Vec magnitude = V::AbsS32(s);
  if (plan.fold != SignFold::kNone) {
    // max(±S, 0): the magnitude where S has the kept sign, else 0.
    magnitude = V::MaxS32(plan.fold == SignFold::kKeep ? s : V::Sub32(V::Zero(), s), V::Zero());
    sign = divisorSign;
  }
  Vec q = V::MulShiftRightU32(magnitude, V::Set32(static_cast<std::int32_t>(d.Multiplier())),
                              static_cast<int>(d.Shift()));
  const Vec qSign = V::Xor(sign, divisorSign);
  q = V::Sub32(V::Xor(q, qSign), qSign);
  q = V::MinS32(V::MaxS32(q, V::Set32(-65536)), V::Set32(65536));
  return V::Add32(q, V::Set32(plan.bias));
}

// The change test and the channel pattern for a call, as locals (see QuotientSteps).
template <class V>
struct ChangeTest {
  explicit ChangeTest(const ConvolutionPlan& plan)
      : writesAll(plan.writesAll),
        testsLow(plan.testsLow),
        testsHigh(plan.testsHigh),
        allChannels(plan.allChannels),
        low(V::Set8(static_cast<std::uint8_t>(plan.range.low))),
        high(V::Set8(static_cast<std::uint8_t>(plan.range.high))) {}
  bool writesAll;
  bool testsLow;
  bool testsHigh;
  bool allChannels;
  typename V::Vec low;
  typename V::Vec high;
};

// The change test and the channel pattern on the new bytes v of out[0, live).
template <class V>
QV_ALWAYS_INLINE void StoreBytes(std::uint8_t* out, const std::uint8_t* selected, std::size_t live,
                                 typename V::Vec v, const ChangeTest<V>& t) {
  if (t.writesAll) {
    V::StoreUpTo(out, live, v);
    return;
  }
  const typename V::Vec old = V::LoadUpTo(out, live);
  const typename V::Vec d = V::AbsDiffU8(v, old);
  typename V::Mask write = t.testsLow ? V::GreaterEqualU8(d, t.low) : V::LessEqualU8(d, t.high);
  if (t.testsLow && t.testsHigh) write = V::AndMasks(write, V::LessEqualU8(d, t.high));
  // The pattern is a whole run long: a whole vector of it is there even at the end.
  if (!t.allChannels) write = V::AndMasks(write, V::MaskFromBytes(selected));
  V::StoreUpTo(out, live, V::Select(write, v, old));
}

// Bytes widen by WidenLowU8 / WidenHighU8 and narrow by the packs, which order the
// lanes alike (within 16-byte lanes on x86): the bytes come back in their order.
template <class V>
QV_ALWAYS_INLINE void ShortStep(const FilterRun& run, const ConvolutionPlan& plan, const QuotientSteps<V>& steps,
                                const ChangeTest<V>& test, std::size_t i, std::size_t live) {
  using Vec = typename V::Vec;
  Vec lo = V::Zero();
  Vec hi = V::Zero();
  for (const ConvolutionTap* tap : plan.taps) {
    const Vec bytes = V::LoadUpTo(run.windows.data() + tap->offset + i, live);
    const Vec w = V::Set16(static_cast<std::int16_t>(tap->products[1]));
    lo = V::Add16(lo, V::Mul16(V::WidenLowU8(bytes), w));
    hi = V::Add16(hi, V::Mul16(V::WidenHighU8(bytes), w));
  }
  const Vec v = V::PackU16ToU8(ShortQuotient<V>(lo, steps), ShortQuotient<V>(hi, steps));
  StoreBytes<V>(run.pixels.data() + i, plan.selected->data() + i, live, v, test);
}

template <class V>
QV_ALWAYS_INLINE void WideStep(const FilterRun& run, const ConvolutionPlan& plan, const ChangeTest<V>& test,
                               std::size_t i, std::size_t live) {
  using Vec = typename V::Vec;
  const std::span<ConvolutionTap* const> taps = plan.taps;
  Vec sums[4] = {V::Zero(), V::Zero(), V::Zero(), V::Zero()};
  for (std::size_t k = 0; k < taps.size(); k += 2) {
    // An odd last tap is paired with itself at weight 0.
    const ConvolutionTap* a = taps[k];
    const ConvolutionTap* b = k + 1 < taps.size() ? taps[k + 1] : a;
    const auto wb = k + 1 < taps.size() ? static_cast<std::uint32_t>(b->products[1]) : 0u;
    const Vec weights =
        V::Set32(static_cast<std::int32_t>((wb << 16) | (static_cast<std::uint32_t>(a->products[1]) & 0xFFFFu)));
    const Vec x = V::LoadUpTo(run.windows.data() + a->offset + i, live);
    const Vec y = V::LoadUpTo(run.windows.data() + b->offset + i, live);
    // Bytes of the two taps side by side, then widened: each 32-bit lane holds one
    // byte of each tap.
    const Vec pairsLo = V::InterleaveLow8(x, y);
    const Vec pairsHi = V::InterleaveHigh8(x, y);
    sums[0] = V::Add32(sums[0], V::MulAddPairs(V::WidenLowU8(pairsLo), weights));
    sums[1] = V::Add32(sums[1], V::MulAddPairs(V::WidenHighU8(pairsLo), weights));
    sums[2] = V::Add32(sums[2], V::MulAddPairs(V::WidenLowU8(pairsHi), weights));
    sums[3] = V::Add32(sums[3], V::MulAddPairs(V::WidenHighU8(pairsHi), weights));
  }
  const Vec lo = V::PackS32ToS16(WideQuotient<V>(sums[0], plan), WideQuotient<V>(sums[1], plan));
  const Vec hi = V::PackS32ToS16(WideQuotient<V>(sums[2], plan), WideQuotient<V>(sums[3], plan));
  StoreBytes<V>(run.pixels.data() + i, plan.selected->data() + i, live, V::PackU16ToU8(lo, hi), test);
}

// The box form, on the even and the odd columns of the run apart: a 16-bit lane takes
// two bytes of a row, its low byte (an even column) by a mask and its high byte (an
// odd column) by a shift, so the column sums need no widening. The window of byte 2k
// spans the columns 2k + 3c, c < kw: column sums even[k + 3c / 2] for an even c and
// odd[k + (3c − 1) / 2] for an odd one; that of byte 2k + 1 the same with even and odd
// swapped (odd[k + 3c / 2], even[k + (3c + 1) / 2]). Each quotient lies within 0 … 255
// after its clamps, so the two make the bytes back in their order: even | odd << 8.

// Everything a box loop reads from the plan, as locals.
template <class V>
struct BoxConstants {
  explicit BoxConstants(const ConvolutionPlan& plan)
      : box(plan.box), steps(plan, plan.box.foldMax), test(plan) {}
  BoxForm box;
  QuotientSteps<V> steps;
  ChangeTest<V> test;
};

// The value of 16-bit sums s, held to 0 … 255: ShortQuotient, then each clamp only
// where the bounds say it can act (the even and odd bytes are put together by an or,
// not a saturating pack).
template <class V, bool kBare>
QV_ALWAYS_INLINE typename V::Vec BoxQuotient(typename V::Vec s, const BoxConstants<V>& k) {
  if constexpr (kBare) {
    return V::MulHighU16(s, k.steps.multiplier);
  } else {
    typename V::Vec q = ShortQuotient<V>(s, k.steps);
    if (k.box.clampLow) q = V::MaxS16(q, V::Zero());
    if (k.box.clampHigh) q = V::MinS16(q, V::Set16(255));
    return q;
  }
}

// The sums over the kernel's rows of kBytes columns from j, the first `live` of them
// (the rest 0): kBytes / 2 even ones from even[j / 2], as many odd ones.
template <class V, std::size_t kH>
QV_ALWAYS_INLINE void EvenOddColumnSums(const FilterRun& run, const BoxConstants<V>& k, std::int16_t* even,
                                        std::int16_t* odd, std::size_t j, std::size_t live) {
  using Vec = typename V::Vec;
  const std::size_t rows = kH != 0 ? kH : k.box.kh;
  const std::uint8_t* p = run.windows.data() + j;
  const Vec low = V::Set16(0x00FF);
  Vec e = V::Zero();
  Vec o = V::Zero();
  for (std::size_t r = 0; live != 0 && r < rows; ++r) {
    Vec bytes = V::LoadUpTo(p + r * k.box.rowLength, live);
    // One load for both uses: folded into each, it would be two (unaligned) loads.
    simd::KeepInRegister(bytes);
    e = V::Add16(e, V::And(bytes, low));
    o = V::Add16(o, V::template ShiftRightU16<8>(bytes));
  }
  V::Store(even + j / 2, e);
  V::Store(odd + j / 2, o);
}

// The bytes i … i + kBytes − 1 of the run.
template <class V, std::size_t kW, bool kBare>
QV_ALWAYS_INLINE void EvenOddBoxStep(const FilterRun& run, const BoxConstants<V>& k, const std::int16_t* even,
                                     const std::int16_t* odd, const std::uint8_t* selected, std::size_t i,
                                     std::size_t live) {
  using Vec = typename V::Vec;
  const std::size_t columns = kW != 0 ? kW : k.box.kw;
  const std::size_t h = i / 2;
  Vec e = V::Load(even + h);
  Vec o = V::Load(odd + h);
  for (std::size_t c = 1; c < columns; ++c) {
    const std::size_t at = h + 3 * c / 2;
    if (c % 2 == 0) {
      e = V::Add16(e, V::Load(even + at));
      o = V::Add16(o, V::Load(odd + at));
    } else {
      e = V::Add16(e, V::Load(odd + at));
      o = V::Add16(o, V::Load(even + at + 1));
    }
  }
  if constexpr (!kBare) {
    if (k.box.weight != 1) {
      const Vec weight = V::Set16(k.box.weight);
      e = V::Mul16(e, weight);
      o = V::Mul16(o, weight);
    }
    for (std::size_t x = 0; x < k.box.extras; ++x) {
      const Vec bytes = V::LoadUpTo(run.windows.data() + k.box.extraOffsets[x] + i, live);
      const Vec w = V::Set16(k.box.extraWeights[x]);
      e = V::Add16(e, V::Mul16(V::And(bytes, V::Set16(0x00FF)), w));
      o = V::Add16(o, V::Mul16(V::template ShiftRightU16<8>(bytes), w));
    }
  }
  const Vec v = V::Or(BoxQuotient<V, kBare>(e, k), V::template ShiftLeft16<8>(BoxQuotient<V, kBare>(o, k)));
  StoreBytes<V>(run.pixels.data() + i, selected + i, live, v, k.test);
}

// The column sums run on to the end of the last, partly used vector of windows and one
// column further (the odd sums of an even kw reach it); past the kernel's reach they
// are 0 and go to no byte. kW and kH are the kernel's size, or 0 for the plan's.
template <class V, std::size_t kW, std::size_t kH, bool kBare>
void BoxRun(const FilterRun& run, const ConvolutionPlan& plan) {
  constexpr std::size_t kStep = V::kBytes;
  const BoxConstants<V> k(plan);
  const std::size_t n = run.pixels.size();
  const std::size_t reach = 3 * ((kW != 0 ? kW : k.box.kw) - 1);
  const std::size_t columns = n + reach;
  const std::size_t computed = (n + kStep - 1) / kStep * kStep + reach + 1;
  alignas(64) std::array<std::int16_t, kBoxHalfColumns> even;
  alignas(64) std::array<std::int16_t, kBoxHalfColumns> odd;
  static_assert(kBoxHalfColumns * 2 >= kRunBytes + 3 * 127 + 1 + kStep - 1, "room for the last vector of sums");
  std::size_t j = 0;
  for (; j + kStep <= columns; j += kStep) EvenOddColumnSums<V, kH>(run, k, even.data(), odd.data(), j, kStep);
  for (; j < computed; j += kStep) {
    EvenOddColumnSums<V, kH>(run, k, even.data(), odd.data(), j, j < columns ? columns - j : 0);
  }
  const std::uint8_t* selected = plan.selected->data();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) EvenOddBoxStep<V, kW, kBare>(run, k, even.data(), odd.data(), selected, i, kStep);
  if (i < n) EvenOddBoxStep<V, kW, kBare>(run, k, even.data(), odd.data(), selected, i, n - i);
}

template <class V>
void ConvolveRun(const FilterRun& run, const ConvolutionPlan& plan) {
  if constexpr (!V::kVector) {
    PlainRun<V>(run, plan);
  } else {
    constexpr std::size_t kStep = V::kBytes;
    if (plan.box.use) {
      if (plan.box.bare) {
        BoxRun<V, 3, 3, true>(run, plan);
      } else if (plan.box.kw == 3 && plan.box.kh == 3) {
        BoxRun<V, 3, 3, false>(run, plan);
      } else {
        BoxRun<V, 0, 0, false>(run, plan);
      }
      return;
    }
    const std::size_t n = run.pixels.size();
    const ChangeTest<V> test(plan);
    std::size_t i = 0;
    if (plan.shortSums) {
      const QuotientSteps<V> steps(plan, true);
      for (; i + kStep <= n; i += kStep) ShortStep<V>(run, plan, steps, test, i, kStep);
      if (i < n) ShortStep<V>(run, plan, steps, test, i, n - i);
    } else {
      for (; i + kStep <= n; i += kStep) WideStep<V>(run, plan, test, i, kStep);
      if (i < n) WideStep<V>(run, plan, test, i, n - i);
    }
  }
}
#endif
