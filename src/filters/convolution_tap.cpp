#include "filters/convolution_tap.h"

#include <limits>

#include "qvmemory.h"

namespace qv {
namespace {
constexpr std::uint16_t kBlockFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;
}  // namespace

TapList::TapList(std::uint64_t elements) {
  // elements is at most 32,767², so the product cannot wrap 64 bits.
  const std::uint64_t size = (elements + 1) * sizeof(ConvolutionTap*);
  if (size > std::numeric_limits<std::uint32_t>::max()) return;
  entries_ = static_cast<ConvolutionTap**>(QVMM_ALLOCFLAGS(kBlockFlags, static_cast<std::uint32_t>(size)));
  if (entries_ != nullptr) capacity_ = static_cast<std::size_t>(elements + 1);
}

TapList::~TapList() {
  if (entries_ == nullptr) return;
  for (std::size_t k = 0; k < capacity_ && entries_[k] != nullptr; ++k) QVMM_FREE(entries_[k]);
  QVMM_FREE(entries_);
}

bool TapList::Add(std::int16_t weight, std::uint32_t offset) {
  // The last entry always stays null: it ends the list.
  if (count_ + 1 >= capacity_) return false;
  auto* tap = static_cast<ConvolutionTap*>(QVMM_ALLOCFLAGS(kBlockFlags, sizeof(ConvolutionTap)));
  if (tap == nullptr) return false;
  tap->offset = offset;
  for (std::size_t v = 0; v < tap->products.size(); ++v) {
    tap->products[v] = std::int32_t{weight} * static_cast<std::int32_t>(v);
  }
  entries_[count_++] = tap;
  return true;
}

bool BuildTaps(TapList& list, std::span<const std::int16_t> kernel, std::uint32_t kw,
               std::uint32_t rowLength) {
  for (std::size_t e = 0; e < kernel.size(); ++e) {
    const std::int16_t weight = kernel[e];
    if (weight == 0) continue;
    // Below the copy's size, which fits 32 bits.
    const auto offset = static_cast<std::uint32_t>((e / kw) * rowLength + 3u * (e % kw));
    if (!list.Add(weight, offset)) return false;
  }
  return true;
}

}  // namespace qv
