#include <cstddef>
#include <span>

#include "frame/refusal.h"
#include "tone/tone.h"
#include "tone/tone_arithmetic.h"

namespace qv {

// The record is part of the interface: 28 bytes, no padding, fixed offsets.
static_assert(sizeof(QVIP_HISTOGRAMSTATS) == 28);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsTotal) == 0);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsMinimum) == 4);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsMaximum) == 6);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsMode) == 8);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsMedian) == 10);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsMean) == 12);
static_assert(offsetof(QVIP_HISTOGRAMSTATS, hsStdDev) == 20);

std::int16_t HistogramAnalyze(const std::uint32_t* counts, std::int16_t first, std::int16_t last,
                              QVIP_HISTOGRAMSTATS* stats) {
  if (counts == nullptr || stats == nullptr) return Refused(Reason::kNullArgument, std::int16_t{0});
  if (first < 0 || first > 255 || last < 0 || last > 255) {
    return Refused(Reason::kRange, std::int16_t{0});
  }
  const std::span<const std::uint32_t, 256> table(counts, 256);

  // The total and the weighted sum are kept in 64 bits: 256 counts of up to
  // 2^32 − 1 cannot wrap them, so every total and mean is exact up to its rounding.
  std::uint64_t total = 0;
  std::uint64_t weighted = 0;
  std::int16_t minimum = last;
  std::int16_t maximum = first;
  std::int16_t mode = first;
  std::uint32_t best = 0;
  for (std::int16_t i = first; i <= last; ++i) {
    const std::uint32_t count = table[static_cast<std::size_t>(i)];
    total += count;
    weighted += std::uint64_t{count} * static_cast<std::uint64_t>(i);
    if (count != 0 && i < minimum) minimum = i;
    if (count != 0 && i > maximum) maximum = i;
    // Strictly greater: among equal greatest counts the lowest index wins.
    if (count > best) {
      best = count;
      mode = i;
    }
  }

  QVIP_HISTOGRAMSTATS result{};
  result.hsTotal = static_cast<std::uint32_t>(total);  // the low 32 bits
  result.hsMinimum = minimum;
  result.hsMaximum = maximum;
  if (total == 0) {
    // An empty range keeps minimum = last and maximum = first; the rest is zero.
    *stats = result;
    return 1;
  }
  result.hsMode = mode;

  const double mean = tone_arithmetic::HistogramMean<Extended>(weighted, total);
  result.hsMean = mean;

  if (total == 1) {
    // The one occupied index is the median; one sample has no spread.
    result.hsMedian = minimum;
    result.hsStdDev = 0.0;
    *stats = result;
    return 1;
  }

  // The lowest index at which the running count from first reaches half the total
  // (rounded down). The counts over first..last add up to the total, so the walk
  // stops at last at the latest.
  const std::uint64_t half = total >> 1;
  std::uint64_t running = 0;
  std::int16_t index = first;
  while (running < half) running += table[static_cast<std::size_t>(index++)];
  result.hsMedian = static_cast<std::int16_t>(index - 1);

  // The sample standard deviation about the stored mean.
  result.hsStdDev = tone_arithmetic::HistogramStdDev<Extended>(table, first, last, mean, total);

  *stats = result;
  return 1;
}

}  // namespace qv
