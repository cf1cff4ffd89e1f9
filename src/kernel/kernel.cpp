#include "kernel/kernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <span>
#include <utility>

#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/refusal.h"
#include "frame/uncleared.h"
#include "kernel/kernel_loops.h"
#include "kernel/kernel_seam.h"
#include "qvmemory.h"

namespace qv {
namespace {

constexpr std::uint64_t kLargestBlock = std::numeric_limits<std::uint32_t>::max();

std::array<std::atomic<bool>, 4> g_failing{};
std::atomic<std::uint32_t> g_releases{0};

bool Failing(KernelStep step) {
  return g_failing[static_cast<std::size_t>(step)].load(std::memory_order_relaxed);
}

// The stride of a row of `width` pixels, or 0 when it does not fit 32 bits: such
// rows cannot be addressed, so their blocks count as refused.
std::uint32_t AddressableStride(std::uint32_t width, std::uint16_t bitCount) {
  const std::uint64_t stride = PackedDibStride(width, bitCount);
  return stride > kLargestStride ? 0 : static_cast<std::uint32_t>(stride);
}

// A block of `bytes` (computed in 64 bits) from global memory; null when it does not
// fit 32 bits or the manager refuses it. It is not cleared: every block is written
// completely before it is read (the load block never is: the caller's rows are read
// instead), its rows' fill bytes included.
std::uint8_t* GlobalBlock(std::uint64_t bytes) {
  if (bytes > kLargestBlock) return nullptr;
  return static_cast<std::uint8_t*>(GlobalAllocateUncleared(static_cast<std::uint32_t>(bytes)));
}

std::uint64_t ColourBytes(const KernelRecord& record) {
  return std::uint64_t{4} * record.colourCount;
}

std::span<const std::uint8_t> Colours(const KernelRecord& record) {
  return std::span<const std::uint8_t>(record.colours)
      .first(static_cast<std::size_t>(ColourBytes(record)));
}
// The rows the record's image is read from.
TurnSource HeldRows(const KernelRecord& record) {
  return {record.rows, record.stride, record.width, record.height, record.bitCount / 8u};
}

// A half turn of the held rows into `block`, which has their layout: row r, pixel j
// becomes row height − 1 − r, pixel width − 1 − j; the fill bytes are zero.
void TurnHalf(const KernelRecord& record, std::uint8_t* block) {
  const std::size_t pixelBytes = record.bitCount / 8u;
  for (std::uint32_t r = 0; r < record.height; ++r) {
    const std::uint8_t* in = record.rows + std::size_t{record.height - 1u - r} * record.stride;
    std::uint8_t* out = block + std::size_t{r} * record.stride;
    for (std::uint32_t j = 0; j < record.width; ++j) {
      std::copy_n(in + std::size_t{record.width - 1u - j} * pixelBytes, pixelBytes,
                  out + j * pixelBytes);
    }
  }
  ClearRowEnds(block, record.stride, std::size_t{record.width} * pixelBytes, record.height);
}

// The quarter turn into rows whose fill bytes are then set to zero.
void TurnQuarter(const TurnSource& source, const TurnTarget& target) {
  if (UseReferenceLoops()) {
    TurnQuarterReference(source, target);
  } else {
    TurnQuarterFast(source, target);
  }
  ClearRowEnds(target.first, target.stride, std::size_t{source.height} * source.pixelBytes, source.width);
}

}  // namespace

// The kernel takes its blocks in the order and sizes the steps name, but writes no
// pixel before it must: a load reserves the copy of the rows and keeps reading the
// caller's rows, which stay unchanged until the record is released; a turn reserves
// the turned rows and releases the loaded block; the export writes the turned rows
// straight into the new PackedDib. The blocks a host sees, their sizes, their order
// and the bytes of the exported block are those of a kernel that copies at every
// step; the image is read once and written once.
bool KernelLoad(KernelRecord& record, const void* image) {
  if (Failing(KernelStep::kLoad) || image == nullptr || record.block != nullptr) return false;
  const PackedDib source(image);
  const std::uint16_t bitCount = source.BitCount();
  if (bitCount != 8 && bitCount != 24 && bitCount != 32) return Refused(Reason::kRotateDepth, false);
  if (source.Width() < 0) return Refused(Reason::kNegativeWidth, false);
  if (source.Height() <= 0) return Refused(Reason::kNoRows, false);

  if (source.ColourCount() > kKernelMaxColours) return Refused(Reason::kColourTable, false);

  KernelRecord loaded;
  loaded.colourCount = source.ColourCount();
  loaded.width = source.PixelsPerRow();
  loaded.height = source.Rows();
  loaded.stride = AddressableStride(loaded.width, bitCount);
  loaded.bitCount = bitCount;
  loaded.xPelsPerMeter = source.XPelsPerMeter();
  loaded.yPelsPerMeter = source.YPelsPerMeter();
  if (loaded.stride == 0 && loaded.width != 0) return false;

  loaded.block = GlobalBlock(std::uint64_t{loaded.stride} * loaded.height);
  if (loaded.block == nullptr) return false;

  std::ranges::copy(source.ColourTable(), loaded.colours.begin());
  loaded.rows = source.Bits();
  record = loaded;
  return true;
}

bool KernelRotate(KernelRecord& record) {
  if (Failing(KernelStep::kRotate) || record.block == nullptr) return false;

  // The image held is its rows, or its rows turned once; turned once more it is the
  // rows turned once, or turned twice (a half turn, in the rows' own layout).
  const std::uint32_t width = record.turned ? record.width : record.height;
  const std::uint32_t height = record.turned ? record.height : record.width;
  const std::uint32_t stride = AddressableStride(width, record.bitCount);
  if (stride == 0) return false;

  std::uint8_t* block = GlobalBlock(std::uint64_t{stride} * height);
  if (block == nullptr) return false;

  KernelRecord turned = record;
  turned.block = block;
  turned.xPelsPerMeter = record.yPelsPerMeter;
  turned.yPelsPerMeter = record.xPelsPerMeter;
  if (record.turned) {
    TurnHalf(record, block);
    turned.rows = block;
    turned.turned = false;
  } else if (record.rows == record.block) {
    TurnQuarter(HeldRows(record), {block, stride});
    turned.rows = block;
    turned.width = width;
    turned.height = height;
    turned.stride = stride;
  } else {
    // The rows are still the caller's: the turn is written by the export.
    turned.turned = true;
  }
  QVMM_GLOBALFREE(record.block);
  record = turned;
  return true;
}

GlobalHandle KernelExport(const KernelRecord& record) {
  if (Failing(KernelStep::kExport) || record.block == nullptr) return {};
  const std::uint32_t width = record.turned ? record.height : record.width;
  const std::uint32_t height = record.turned ? record.width : record.height;
  const std::uint32_t stride =
      record.turned ? AddressableStride(width, record.bitCount) : record.stride;
  const std::uint64_t sizeImage = std::uint64_t{stride} * height;
  std::uint8_t* block = GlobalBlock(bih::kHeaderBytes + ColourBytes(record) + sizeImage);
  if (block == nullptr) return {};

  const PackedDib out(block);
  out.SetSize(bih::kHeaderBytes);
  out.SetWidth(static_cast<std::int32_t>(width));
  out.SetHeight(static_cast<std::int32_t>(height));
  out.SetPlanes(1);
  out.SetBitCount(record.bitCount);
  out.SetCompression(0);
  out.SetSizeImage(static_cast<std::uint32_t>(sizeImage));
  out.SetXPelsPerMeter(record.xPelsPerMeter);
  out.SetYPelsPerMeter(record.yPelsPerMeter);
  out.SetClrUsed(record.colourCount);
  out.SetClrImportant(0);

  std::ranges::copy(Colours(record), out.ColourTable().begin());
  if (record.turned) {
    TurnQuarter(HeldRows(record), {out.Bits(), stride});
  } else {
    for (std::uint32_t r = 0; r < height; ++r) {
      std::copy_n(record.rows + std::size_t{r} * record.stride, stride, out.RowBytes(r).begin());
    }
  }
  return GlobalHandle{block};
}

void TurnQuarterReference(const TurnSource& source, const TurnTarget& target) {
  for (std::uint32_t r = 0; r < source.width; ++r) {
    std::uint8_t* out = target.first + std::size_t{r} * target.stride;
    const std::size_t column = std::size_t{source.width - 1u - r} * source.pixelBytes;
    for (std::uint32_t j = 0; j < source.height; ++j) {
      const std::uint8_t* in = source.first + std::size_t{j} * source.stride + column;
      std::copy_n(in, source.pixelBytes, out + std::size_t{j} * source.pixelBytes);
    }
  }
}

void KernelRelease(KernelRecord& record) {
  g_releases.fetch_add(1, std::memory_order_relaxed);
  QVMM_GLOBALFREE(record.block);
  record = KernelRecord{};
}

void* LockGlobalHandle(GlobalHandle handle) {
  if (Failing(KernelStep::kLock)) return nullptr;
  return handle.block;
}

void FreeGlobalHandle(GlobalHandle handle) { QVMM_GLOBALFREE(handle.block); }

void FailKernelStep(KernelStep step, bool fail) {
  g_failing[static_cast<std::size_t>(step)].store(fail, std::memory_order_relaxed);
}

void ResetKernelSeam() {
  for (auto& failing : g_failing) failing.store(false, std::memory_order_relaxed);
  g_releases.store(0, std::memory_order_relaxed);
}

std::uint32_t KernelReleaseCount() { return g_releases.load(std::memory_order_relaxed); }

}  // namespace qv
