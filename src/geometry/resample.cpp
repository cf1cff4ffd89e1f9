#include <array>
#include <span>

#include "frame/dispatch.h"
#include "frame/refusal.h"
#include "frame/row_walk.h"
#include "frame/streaming.h"
#include "frame/uncleared.h"
#include "geometry/geometry.h"
#include "geometry/resample_loops.h"
#include "qvmemory.h"

namespace qv {
namespace {

using Pixel = std::array<int, 3>;

Pixel PixelAt(std::span<const std::uint8_t> row, std::uint32_t x) {
  const std::size_t at = std::size_t{x} * kPixelBytes;
  return {row[at], row[at + 1], row[at + 2]};
}

int TruncatedProduct(int difference, double weight) {
  return TruncatedProductIn<Extended>(difference, weight);
}

// One destination row from source row y (and y + 1 when interpolating), weight fy.
void WriteRowReference(PackedDib source, std::uint32_t y, std::span<std::uint8_t> out,
                       double fy, bool interpolate) {
  const std::uint32_t sourceWidth = source.PixelsPerRow();
  const auto width = static_cast<std::uint32_t>(out.size() / kPixelBytes);
  const std::span<const std::uint8_t> row0 = source.RowPixels(y);
  const std::span<const std::uint8_t> row1 = source.RowPixels(y + 1 < source.Rows() ? y + 1 : y);

  std::uint32_t columnAcc = 0;
  std::size_t at = 0;
  for (std::uint32_t x = 0; x < sourceWidth; ++x) {
    // The samples of column x, fetched once for every destination pixel they serve.
    const std::uint32_t x1 = x + 1 < sourceWidth ? x + 1 : x;
    const Pixel p00 = PixelAt(row0, x);
    const Pixel p10 = PixelAt(row0, x1);
    const Pixel p01 = PixelAt(row1, x);
    const Pixel p11 = PixelAt(row1, x1);
    while (columnAcc < width) {
      if (interpolate) {
        const double fx = ResampleWeight(columnAcc, width);
        for (std::size_t c = 0; c < kPixelBytes; ++c) {
          const int top = p00[c] + TruncatedProduct(p10[c] - p00[c], fx);
          const int bottom = p01[c] + TruncatedProduct(p11[c] - p01[c], fx);
          out[at + c] = static_cast<std::uint8_t>(top + TruncatedProduct(bottom - top, fy));
        }
      } else {
        for (std::size_t c = 0; c < kPixelBytes; ++c) out[at + c] = static_cast<std::uint8_t>(p00[c]);
      }
      at += kPixelBytes;
      columnAcc += sourceWidth;
    }
    columnAcc -= width;
  }
}

}  // namespace

unsigned ResampleThreads(PackedDib source, PackedDib target) {
  const std::uint64_t bytes =
      std::uint64_t{source.Stride()} * source.Rows() + std::uint64_t{target.Stride()} * target.Rows();
  return WalkThreadsFor(source.Height(), bytes / source.Rows());
}

// Streaming pays where the walk's traffic is mostly its writes: an enlargement. A
// reduction reads more than it writes, and there the copy of each row through the
// caches cost more than the reads of the destination lines it saves.
bool ResampleStreams(PackedDib source, PackedDib target) {
  const std::uint64_t resultBytes = std::uint64_t{target.Stride()} * target.Rows();
  const std::uint64_t sourceBytes = std::uint64_t{source.Stride()} * source.Rows();
  return resultBytes > sourceBytes && StreamsResultInto(target.Bits(), resultBytes);
}

void ResampleReference(PackedDib source, PackedDib target, bool interpolate) {
  const std::uint32_t sourceHeight = source.Rows();
  const std::uint32_t height = target.Rows();
  std::uint32_t rowAcc = 0;
  std::uint32_t r = 0;
  ForEachRow(source.Height(), [&](std::uint32_t y) {
    while (rowAcc < height) {
      WriteRowReference(source, y, target.RowPixels(r++), ResampleWeight(rowAcc, height), interpolate);
      rowAcc += sourceHeight;
    }
    rowAcc -= height;
  });
}

void* Resample(void* image, std::int16_t width, std::int16_t height, std::uint16_t interpolate) {
  if (image == nullptr) return Refused<void*>(Reason::kNoImage, nullptr);
  const PackedDib source(image);
  if (const Reason r = Check24BitImage(source.Width(), source.BitCount()); r != Reason::kNone) {
    return Refused(r, image);
  }
  if (width < 1 || height < 1) return Refused(Reason::kSize, image);
  // A top-down source would otherwise be released and replaced by a black image.
  if (source.Height() <= 0) return Refused(Reason::kNoRows, image);

  NormalizePackedDib(source);
  // Every row's pixels are written from a source with columns; with none they stay
  // as a zero-filled block gives them.
  const bool writesPixels = source.PixelsPerRow() != 0;
  NewBlock block(writesPixels ? CreatePackedDibForRows(source, width, height)
                              : CreatePackedDib(source, width, height));
  if (block.get() == nullptr) return Refused(Reason::kMemory, image);

  const PackedDib target(block.get());
  if (UseReferenceLoops()) {
    ResampleReference(source, target, interpolate != 0);
  } else {
    ResampleFast(source, target, interpolate != 0, ResampleStreams(source, target));
  }
  if (writesPixels) {
    ClearRowEnds(target.Bits(), static_cast<std::size_t>(target.Stride()), target.RowPixels(0).size(), target.Rows());
  }
  QVMM_FREE(image);
  return block.Release();
}

}  // namespace qv
