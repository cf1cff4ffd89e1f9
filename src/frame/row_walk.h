// The one row walk of the library: rows 0, 1, …, rows − 1 in memory order, each
// reported through StatusCallback with (row, rows) once it is done. A count of 0 or
// less walks nothing and reports nothing.
#pragma once

#include <cstdint>
#include <span>

#include "frame/packed_dib.h"
#include "frame/progress.h"

namespace qv {

// Calls rowFn(r) for each row r and reports (r, rows) after it.
template <class RowFn>
void ForEachRow(std::int32_t rows, RowFn&& rowFn) {
  for (std::int32_t r = 0; r < rows; ++r) {
    rowFn(static_cast<std::uint32_t>(r));
    StatusCallback(r, rows);
  }
}

// Walks the image's rows, reporting (r, biHeight); an image whose biHeight is 0 or
// negative is not walked.
template <class RowFn>
void WalkRows(PackedDib dib, RowFn&& rowFn) {
  ForEachRow(dib.Height(), rowFn);
}

// The same walk, handing the row kernel the row's pixel bytes (3 × biWidth, the fill
// bytes left out).
template <class PixelsFn>
void WalkPixelRows(PackedDib dib, PixelsFn&& pixelsFn) {
  WalkRows(dib, [&](std::uint32_t r) { pixelsFn(dib.RowPixels(r)); });
}

}  // namespace qv
