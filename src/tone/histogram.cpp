#include <algorithm>
#include <array>
#include <new>
#include <vector>
#include <cstddef>
#include <optional>
#include <span>

#include "frame/packed_dib.h"
#include "frame/dispatch.h"
#include "frame/progress.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "tone/histogram.h"
#include "tone/tone.h"

namespace qv {
namespace {

// The byte of a pixel that each histogram type counts; types 4, 7 and 8 all count
// blue.
std::optional<std::size_t> CountedByte(std::int16_t type) {
  switch (type) {
    case QVIP_CHANNEL_RED: return kRedByte;
    case QVIP_CHANNEL_GREEN: return kGreenByte;
    case QVIP_CHANNEL_BLUE:
    case 7:
    case 8: return kBlueByte;
    default: return std::nullopt;
  }
}

// With no callback installed as the walk starts, nobody looks at the caller's table
// before the walk ends (the rule the threads and the filters' banded copy follow):
// the rows are counted into tables of their own, one set per thread, summed into the
// caller's (which is all zeros) at the end; the sums are the same, modulo 2^32 like
// the counts. False, having counted nothing, when there is no memory for the tables.
bool CountWithoutReaders(PackedDib dib, std::size_t offset, std::span<std::uint32_t, 256> table) {
  const unsigned threads = WalkThreadsFor(dib.Height(), dib.Stride());
  std::vector<CountTables> tables;
  try {
    tables.resize(threads);
  } catch (const std::bad_alloc&) {
    return false;
  }
  CountRowIntoFn* const countRow = PickKernel(kCountRowIntoKernels);
  ForEachRowOnThreads(dib.Height(), threads, [&](std::uint32_t r, unsigned slot) {
    countRow(dib.RowPixels(r), offset, tables[slot]);
  });
  for (const CountTables& counts : tables) AddCountTables(counts, table);
  return true;
}

}  // namespace

std::int16_t Histogram(const void* image, std::int16_t type, std::uint32_t* counts) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{0});
  if (counts == nullptr) return Refused(Reason::kNullArgument, std::int16_t{0});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{0});
  }

  const std::span<std::uint32_t, 256> table(counts, 256);
  std::ranges::fill(table, 0u);
  // The header is read as the caller left it: the histogram neither normalises nor
  // writes it.
  if (dib.Height() <= 0) return 1;
  const std::optional<std::size_t> offset = CountedByte(type);
  if (!offset) return Refused(Reason::kHistogramType, std::int16_t{0});

  if (UseReferenceLoops()) {
    WalkPixelRows(dib, [&](std::span<const std::uint8_t> pixels) {
      for (std::size_t x = 0; x < pixels.size() / kPixelBytes; ++x) {
        ++table[pixels[kPixelBytes * x + *CountedByte(type)]];
      }
    });
    return 1;
  }
  if (!StatusCallbackInstalled() && CountWithoutReaders(dib, *offset, table)) return 1;
  // After each report the caller's table holds the counts of the rows so far, as a
  // callback may look at it.
  CountRowFn* const countRow = PickKernel(kCountRowKernels);
  WalkPixelRows(dib, [&](std::span<const std::uint8_t> pixels) { countRow(pixels, *offset, table); });
  return 1;
}

}  // namespace qv
