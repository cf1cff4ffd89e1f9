#include <cstdlib>
#include <limits>
#include <span>

#include "filters/convolution_loops.h"
#include "filters/convolution_tap.h"
#include "filters/filters.h"
#include "filters/padded_copy.h"
#include "frame/channel_mask.h"
#include "frame/packed_dib.h"
#include "frame/dispatch.h"
#include "frame/refusal.h"
#include "frame/row_walk.h"

namespace qv {
namespace {

// Sum of |weight| × 255, or nothing when it passes the 32-bit range of the sum
// S.
bool SumBound(std::span<const std::int16_t> kernel, std::uint32_t& bound) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  std::int64_t total = 0;
  for (const std::int16_t w : kernel) {
    total += std::abs(std::int64_t{w}) * 255;
    if (total > kLimit) return false;
  }
  bound = static_cast<std::uint32_t>(total);
  return true;
}

}  // namespace

std::int16_t FilterConvolution(void* image, std::uint16_t channels, const std::int16_t* kernel,
                               std::int16_t kw, std::int16_t kh, std::int16_t divisor,
                               std::int16_t bias, std::int16_t threshold) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }
  if (divisor == 0) return Refused(Reason::kDivisor, std::int16_t{0});
  if (kw < 1 || kh < 1 || kernel == nullptr) return Refused(Reason::kKernelSize, std::int16_t{0});
  const std::span<const std::int16_t> weights(
      kernel, static_cast<std::size_t>(kw) * static_cast<std::size_t>(kh));
  ConvolutionSettings settings{channels, divisor, bias, threshold, 0};
  if (!SumBound(weights, settings.sumBound)) return Refused(Reason::kWeights, std::int16_t{0});

  NormalizePackedDib(dib);
  if (dib.Height() <= 0) return 1;

  // The kernel element in column borderLeft of row borderTop lies on the pixel;
  // an even size reaches one element further after the pixel than before it.
  const auto width = static_cast<std::uint32_t>(kw);
  const auto height = static_cast<std::uint32_t>(kh);
  const CopyBorders borders{(width - 1) / 2, width - 1 - (width - 1) / 2, (height - 1) / 2,
                            height - 1 - (height - 1) / 2};

  // Declared in the order obtained, so they are released taps first, then the
  // list, then the copy, on every path.
  const PaddedCopy copy(dib, borders);
  if (!copy.Obtained()) return Refused(Reason::kMemory, std::int16_t{0});
  TapList taps(weights.size());
  if (!taps.Obtained()) return Refused(Reason::kMemory, std::int16_t{0});
  if (!BuildTaps(taps, weights, width, copy.RowLength())) {
    return Refused(Reason::kMemory, std::int16_t{0});
  }

  if (UseReferenceLoops()) {
    copy.Fill(dib);
    ConvolveReference(dib, copy, taps, settings);
  } else {
    copy.FillUnlessBanded(dib);
    ConvolveFast(dib, copy, taps, settings);
  }
  return 1;
}

void ConvolveReference(PackedDib dib, const PaddedCopy& copy, const TapList& taps,
                       const ConvolutionSettings& settings) {
  const std::span<ConvolutionTap* const> list = taps.Entries();
  // The list and the settings are captured by value, see WalkWindows.
  WalkWindows(dib, copy, settings.channels,
              [list, settings = settings](std::span<const std::uint8_t> window, std::size_t channel,
                                          std::uint8_t old) {
                std::int32_t sum = 0;
                for (std::size_t k = 0; list[k] != nullptr; ++k) {
                  sum += list[k]->products[window[list[k]->offset + channel]];
                }
                // |sum| < 2^31, so the quotient cannot overflow; q + bias can,
                // in 32 bits.
                const std::int64_t q = sum / settings.divisor;
                std::int64_t v = q + settings.bias;
                if (v < 0) {
                  v = 0;
                } else if (v > 255) {
                  v = 255;
                }
                const std::int64_t d = std::abs(v - std::int64_t{old});
                bool write;
                if (settings.threshold >= 0) {
                  write = d >= settings.threshold;
                } else {
                  // Negated in 16 bits: −32,768 stays negative and nothing is
                  // written.
                  const auto limit = static_cast<std::int16_t>(-settings.threshold);
                  write = d <= limit;
                }
                return write ? static_cast<std::uint8_t>(v) : old;
              });
}

}  // namespace qv
