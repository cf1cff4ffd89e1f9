#include <algorithm>
#include <limits>

#include "frame/uncleared.h"
#include "geometry/geometry.h"
#include "qvmemory.h"

namespace qv {
namespace {

enum class Rows { kZero, kWrittenByCaller };

void* MakePackedDib(PackedDib source, std::int32_t width, std::int32_t height, Rows rows) {
  const std::uint32_t colours = source.ColourCount();
  const std::uint64_t stride = PackedDibStride(static_cast<std::uint32_t>(width), source.BitCount());
  const std::uint64_t sizeImage = stride * static_cast<std::uint32_t>(height);
  const std::uint64_t bytes = bih::kHeaderBytes + std::uint64_t{4} * colours + sizeImage;
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;

  void* block = rows == Rows::kZero
                    ? QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT, static_cast<std::uint32_t>(bytes))
                    : AllocateUncleared(static_cast<std::uint32_t>(bytes));
  if (block == nullptr) return nullptr;
  // The header fields not set below are zero.
  std::fill_n(static_cast<std::uint8_t*>(block), bih::kHeaderBytes, std::uint8_t{0});

  // The source's resolution and biClrImportant are not carried over.
  const PackedDib dib(block);
  dib.SetSize(bih::kHeaderBytes);
  dib.SetWidth(width);
  dib.SetHeight(height);
  dib.SetPlanes(1);
  dib.SetBitCount(source.BitCount());
  dib.SetCompression(0);
  dib.SetSizeImage(static_cast<std::uint32_t>(sizeImage));
  dib.SetClrUsed(colours);
  std::ranges::copy(source.ColourTable(), dib.ColourTable().begin());
  return block;
}

}  // namespace

void* CreatePackedDib(PackedDib source, std::int32_t width, std::int32_t height) {
  return MakePackedDib(source, width, height, Rows::kZero);
}

void* CreatePackedDibForRows(PackedDib source, std::int32_t width, std::int32_t height) {
  return MakePackedDib(source, width, height, Rows::kWrittenByCaller);
}

}  // namespace qv
