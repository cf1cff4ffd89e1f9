// PaddedCopy: a copy of an image's pixel rows framed by repeated edge pixels, so that
// every neighbour of every pixel lies at a fixed byte distance from it and the pixel
// loops need no edge tests.
//
// The copy has `top` border rows, the image rows, then `bottom` border rows; each copy
// row holds `left` repetitions of the row's first pixel, its 3 × biWidth pixel bytes
// and `right` repetitions of its last pixel, with no gaps or fill bytes between rows.
// Image pixel (x, y) sits at copy pixel (x + left, y + top). The block comes from the
// memory manager and is released when the copy goes out of scope.
//
// The fast filter walk need not fill the block: with no progress callback installed
// when the call starts, it builds the copy rows band by band just ahead of the rows
// it filters, in a small ring of rows private to each thread (WalkCopyBands), and
// the block is obtained and released untouched. A callback may write into rows not
// yet filtered, so with one installed the whole copy is made first, as the reference
// walk always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "frame/channel_mask.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"

namespace qv {

struct CopyBorders {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
};

class PaddedCopy {
 public:
  // Obtains a block of (rows + top + bottom) × 3 × (width + left + right) bytes for an
  // image with a positive height and a width that is not negative, not cleared unless
  // the width is 0 (Fill writes all of it). A size that does not fit 32 bits is not
  // asked for and counts as refused.
  PaddedCopy(PackedDib dib, CopyBorders borders);
  ~PaddedCopy();
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;

  bool Obtained() const { return block_ != nullptr; }

  // Copies the image rows and repeats their edges into the border. An image of width
  // 0 has no pixel to repeat: nothing is read from its rows and the copy stays zero.
  void Fill(PackedDib dib) const;
  // Fill, unless the fast walk may build the copy in bands (see above).
  void FillUnlessBanded(PackedDib dib) const;
  bool Filled() const { return filled_; }

  // Copy row r (0 … RowCount() − 1) as Fill writes it, into `row` (RowLength() bytes).
  void MakeRow(PackedDib dib, std::uint32_t r, std::span<std::uint8_t> row) const;

  const CopyBorders& Borders() const { return borders_; }
  // Bytes from one copy row to the next.
  std::uint32_t RowLength() const { return rowLength_; }
  std::uint32_t RowCount() const { return rowCount_; }
  // The whole copy, row 0 first.
  std::span<const std::uint8_t> Bytes() const {
    return {block_, std::size_t{rowLength_} * rowCount_};
  }
  // The copy from the first byte of copy row r to the end of the block.
  std::span<const std::uint8_t> From(std::uint32_t r) const {
    return Bytes().subspan(std::size_t{r} * rowLength_);
  }

 private:
  std::span<std::uint8_t> WritableRow(std::uint32_t r) const {
    return {block_ + std::size_t{r} * rowLength_, rowLength_};
  }

  CopyBorders borders_;
  std::uint32_t rowLength_ = 0;
  std::uint32_t rowCount_ = 0;
  std::uint8_t* block_ = nullptr;
  mutable bool filled_ = false;
};

// Whether the fast walk may build the copy in bands (true unless a test turns it off
// to compare with the whole copy).
bool CopyInBands();
void SetCopyInBands(bool inBands);

// A non-owning reference to a callable, so the banded walk can live in one
// translation unit.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The rows of an image walked against copy rows built band by band: rowFn(y,
// windows, ahead) for every image row y, where windows begins with copy rows y … y +
// top + bottom laid out as in the whole copy (RowLength() apart); it ends at the last
// copy row built, at the earliest right after them. ahead is the pixel bytes of the
// image row the walk copies next after this stretch of rows (empty when there is
// none): rowFn may prefetch it as it goes, so that fetching it from memory overlaps
// the filtering instead of stalling the copy; it must not read it. The rows go
// to the thread pool as the parallel row walk spreads them, and are reported in the
// same order; rowFn may write only row y of the image. Every copy row equals the one
// Fill would have made: the rows next to a band's edges, which another thread may
// filter at any moment, are saved before any thread writes, and the rows a band has
// already filtered are carried over in the ring from before they were written.
// Returns false, having done nothing, when the ring and the saved rows cannot be had.
bool WalkCopyBands(
    PackedDib dib, const PaddedCopy& copy,
    FunctionRef<void(std::uint32_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>)> rowFn);

// The rows of an image walked in place, in groups of up to `groupRows` consecutive
// rows of one band, for a filter whose window spans one row above and one below
// (borders of 1 all round) and whose loop keeps the rows it needs itself:
// rowFn(rows) for every group of rows.count rows from rows.y on, where rows.above
// and rows.below hold the pixel bytes (3 × biWidth) of image rows y − 1 and
// y + count as they were before the call (row 0 stands above row 0 and the last row
// below itself: such a row is a copy, never an image row being written), and rowFn
// must store the pixel bytes of the group's last row as it found them into
// rows.keep before it writes them, all of them by the time it returns: the next
// group of the band reads them as its row above. rowFn may write only the rows of
// its group, and may read a row's bytes only before it writes them. The groups go
// to the thread pool in bands as WalkCopyBands spreads them, and the rows are
// reported in the same order; the two rows at every band edge are saved before any
// thread writes. rows.scratch is scratchBytes of the thread's own, kept from group
// to group of a band; rowFn was called just before for the rows y −
// rows.rowsBefore … y − 1 of the band, in groups of groupRows rows, in order, on the
// same scratch; a group is shorter than groupRows only at the end of a band. The
// rows kept and the scratch start on 64-byte lines. The padded copy's block is not
// touched. Returns false, having done nothing, when the rows cannot be had.
struct OriginalRows {
  std::uint32_t y;
  std::uint32_t count;
  const std::uint8_t* above;
  const std::uint8_t* below;
  std::uint8_t* keep;
  std::uint8_t* scratch;
  std::uint32_t rowsBefore;
};
bool WalkRowsInPlace(PackedDib dib, std::uint32_t groupRows, std::size_t scratchBytes,
                     FunctionRef<void(const OriginalRows&)> rowFn);

// The walk of the reference filter loops: rows in memory order, each reported after
// it is done; within a row every pixel, and within a pixel each channel the mask
// selects (red, green, blue). cellFn(window, channel, old) gets the copy from the
// first byte of the pixel's window on, the channel's byte number and the image
// byte's value, and returns the byte's new value (old to keep it).
// Every read goes to the copy, so each result sees the image as it was before the
// call. The row loop works on its own copy of cellFn: what cellFn captures by value
// then stays in registers across the byte stores, which may alias anything else.
template <class CellFn>
void WalkWindows(PackedDib dib, const PaddedCopy& copy, std::uint16_t channels, CellFn&& cellFn) {
  if (!copy.Filled()) copy.Fill(dib);
  const ChannelBytes selected = SelectedChannels(channels);
  const std::uint32_t width = dib.PixelsPerRow();
  WalkRows(dib, [&, cell = cellFn](std::uint32_t y) mutable {
    const std::span<const std::uint8_t> windows = copy.From(y);
    const std::span<std::uint8_t> pixels = dib.RowPixels(y);
    for (std::size_t x = 0; x < width; ++x) {
      const std::span<const std::uint8_t> window = windows.subspan(kPixelBytes * x);
      for (std::size_t c = 0; c < selected.count; ++c) {
        const std::size_t channel = selected.offsets[c];
        std::uint8_t& byte = pixels[kPixelBytes * x + channel];
        byte = cell(window, channel, byte);
      }
    }
  });
}

}  // namespace qv
