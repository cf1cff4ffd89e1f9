// The per-weight tables of the convolution engine.
//
// A ConvolutionTap holds one non-zero kernel weight as the byte distance from a
// window's first byte to the copy pixel the weight applies to, and the weight's
// products with all 256 byte values, so the pixel loop only looks up and adds.
//
// The TapList is a zero-filled block of (kw × kh + 1) tap pointers: the taps of the
// non-zero weights in kernel order, packed at the front, and a null entry after the
// last one. Releasing the list releases every tap it names, in list order, then the
// list itself; entries never filled are null and release nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

struct ConvolutionTap {
  std::uint32_t offset;                  // j × copy row length + 3 × i
  std::array<std::int32_t, 256> products;  // products[v] = weight × v
};
static_assert(sizeof(ConvolutionTap) == 1028, "a tap is a 32-bit offset and 256 products");

class TapList {
 public:
  // Obtains the zero-filled list block for a kernel of `elements` weights. A size that
  // does not fit 32 bits is not asked for and counts as refused.
  explicit TapList(std::uint64_t elements);
  ~TapList();
  TapList(const TapList&) = delete;
  TapList& operator=(const TapList&) = delete;

  bool Obtained() const { return entries_ != nullptr; }

  // Obtains one tap for `weight` at `offset`, fills it and puts it into the next free
  // entry. False when the manager refuses the block (the list is then unchanged).
  bool Add(std::int16_t weight, std::uint32_t offset);

  // The filled entries, in kernel order; the entry after them is null.
  std::span<ConvolutionTap* const> Taps() const { return {entries_, count_}; }
  // The whole list, the null entries included.
  std::span<ConvolutionTap* const> Entries() const { return {entries_, capacity_}; }

 private:
  ConvolutionTap** entries_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

// Builds the taps of a kw-wide kernel over a copy whose rows are rowLength bytes
// apart: one per non-zero weight, in kernel order. False as soon as a tap cannot be
// obtained; the taps obtained so far stay in the list and go with it.
bool BuildTaps(TapList& list, std::span<const std::int16_t> kernel, std::uint32_t kw,
               std::uint32_t rowLength);

}  // namespace qv
