#include "frame/packed_dib.h"

namespace qv {

void NormalizePackedDib(PackedDib dib) {
  if (dib.SizeImage() == 0) {
    // A top-down image (negative biHeight) has |biHeight| rows.
    const std::int64_t height = dib.Height();
    const auto rows = static_cast<std::uint32_t>(height < 0 ? -height : height);
    // The field holds 32 bits; a product beyond them describes no block.
    dib.SetSizeImage(static_cast<std::uint32_t>(dib.Stride() * rows));
  }
  if (dib.ClrUsed() == 0 && dib.BitCount() <= 8) {
    dib.SetClrUsed(1u << dib.BitCount());
  }
}

}  // namespace qv
