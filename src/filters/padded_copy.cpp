#include "filters/padded_copy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "frame/progress.h"
#include "frame/uncleared.h"
#include "qvmemory.h"

namespace qv {
namespace {

std::atomic<bool> copyInBands{true};

// Rows a thread filters between two refills of its ring, and the most border rows
// (top + bottom) a banded walk carries: larger kernels take the whole copy, as their
// saved rows would grow with the kernel.
constexpr std::uint32_t kChunkRows = 16;
constexpr std::uint32_t kMostBandBorderRows = 16;
// Fewer bands per thread than the parallel row walk cuts: every band edge costs the
// border rows saved once and built twice.
constexpr unsigned kBandsPerThread = 4;

// The bands of a banded walk over `rows` image rows on `threads` threads.
struct Bands {
  Bands(std::uint32_t rowCount, unsigned threadCount)
      : rows(rowCount),
        threads(threadCount),
        count(threadCount <= 1 ? 1u : std::min<std::uint32_t>(rowCount, threadCount * kBandsPerThread)) {}

  // The first row of band k (`count` for the end of the last band).
  std::uint32_t First(std::uint32_t band) const {
    return static_cast<std::uint32_t>(std::uint64_t{band} * rows / count);
  }

  // walkBand(k, slot, rowDone) for every band k, slot being the thread's index; every
  // row is reported in order on the calling thread: as it is done at one band, and
  // as its band finishes at several.
  template <class WalkBand>
  void Run(PackedDib dib, WalkBand&& walkBand) const {
    const auto report = [&](std::uint32_t y) { StatusCallback(static_cast<std::int32_t>(y), dib.Height()); };
    if (count == 1) {
      walkBand(0, 0u, report);
      return;
    }
    RunBands(
        count, threads, [&](std::uint32_t band, unsigned slot) { walkBand(band, slot, [](std::uint32_t) {}); },
        [&](std::uint32_t band) {
          for (std::uint32_t y = First(band), end = First(band + 1); y < end; ++y) report(y);
        });
  }

  std::uint32_t rows;
  unsigned threads;
  std::uint32_t count;
};

}  // namespace

bool CopyInBands() { return copyInBands.load(std::memory_order_relaxed); }
void SetCopyInBands(bool inBands) { copyInBands.store(inBands, std::memory_order_relaxed); }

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
  // Fill writes every byte of every copy row, and only a filled copy is read; an
  // image of width 0 has nothing to fill it with, and its copy stays zero.
  block_ = static_cast<std::uint8_t*>(
      dib.PixelsPerRow() != 0
          ? AllocateUncleared(static_cast<std::uint32_t>(size))
          : QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT, static_cast<std::uint32_t>(size)));
}

PaddedCopy::~PaddedCopy() { QVMM_FREE(block_); }

void PaddedCopy::MakeRow(PackedDib dib, std::uint32_t r, std::span<std::uint8_t> row) const {
  // Border rows repeat the first and the last image row.
  const std::uint32_t imageRows = dib.Rows();
  const std::uint32_t imageRow = r < borders_.top ? 0u : std::min(r - borders_.top, imageRows - 1u);
  const std::span<const std::uint8_t> pixels = dib.RowPixels(imageRow);
  const std::size_t leftBytes = std::size_t{kPixelBytes} * borders_.left;

  std::copy(pixels.begin(), pixels.end(), row.begin() + static_cast<std::ptrdiff_t>(leftBytes));
  const std::span<const std::uint8_t> first = pixels.first(kPixelBytes);
  const std::span<const std::uint8_t> last = pixels.last(kPixelBytes);
  for (std::size_t p = 0; p < leftBytes; p += kPixelBytes) {
    std::copy(first.begin(), first.end(), row.begin() + static_cast<std::ptrdiff_t>(p));
  }
  for (std::size_t p = leftBytes + pixels.size(); p < row.size(); p += kPixelBytes) {
    std::copy(last.begin(), last.end(), row.begin() + static_cast<std::ptrdiff_t>(p));
  }
}

void PaddedCopy::Fill(PackedDib dib) const {
  filled_ = true;
  if (dib.PixelsPerRow() == 0) return;
  const auto rows = static_cast<std::int32_t>(std::min<std::uint32_t>(rowCount_, INT32_MAX));
  ForEachRowUnreported(rowCount_, WalkThreadsFor(rows, rowLength_),
                       [&](std::uint32_t r) { MakeRow(dib, r, WritableRow(r)); });
}

void PaddedCopy::FillUnlessBanded(PackedDib dib) const {
  const bool banded = CopyInBands() && !StatusCallbackInstalled() && dib.PixelsPerRow() != 0 &&
                      dib.Height() > 0 && borders_.top + borders_.bottom <= kMostBandBorderRows;
  if (!banded) Fill(dib);
}

bool WalkCopyBands(
    PackedDib dib, const PaddedCopy& copy,
    FunctionRef<void(std::uint32_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>)> rowFn) {
  const std::uint32_t rows = dib.Rows();
  const std::uint32_t top = copy.Borders().top;
  const std::uint32_t border = top + copy.Borders().bottom;
  const std::size_t length = copy.RowLength();
  const Bands plan(rows, WalkThreadsFor(dib.Height(), dib.Stride()));
  const unsigned threads = plan.threads;
  const std::uint32_t bands = plan.count;
  const auto first = [&](std::uint32_t band) { return plan.First(band); };

  const std::size_t ringBytes = std::size_t{kChunkRows + border} * length;
  const std::unique_ptr<std::uint8_t[]> rings(new (std::nothrow) std::uint8_t[ringBytes * threads]);
  // The copy rows first(k) … first(k) + border − 1 of every band edge k ≥ 1: those of
  // the rows on both sides of the edge that the windows across it reach.
  const std::size_t savedBytes = std::size_t{bands - 1} * border * length;
  const std::unique_ptr<std::uint8_t[]> saved(savedBytes == 0 ? nullptr
                                                              : new (std::nothrow) std::uint8_t[savedBytes]);
  if (rings == nullptr || (savedBytes != 0 && saved == nullptr)) return false;
  for (std::uint32_t k = 1; k < bands; ++k) {
    for (std::uint32_t i = 0; i < border; ++i) {
      copy.MakeRow(dib, first(k) + i, {saved.get() + (std::size_t{k - 1} * border + i) * length, length});
    }
  }

  // Band k filters image rows a … b − 1 with copy rows a … b − 1 + border. Copy row r
  // shows image row q = r − top (held to the image): a q inside the band is not
  // written before its copy row is built, as the ring runs ahead of the filtering;
  // a q outside it belongs to a neighbouring band and comes from the saved rows.
  const auto walkBand = [&](std::uint32_t k, std::uint8_t* ring, auto&& rowDone) {
    const std::uint32_t a = first(k);
    const std::uint32_t b = first(k + 1);
    for (std::uint32_t y0 = a; y0 < b;) {
      const std::uint32_t y1 = std::min(b, y0 + kChunkRows);
      std::uint32_t j = 0;
      if (y0 != a) {
        // The last `border` rows of the full chunk before, built before any of
        // their image rows was filtered.
        std::memmove(ring, ring + std::size_t{kChunkRows} * length, std::size_t{border} * length);
        j = border;
      }
      const std::uint32_t ringRows = y1 - y0 + border;
      for (; j < ringRows; ++j) {
        const std::uint32_t r = y0 + j;
        std::uint8_t* const row = ring + std::size_t{j} * length;
        const std::int64_t shown = std::int64_t{r} - top;
        if (shown < a && a != 0) {
          std::memcpy(row, saved.get() + (std::size_t{k - 1} * border + (r - a)) * length, length);
        } else if (shown >= b && b != rows) {
          std::memcpy(row, saved.get() + (std::size_t{k} * border + (r - b)) * length, length);
        } else {
          copy.MakeRow(dib, r, {row, length});
        }
      }
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::size_t at = std::size_t{y - y0} * length;
        // The next stretch builds the copy rows of image rows y1 + bottom on, one for
        // each row filtered now; those past the band come from the saved rows.
        const std::uint32_t next = y + kChunkRows + copy.Borders().bottom;
        const std::span<const std::uint8_t> ahead =
            next < b ? std::span<const std::uint8_t>(dib.RowPixels(next)) : std::span<const std::uint8_t>();
        rowFn(y, {ring + at, std::size_t{ringRows} * length - at}, ahead);
        rowDone(y);
      }
      y0 = y1;
    }
  };

  plan.Run(dib, [&](std::uint32_t k, unsigned slot, auto&& rowDone) {
    walkBand(k, rings.get() + ringBytes * slot, rowDone);
  });
  return true;
}

bool WalkRowsInPlace(PackedDib dib, std::uint32_t groupRows, std::size_t scratchBytes,
                     FunctionRef<void(const OriginalRows&)> rowFn) {
  const std::uint32_t rows = dib.Rows();
  const std::size_t length = dib.PixelsPerRow() * std::size_t{kPixelBytes};
  const Bands plan(rows, WalkThreadsFor(dib.Height(), dib.Stride()));
  const unsigned threads = plan.threads;
  const std::uint32_t bands = plan.count;
  const auto first = [&](std::uint32_t band) { return plan.First(band); };
  const std::uint32_t group = std::max<std::uint32_t>(groupRows, 1);

  // Each thread: two rows kept in turn, copies of the first and of the last image
  // row, which stand beside themselves, and the scratch, each on whole 64-byte lines.
  constexpr std::size_t kLine = 64;
  const auto lines = [](std::size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; };
  const std::size_t rowPart = lines(length);
  const std::size_t slotBytes = 4 * rowPart + lines(scratchBytes);
  const std::unique_ptr<std::uint8_t[]> slotBlock(new (std::nothrow) std::uint8_t[slotBytes * threads + kLine]);
  // Image rows first(k) − 1 and first(k) of every band edge k ≥ 1: the row above the
  // band's first row and the row below the last row of the band before.
  const std::size_t savedBytes = std::size_t{bands - 1} * 2 * length;
  const std::unique_ptr<std::uint8_t[]> saved(savedBytes == 0 ? nullptr
                                                              : new (std::nothrow) std::uint8_t[savedBytes]);
  if (slotBlock == nullptr || (savedBytes != 0 && saved == nullptr)) return false;
  std::uint8_t* const slots =
      slotBlock.get() + (kLine - reinterpret_cast<std::uintptr_t>(slotBlock.get()) % kLine) % kLine;
  for (std::uint32_t k = 1; k < bands; ++k) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      std::memcpy(saved.get() + (std::size_t{k - 1} * 2 + i) * length, dib.RowPixels(first(k) - 1 + i).data(), length);
    }
  }

  const auto walkBand = [&](std::uint32_t k, std::uint8_t* slot, auto&& rowDone) {
    const std::uint32_t a = first(k);
    const std::uint32_t b = first(k + 1);
    std::uint8_t* const kept[2] = {slot, slot + rowPart};
    std::uint8_t* const firstRow = slot + 2 * rowPart;
    std::uint8_t* const lastRow = slot + 3 * rowPart;
    std::uint32_t turn = 0;
    for (std::uint32_t y = a; y < b; turn ^= 1) {
      const std::uint32_t count = std::min(group, b - y);
      const std::uint32_t next = y + count;
      const std::uint8_t* above = kept[turn ^ 1];
      if (y == a) {
        if (a == 0) {
          std::memcpy(firstRow, dib.RowPixels(0).data(), length);
          above = firstRow;
        } else {
          above = saved.get() + std::size_t{k - 1} * 2 * length;
        }
      }
      const std::uint8_t* below = nullptr;
      if (next < b) {
        below = dib.RowPixels(next).data();
      } else if (b != rows) {
        below = saved.get() + (std::size_t{k} * 2 + 1) * length;
      } else {
        std::memcpy(lastRow, dib.RowPixels(rows - 1).data(), length);
        below = lastRow;
      }
      rowFn(OriginalRows{y, count, above, below, kept[turn], slot + 4 * rowPart, y - a});
      for (; y < next; ++y) rowDone(y);
    }
  };

  plan.Run(dib, [&](std::uint32_t k, unsigned slot, auto&& rowDone) {
    walkBand(k, slots + slotBytes * slot, rowDone);
  });
  return true;
}

}  // namespace qv
