#include "kernel/kernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <span>

#include "frame/packed_dib.h"
#include "kernel/kernel_seam.h"
#include "qvmemory.h"

namespace qv {
namespace {

constexpr std::uint16_t kGlobalFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;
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
// fit 32 bits or the manager refuses it.
std::uint8_t* GlobalBlock(std::uint64_t bytes) {
  if (bytes > kLargestBlock) return nullptr;
  return static_cast<std::uint8_t*>(QVMM_GLOBALALLOC(kGlobalFlags, static_cast<std::uint32_t>(bytes)));
}

std::uint64_t ColourBytes(const KernelRecord& record) { return std::uint64_t{4} * record.colourCount; }

std::span<const std::uint8_t> Colours(const KernelRecord& record) {
  return std::span<const std::uint8_t>(record.colours).first(static_cast<std::size_t>(ColourBytes(record)));
}
// Row r of a working block of rows laid out as the record describes.
std::span<std::uint8_t> WorkRow(std::uint8_t* block, const KernelRecord& record, std::uint32_t r) {
  return {block + std::size_t{r} * record.stride, record.stride};
}

}  // namespace

bool KernelLoad(KernelRecord& record, const void* image) {
  if (Failing(KernelStep::kLoad) || image == nullptr || record.block != nullptr) return false;
  const PackedDib source(image);
  const std::uint16_t bitCount = source.BitCount();
  if (bitCount != 8 && bitCount != 24 && bitCount != 32) return false;
  if (source.Width() < 0 || source.Height() <= 0) return false;

  if (source.ColourCount() > kKernelMaxColours) return false;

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
  for (std::uint32_t r = 0; r < loaded.height; ++r) {
    std::ranges::copy(source.RowBytes(r), WorkRow(loaded.block, loaded, r).begin());
  }
  record = loaded;
  return true;
}

bool KernelRotate(KernelRecord& record) {
  if (Failing(KernelStep::kRotate) || record.block == nullptr) return false;

  KernelRecord turned = record;
  turned.width = record.height;
  turned.height = record.width;
  turned.stride = AddressableStride(turned.width, record.bitCount);
  turned.xPelsPerMeter = record.yPelsPerMeter;
  turned.yPelsPerMeter = record.xPelsPerMeter;
  if (turned.stride == 0) return false;

  turned.block = GlobalBlock(std::uint64_t{turned.stride} * turned.height);
  if (turned.block == nullptr) return false;

  const std::size_t pixelBytes = record.bitCount / 8u;
  for (std::uint32_t r = 0; r < turned.height; ++r) {
    const std::span<std::uint8_t> out = WorkRow(turned.block, turned, r);
    const std::size_t column = std::size_t{record.width - 1u - r} * pixelBytes;
    for (std::uint32_t j = 0; j < turned.width; ++j) {
      const std::span<const std::uint8_t> in = WorkRow(record.block, record, j).subspan(column, pixelBytes);
      std::ranges::copy(in, out.begin() + static_cast<std::ptrdiff_t>(std::size_t{j} * pixelBytes));
    }
  }

  QVMM_GLOBALFREE(record.block);
  record = turned;
  return true;
}

GlobalHandle KernelExport(const KernelRecord& record) {
  if (Failing(KernelStep::kExport) || record.block == nullptr) return {};
  const std::uint64_t sizeImage = std::uint64_t{record.stride} * record.height;
  std::uint8_t* block = GlobalBlock(bih::kHeaderBytes + ColourBytes(record) + sizeImage);
  if (block == nullptr) return {};

  const PackedDib out(block);
  out.SetSize(bih::kHeaderBytes);
  out.SetWidth(static_cast<std::int32_t>(record.width));
  out.SetHeight(static_cast<std::int32_t>(record.height));
  out.SetPlanes(1);
  out.SetBitCount(record.bitCount);
  out.SetCompression(0);
  out.SetSizeImage(static_cast<std::uint32_t>(sizeImage));
  out.SetXPelsPerMeter(record.xPelsPerMeter);
  out.SetYPelsPerMeter(record.yPelsPerMeter);
  out.SetClrUsed(record.colourCount);
  out.SetClrImportant(0);

  std::ranges::copy(Colours(record), out.ColourTable().begin());
  for (std::uint32_t r = 0; r < record.height; ++r) {
    std::ranges::copy(WorkRow(record.block, record, r), out.RowBytes(r).begin());
  }
  return GlobalHandle{block};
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
