#include "filters/padded_copy.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "qvmemory.h"

namespace qv {

PaddedCopy::PaddedCopy(PackedDib dib, CopyBorders borders) : borders_(borders) {
  const std::uint64_t pixelsPerCopyRow =
      std::uint64_t{dib.PixelsPerRow()} + borders.left + borders.right;
  const std::uint64_t rowLength = kPixelBytes * pixelsPerCopyRow;
  const std::uint64_t rows = std::uint64_t{dib.Rows()} + borders.top + borders.bottom;
  // Both factors stay below 2^34, so the product cannot wrap 64 bits.
  const std::uint64_t size = rowLength * rows;
  if (size > std::numeric_limits<std::uint32_t>::max()) return;

  rowLength_ = static_cast<std::uint32_t>(rowLength);
  rowCount_ = static_cast<std::uint32_t>(rows);
  block_ = static_cast<std::uint8_t*>(
      QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT, static_cast<std::uint32_t>(size)));
}

PaddedCopy::~PaddedCopy() { QVMM_FREE(block_); }

void PaddedCopy::Fill(PackedDib dib) const {
  if (dib.PixelsPerRow() == 0) return;
  const std::uint32_t imageRows = dib.Rows();
  const std::size_t leftBytes = std::size_t{kPixelBytes} * borders_.left;

  const auto rows = static_cast<std::int32_t>(std::min<std::uint32_t>(rowCount_, INT32_MAX));
  ForEachRowUnreported(rowCount_, WalkThreadsFor(rows, rowLength_), [&](std::uint32_t r) {
    // Border rows repeat the first and the last image row.
    const std::uint32_t imageRow =
        r < borders_.top ? 0u : std::min(r - borders_.top, imageRows - 1u);
    const std::span<const std::uint8_t> pixels = dib.RowPixels(imageRow);
    const std::span<std::uint8_t> row = WritableRow(r);

    std::copy(pixels.begin(), pixels.end(), row.begin() + static_cast<std::ptrdiff_t>(leftBytes));
    const std::span<const std::uint8_t> first = pixels.first(kPixelBytes);
    const std::span<const std::uint8_t> last = pixels.last(kPixelBytes);
    for (std::size_t p = 0; p < leftBytes; p += kPixelBytes) {
      std::copy(first.begin(), first.end(), row.begin() + static_cast<std::ptrdiff_t>(p));
    }
    for (std::size_t p = leftBytes + pixels.size(); p < row.size(); p += kPixelBytes) {
      std::copy(last.begin(), last.end(), row.begin() + static_cast<std::ptrdiff_t>(p));
    }
  });
}

}  // namespace qv
