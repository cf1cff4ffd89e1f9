// The counting loop of the histogram: eight pixels (24 bytes) are read as three
// 64-bit words and their counted bytes taken out by constant shifts, so a pixel
// costs one increment of its counter and an eighth of a read. The counting itself
// cannot be vectorised (counters collide), so one body serves every level, compiled
// at each.
//
// On a flat picture (a scanned page: most pixels the same few values) neighbouring
// pixels hit the same counter, and each increment waits for the store of the one
// before. So a long row is counted into kSubTables tables in turn, pixel k into table
// k mod kSubTables (the caller's table is one of them), and the others are added
// into the caller's table before the row ends: it then holds every count so far at
// each report, as before. A walk whose table no callback can read before it ends
// (none installed as it starts) counts into kCountTables tables of 16-bit counters of
// its own, added into 32-bit totals only when a counter could pass 65,535 and when
// the walk is done.
//
// The bound is the counters' stores, one per pixel: this processor writes about one
// store to a new cache line per cycle (two only when both hit one line), and random
// values hit a new line almost every time. Taking the counted bytes out of vectors or
// 64-bit words instead of loading each on its own saves loads, not stores, and the
// shifts made every such version slower. bench/phases_bench's HistogramPhases times
// the counting loop beside the same stores with no counter read: the two agree.
#include <algorithm>
#include <cstring>

#include "frame/packed_dib.h"
#include "tone/histogram.h"

namespace qv {
namespace {

// The counted byte of pixel k (0 … 7) of the eight whose 24 bytes are in w.
template <std::size_t Offset, std::size_t K>
QV_ALWAYS_INLINE std::size_t CountedValue(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
  constexpr std::size_t byte = kPixelBytes * K + Offset;
  const std::uint64_t word = byte < 8 ? w0 : byte < 16 ? w1 : w2;
  return static_cast<std::size_t>((word >> (8 * (byte % 8))) & 0xFF);
}

// The shortest row worth counting into several tables that are added up at its end
// (below it, clearing and adding them costs more than the waits they save). Four
// tables took a scanned page from 1.5 to 1.05 times the time of random pixels, and
// random pixels no longer; eight, cleared and added up at every row's end, were slower
// on both.
constexpr std::size_t kSubTables = 4;
constexpr std::size_t kSplitFrom = 256;

// The long-row loops read each counted byte on its own: with several tables to
// address, byte loads beat the shifts out of 64-bit words.
template <std::size_t Offset>
QV_ALWAYS_INLINE void CountRowInTurn(const std::uint8_t* p, std::size_t n, std::uint32_t* const c,
                                     std::uint32_t* const t1, std::uint32_t* const t2, std::uint32_t* const t3) {
  const std::uint8_t* v = p + Offset;
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8, v += 8 * kPixelBytes) {
    ++c[v[0]];
    ++t1[v[3]];
    ++t2[v[6]];
    ++t3[v[9]];
    ++c[v[12]];
    ++t1[v[15]];
    ++t2[v[18]];
    ++t3[v[21]];
  }
  for (; x < n; ++x, v += kPixelBytes) ++c[*v];
}

template <std::size_t Offset>
QV_ALWAYS_INLINE void CountRowSplit(const std::uint8_t* p, std::size_t n, std::uint32_t* const c) {
  alignas(64) std::uint32_t sub[kSubTables - 1][256] = {};
  CountRowInTurn<Offset>(p, n, c, sub[0], sub[1], sub[2]);
  // Counts wrap modulo 2^32 like the caller's; the order of the adds changes nothing.
  for (std::size_t i = 0; i < 256; ++i) c[i] += sub[0][i] + sub[1][i] + sub[2][i];
}

template <std::size_t Offset>
QV_ALWAYS_INLINE void CountRowAt(std::span<const std::uint8_t> pixels, std::span<std::uint32_t, 256> counts) {
  std::uint32_t* const c = counts.data();
  const std::uint8_t* p = pixels.data();
  const std::size_t n = pixels.size() / kPixelBytes;
  if (n >= kSplitFrom) {
    CountRowSplit<Offset>(p, n, c);
    return;
  }
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8, p += 8 * kPixelBytes) {
    // Three separate loads: one array in the frame would go through memory.
    std::uint64_t w0;
    std::uint64_t w1;
    std::uint64_t w2;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    ++c[CountedValue<Offset, 0>(w0, w1, w2)];
    ++c[CountedValue<Offset, 1>(w0, w1, w2)];
    ++c[CountedValue<Offset, 2>(w0, w1, w2)];
    ++c[CountedValue<Offset, 3>(w0, w1, w2)];
    ++c[CountedValue<Offset, 4>(w0, w1, w2)];
    ++c[CountedValue<Offset, 5>(w0, w1, w2)];
    ++c[CountedValue<Offset, 6>(w0, w1, w2)];
    ++c[CountedValue<Offset, 7>(w0, w1, w2)];
  }
  for (; x < n; ++x, p += kPixelBytes) ++c[p[Offset]];
}

QV_ALWAYS_INLINE void CountRowBody(std::span<const std::uint8_t> pixels, std::size_t offset,
                                   std::span<std::uint32_t, 256> counts) {
  switch (offset) {
    case kBlueByte: CountRowAt<kBlueByte>(pixels, counts); break;
    case kGreenByte: CountRowAt<kGreenByte>(pixels, counts); break;
    default: CountRowAt<kRedByte>(pixels, counts); break;
  }
}

// The most that a 16-bit counter of CountTables takes between two additions into the
// totals.
constexpr std::uint32_t kMostGained = 0xFFFF;

// Adds the 16-bit tables into their totals and clears them. Not a level's own: it runs
// at most once per kCountTables × 65,535 pixels counted.
void FoldTables(CountTables& tables) {
  for (auto& table : tables.table) {
    for (std::size_t v = 0; v < 256; ++v) {
      tables.totals[v] += table[v];
      table[v] = 0;
    }
  }
  tables.gained = 0;
}

// Pixel k into table k mod kCountTables, which adds at most ceil(n / kCountTables) to
// any counter. The tables are one array, so every counter is addressed from one base
// register with a constant displacement.
template <std::size_t Offset>
QV_ALWAYS_INLINE void CountPieceIntoTables(const std::uint8_t* p, std::size_t n, CountTables& tables) {
  auto& t = tables.table;
  const std::uint8_t* v = p + Offset;
  std::size_t x = 0;
  for (; x + kCountTables <= n; x += kCountTables, v += kCountTables * kPixelBytes) {
    for (std::size_t k = 0; k < kCountTables; ++k) ++t[k][v[kPixelBytes * k]];
  }
  for (std::size_t k = 0; x < n; ++x, ++k, v += kPixelBytes) ++t[k][*v];
}

// A row in pieces that no counter can pass 65,535 in: the whole row unless the tables
// are nearly full or the row is longer than kCountTables × 65,535 pixels.
template <std::size_t Offset>
QV_ALWAYS_INLINE void CountRowIntoTables(const std::uint8_t* p, std::size_t n, CountTables& tables) {
  for (std::size_t x = 0; x < n;) {
    if (tables.gained == kMostGained) FoldTables(tables);
    const std::size_t piece = std::min(n - x, std::size_t{kMostGained - tables.gained} * kCountTables);
    CountPieceIntoTables<Offset>(p + kPixelBytes * x, piece, tables);
    tables.gained += static_cast<std::uint32_t>((piece + kCountTables - 1) / kCountTables);
    x += piece;
  }
}

QV_ALWAYS_INLINE void CountRowIntoBody(std::span<const std::uint8_t> pixels, std::size_t offset, CountTables& tables) {
  const std::uint8_t* p = pixels.data();
  const std::size_t n = pixels.size() / kPixelBytes;
  switch (offset) {
    case kBlueByte: CountRowIntoTables<kBlueByte>(p, n, tables); break;
    case kGreenByte: CountRowIntoTables<kGreenByte>(p, n, tables); break;
    default: CountRowIntoTables<kRedByte>(p, n, tables); break;
  }
}

void CountRowBaseline(std::span<const std::uint8_t> pixels, std::size_t offset, std::span<std::uint32_t, 256> counts) {
  CountRowBody(pixels, offset, counts);
}
void CountRowIntoBaseline(std::span<const std::uint8_t> pixels, std::size_t offset, CountTables& tables) {
  CountRowIntoBody(pixels, offset, tables);
}

#if QV_HAS_X86_LEVELS
QV_TARGET_AVX2 void CountRowAvx2(std::span<const std::uint8_t> pixels, std::size_t offset,
                                 std::span<std::uint32_t, 256> counts) {
  CountRowBody(pixels, offset, counts);
}
QV_TARGET_AVX2 void CountRowIntoAvx2(std::span<const std::uint8_t> pixels, std::size_t offset, CountTables& tables) {
  CountRowIntoBody(pixels, offset, tables);
}
#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline, CountRowAvx2};
const LevelKernels<CountRowIntoFn> kCountRowIntoKernels{CountRowIntoBaseline, CountRowIntoAvx2};
#else
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline};
const LevelKernels<CountRowIntoFn> kCountRowIntoKernels{CountRowIntoBaseline};
#endif

void AddCountTables(const CountTables& tables, std::span<std::uint32_t, 256> counts) {
  for (std::size_t v = 0; v < counts.size(); ++v) counts[v] += tables.totals[v];
  for (const auto& table : tables.table) {
    for (std::size_t v = 0; v < counts.size(); ++v) counts[v] += table[v];
  }
}

}  // namespace qv
