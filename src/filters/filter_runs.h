// The walk of the fast filter loops and the channel mask as a byte pattern.
//
// A fast loop works on all three channels of a stretch of a row at once: a run of up
// to kRunBytes bytes, starting on a pixel. Every read goes to the padded copy, so a
// run sees the image as it was before the call, and the rows are walked and reported
// exactly as the reference walk does. A byte whose channel the mask does not select
// keeps its value: the loops blend with the run's channel pattern.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "filters/padded_copy.h"
#include "frame/channel_mask.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"

namespace qv {

// A multiple of 3, so every run starts on a pixel, and of 64, the widest vector.
inline constexpr std::size_t kRunBytes = 3 * 512;

// Asks for the cache lines of `bytes` ahead of their use, into the outer caches (the
// lowest locality but one: into the first-level cache too, a row filtered 16 rows
// later evicts what the filtering needs now, measured slower on 8,000-pixel rows);
// reads nothing.
inline void PrefetchLines(std::span<const std::uint8_t> bytes) {
#if defined(__GNUC__)
  for (std::size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at, 0, 1);
  if (!bytes.empty()) __builtin_prefetch(bytes.data() + bytes.size() - 1, 0, 1);
#else
  (void)bytes;
#endif
}

// The channel pattern over a whole run: the frame's period-3 pattern repeated, so
// byte i is 0xFF when the mask selects the channel of byte i mod 3, else 0.
using RunChannelPattern = std::array<std::uint8_t, kRunBytes>;
static_assert(kRunBytes % kChannelPatternBytes == 0);

constexpr RunChannelPattern MakeRunChannelPattern(std::uint16_t channels) {
  const ChannelPattern period = ChannelBytePattern(channels);
  RunChannelPattern pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = period[i % period.size()];
  return pattern;
}

// True when the mask selects none of the three channels.
constexpr bool SelectsNoChannel(std::uint16_t channels) { return (channels & 7u) == 0; }

// One run: the copy from the run's first window on (the window of its first pixel,
// see PaddedCopy) and the run's image bytes.
struct FilterRun {
  std::span<const std::uint8_t> windows;
  std::span<std::uint8_t> pixels;
};

// Walks the rows, each reported after its last run; runFn(run) is called for each
// run of the row, left to right. Every read goes to the padded copy (or to its rows
// built band by band, when the copy was left unfilled: see PaddedCopy) and every
// write to the run's own row, so the rows may go to several threads: runFn keeps its
// scratch on its own stack.
// With the banded copy, each run first prefetches as many bytes of the row the walk
// copies next (see WalkCopyBands), so that row comes in while this one is filtered.
template <class RunFn>
void WalkRuns(PackedDib dib, const PaddedCopy& copy, RunFn&& runFn) {
  const auto runsOf = [&](std::span<const std::uint8_t> windows, std::span<std::uint8_t> pixels,
                          std::span<const std::uint8_t> ahead) {
    for (std::size_t start = 0; start < pixels.size(); start += kRunBytes) {
      const std::size_t n = std::min(kRunBytes, pixels.size() - start);
      if (!ahead.empty()) PrefetchLines(ahead.subspan(start, n));
      runFn(FilterRun{windows.subspan(start), pixels.subspan(start, n)});
    }
  };
  if (!copy.Filled()) {
    if (WalkCopyBands(dib, copy,
                      [&](std::uint32_t y, std::span<const std::uint8_t> windows, std::span<const std::uint8_t> ahead) {
                        runsOf(windows, dib.RowPixels(y), ahead);
                      })) {
      return;
    }
    copy.Fill(dib);
  }
  WalkRowsOnThreads(dib, kAnySlots, [&](std::uint32_t y, unsigned) { runsOf(copy.From(y), dib.RowPixels(y), {}); });
}

}  // namespace qv
