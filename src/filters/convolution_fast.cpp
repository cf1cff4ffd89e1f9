// The fast loop of the convolution engine. Instead of one pass over the tap list per
// pixel and channel, it works on a run of up to kRunBytes bytes of a row at a time:
// each tap adds weight × byte over the whole run to one sum per byte (the weight is
// the tap's products[1], and weight × v is exactly its products[v]), two taps per
// pass; then every sum is divided, biased, clamped and tested at once. The division
// is an exact multiply-shift, and all three channels are summed so the run is one
// contiguous stretch; a byte whose channel is not selected gets its own value back.
// Every loop has a fixed trip count and no branch on the data, so the compiler can
// vectorise it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/convolution_loops.h"
#include "filters/truncating_division.h"
#include "frame/row_walk.h"
#include "frame/vector_loop.h"

namespace qv {
namespace {

// A multiple of 3, so every run starts on a pixel.
constexpr std::size_t kRunBytes = 3 * 512;
using RunSums = std::array<std::int32_t, kRunBytes>;

QV_VECTOR_LOOP void AddTwoTaps(std::span<std::int32_t> sums, std::span<const std::uint8_t> a, std::int32_t wa,
                std::span<const std::uint8_t> b, std::int32_t wb) {
  for (std::size_t i = 0; i < sums.size(); ++i) {
    sums[i] += wa * std::int32_t{a[i]} + wb * std::int32_t{b[i]};
  }
}

QV_VECTOR_LOOP void AddTap(std::span<std::int32_t> sums, std::span<const std::uint8_t> a, std::int32_t wa) {
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += wa * std::int32_t{a[i]};
}

// Which byte of a run to write (1) or to leave (0), from the channel mask.
std::array<std::int32_t, kRunBytes> RunChannelMask(std::uint16_t channels) {
  const std::array<std::int32_t, kPixelBytes> perPixel{(channels & 4u) != 0 ? 1 : 0,
                                                       (channels & 2u) != 0 ? 1 : 0,
                                                       (channels & 1u) != 0 ? 1 : 0};
  std::array<std::int32_t, kRunBytes> mask{};
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = perPixel[i % kPixelBytes];
  return mask;
}

// The change test as a range of accepted distances |v − old|.
struct ChangeRange {
  std::int32_t low;
  std::int32_t high;
};
ChangeRange RangeOf(std::int16_t threshold) {
  if (threshold >= 0) return {threshold, 255};
  // Negated in 16 bits: −32,768 stays negative and accepts nothing.
  return {0, static_cast<std::int16_t>(-threshold)};
}

// The divider and the range come by value and the views as restrict-qualified
// pointers: the image row, the sums and the mask never overlap, and an image byte
// written must not make the compiler reload anything.
template <bool kNarrow>
QV_VECTOR_LOOP void FinishRun(std::span<std::uint8_t> pixels, std::span<const std::int32_t> sums,
                              std::span<const std::int32_t> mask, const TruncatingDivider divider,
                              const std::int32_t bias, const ChangeRange range) {
  std::uint8_t* __restrict out = pixels.data();
  const std::int32_t* __restrict sum = sums.data();
  const std::int32_t* __restrict selected = mask.data();
  const std::size_t count = pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t q = kNarrow ? divider.DivideNarrow(sum[i]) : divider.Divide(sum[i]);
    // Beyond ±65,536 the clamp below gives the same byte whatever the bias, and
    // inside it q + bias cannot leave 32 bits.
    q = std::clamp(q, -65536, 65536);
    const std::int32_t v = std::clamp(q + bias, 0, 255);
    const std::int32_t old = out[i];
    const std::int32_t d = v > old ? v - old : old - v;
    const bool write = selected[i] != 0 && d >= range.low && d <= range.high;
    out[i] = static_cast<std::uint8_t>(write ? v : old);
  }
}

}  // namespace

void ConvolveFast(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                  const ConvolutionSettings& settings) {
  const TruncatingDivider divider(settings.divisor, settings.sumBound);
  const ChangeRange range = RangeOf(settings.threshold);
  const std::array<std::int32_t, kRunBytes> mask = RunChannelMask(settings.channels);
  const std::span<ConvolutionTap* const> list = taps.Taps();
  RunSums sums;

  WalkRows(dib, [&](std::uint32_t y) {
    const std::span<const std::uint8_t> windows = copy.From(y);
    const std::span<std::uint8_t> pixels = dib.RowPixels(y);
    for (std::size_t start = 0; start < pixels.size(); start += kRunBytes) {
      const std::size_t n = std::min(kRunBytes, pixels.size() - start);
      const std::span<std::int32_t> run = std::span(sums).first(n);
      std::fill(run.begin(), run.end(), 0);

      std::size_t k = 0;
      for (; k + 1 < list.size(); k += 2) {
        AddTwoTaps(run, windows.subspan(list[k]->offset + start, n), list[k]->products[1],
                   windows.subspan(list[k + 1]->offset + start, n), list[k + 1]->products[1]);
      }
      if (k < list.size()) AddTap(run, windows.subspan(list[k]->offset + start, n), list[k]->products[1]);

      const std::span<std::uint8_t> out = pixels.subspan(start, n);
      const std::span<const std::int32_t> runMask = std::span(mask).first(n);
      if (divider.Narrow()) {
        FinishRun<true>(out, run, runMask, divider, settings.bias, range);
      } else {
        FinishRun<false>(out, run, runMask, divider, settings.bias, range);
      }
    }
  });
}

}  // namespace qv
