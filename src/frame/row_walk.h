// The one row walk of the library: rows 0, 1, …, rows − 1 in memory order, each
// reported through StatusCallback with (row, rows) once it is done. A count of 0 or
// less walks nothing and reports nothing.
//
// The walk may run on several threads (see threads.h): the rows are cut into bands,
// the bands run on the pool, and the calling thread makes the reports, (r, rows) in
// increasing order, each after its row is finished. Results, reports and
// allocations are those of the walk on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "frame/packed_dib.h"
#include "frame/progress.h"
#include "frame/threads.h"

namespace qv {

// Calls rowFn(r) for each row r and reports (r, rows) after it.
template <class RowFn>
void ForEachRow(std::int32_t rows, RowFn&& rowFn) {
  for (std::int32_t r = 0; r < rows; ++r) {
    rowFn(static_cast<std::uint32_t>(r));
    StatusCallback(r, rows);
  }
}

// The threads a walk of `rows` rows of `rowBytes` bytes each uses: WalkThreads(),
// never more than the rows nor than the work has megabytes for. Callers size their
// per-slot scratch by it.
inline unsigned WalkThreadsFor(std::int32_t rows, std::uint64_t rowBytes) {
  if (rows <= 1) return 1;
  unsigned threads = std::min<unsigned>(WalkThreads(), static_cast<unsigned>(rows));
  if (const std::uint64_t least = BytesPerWalkThread(); least != 0) {
    const std::uint64_t worth = std::uint64_t(rows) * rowBytes / least;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::uint64_t>(worth, 1)));
  }
  return threads;
}

// Rows 0 … rows − 1 cut into bands on `threads` threads (at least 2): rowFn(r, slot)
// for every row, where slot (0 … threads − 1) names the thread's private scratch,
// and after each band, on the calling thread and in band order, bandDone(r) for each
// of its rows. Several bands per thread even out rows of unequal cost and keep the
// reports flowing; a band is never less than a row.
template <class RowFn, class BandDoneFn>
void RunRowBands(std::uint32_t rows, unsigned threads, RowFn&& rowFn, BandDoneFn&& bandDone) {
  const std::uint32_t bands = std::min<std::uint32_t>(rows, threads * 8u);
  auto first = [&](std::uint32_t band) {
    return static_cast<std::uint32_t>(std::uint64_t{band} * rows / bands);
  };
  RunBands(
      bands, threads,
      [&](std::uint32_t band, unsigned slot) {
        for (std::uint32_t r = first(band), end = first(band + 1); r < end; ++r) rowFn(r, slot);
      },
      [&](std::uint32_t band) {
        for (std::uint32_t r = first(band), end = first(band + 1); r < end; ++r) bandDone(r);
      });
}

// ForEachRow on `threads` threads: rowFn(r, slot) for each row r. rowFn may write
// row r's own bytes and its slot's scratch, and read anything no row writes.
template <class RowFn>
void ForEachRowOnThreads(std::int32_t rows, unsigned threads, RowFn&& rowFn) {
  if (rows <= 0) return;
  if (threads <= 1) {
    ForEachRow(rows, [&](std::uint32_t r) { rowFn(r, 0u); });
    return;
  }
  RunRowBands(static_cast<std::uint32_t>(rows), threads, rowFn,
              [&](std::uint32_t r) { StatusCallback(static_cast<std::int32_t>(r), rows); });
}

// Work on rows that makes no reports (copies an operation makes before its walk):
// rowFn(r) for r = 0 … rows − 1, spread over `threads` threads.
template <class RowFn>
void ForEachRowUnreported(std::uint32_t rows, unsigned threads, RowFn&& rowFn) {
  if (threads <= 1 || rows <= 1) {
    for (std::uint32_t r = 0; r < rows; ++r) rowFn(r);
    return;
  }
  RunRowBands(
      rows, threads, [&](std::uint32_t r, unsigned) { rowFn(r); }, [](std::uint32_t) {});
}

// Walks the image's rows, reporting (r, biHeight); an image whose biHeight is 0 or
// negative is not walked.
//
// WalkRowsOnThreads is the same walk on as many threads as WalkThreadsFor gives for
// the image's stride; rowFn(r, slot) must keep to row r and its slot's scratch, of
// which the caller provides `slots` (the threads used never exceed it).
template <class RowFn>
void WalkRows(PackedDib dib, RowFn&& rowFn) {
  ForEachRow(dib.Height(), rowFn);
}

// For a rowFn that needs no per-slot scratch.
inline constexpr unsigned kAnySlots = ~0u;

template <class RowFn>
void WalkRowsOnThreads(PackedDib dib, unsigned slots, RowFn&& rowFn) {
  const unsigned threads = std::min(slots, WalkThreadsFor(dib.Height(), dib.Stride()));
  ForEachRowOnThreads(dib.Height(), threads, rowFn);
}

// The same walk, handing the row kernel the row's pixel bytes (3 × biWidth, the fill
// bytes left out).
template <class PixelsFn>
void WalkPixelRows(PackedDib dib, PixelsFn&& pixelsFn) {
  WalkRows(dib, [&](std::uint32_t r) { pixelsFn(dib.RowPixels(r)); });
}

// WalkPixelRows on the thread pool, for a pixelsFn that keeps to the row it is
// given and needs no scratch beyond its own stack.
template <class PixelsFn>
void WalkPixelRowsOnThreads(PackedDib dib, PixelsFn&& pixelsFn) {
  WalkRowsOnThreads(dib, kAnySlots,
                    [&](std::uint32_t r, unsigned) { pixelsFn(dib.RowPixels(r)); });
}

}  // namespace qv
