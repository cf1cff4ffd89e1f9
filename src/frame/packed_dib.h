// The image record every operation works on: a BITMAPINFOHEADER of biSize bytes, a
// colour table of RGBQUAD entries and the pixel rows, row 0 first in memory, in one
// contiguous block. PackedDib is a view over such a block: it reads and writes the
// header fields in place (the block may sit at any address, so every field goes
// through memcpy) and knows where each row starts. It owns nothing.
//
// Widths and offsets are computed in 32 bits, so rows wider than 2,729 pixels at
// 24 bits and images taller than 65,535 rows address correctly. The stride alone is
// computed in 64 bits, here and nowhere else: width × bitCount passes 32 bits long
// before a row does, and a wrapped stride would address every row wrongly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qv {

// Byte offsets of the BITMAPINFOHEADER fields.
namespace bih {
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kWidth = 4;
inline constexpr std::size_t kHeight = 8;
inline constexpr std::size_t kPlanes = 12;
inline constexpr std::size_t kBitCount = 14;
inline constexpr std::size_t kCompression = 16;
inline constexpr std::size_t kSizeImage = 20;
inline constexpr std::size_t kXPelsPerMeter = 24;
inline constexpr std::size_t kYPelsPerMeter = 28;
inline constexpr std::size_t kClrUsed = 32;
inline constexpr std::size_t kClrImportant = 36;
inline constexpr std::uint32_t kHeaderBytes = 40;
}  // namespace bih

// Byte positions of the channels within a 24-bit pixel.
inline constexpr std::size_t kBlueByte = 0;
inline constexpr std::size_t kGreenByte = 1;
inline constexpr std::size_t kRedByte = 2;
inline constexpr std::size_t kPixelBytes = 3;

// Row stride in bytes: width × bitCount bits rounded up to a whole number of 32-bit
// words, exact for every width and depth. A stride above kLargestStride cannot be
// the row of any block; whoever makes a block from it refuses it.
constexpr std::uint64_t PackedDibStride(std::uint32_t width, std::uint32_t bitCount) {
  return (std::uint64_t{width} * bitCount + 31u) / 32u * 4u;
}
inline constexpr std::uint64_t kLargestStride = 0xFFFFFFFFu;

// Colour-table entries implied by the two fields: biClrUsed when set, else
// 2^biBitCount for 8 bits or fewer, else none.
constexpr std::uint32_t PackedDibColourCount(std::uint32_t clrUsed, std::uint32_t bitCount) {
  if (clrUsed != 0) return clrUsed;
  return bitCount <= 8 ? (1u << bitCount) : 0u;
}

class PackedDib {
 public:
  explicit PackedDib(void* block) : base_(static_cast<std::uint8_t*>(block)) {}
  explicit PackedDib(const void* block)
      : base_(const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(block))) {}

  std::uint8_t* Block() const { return base_; }

  std::uint32_t Size() const { return Load<std::uint32_t>(bih::kSize); }
  std::int32_t Width() const { return Load<std::int32_t>(bih::kWidth); }
  std::int32_t Height() const { return Load<std::int32_t>(bih::kHeight); }
  std::uint16_t BitCount() const { return Load<std::uint16_t>(bih::kBitCount); }
  std::uint32_t SizeImage() const { return Load<std::uint32_t>(bih::kSizeImage); }
  std::uint32_t ClrUsed() const { return Load<std::uint32_t>(bih::kClrUsed); }
  std::int32_t XPelsPerMeter() const { return Load<std::int32_t>(bih::kXPelsPerMeter); }
  std::int32_t YPelsPerMeter() const { return Load<std::int32_t>(bih::kYPelsPerMeter); }

  void SetSize(std::uint32_t v) const { Store(bih::kSize, v); }
  void SetWidth(std::int32_t v) const { Store(bih::kWidth, v); }
  void SetHeight(std::int32_t v) const { Store(bih::kHeight, v); }
  void SetPlanes(std::uint16_t v) const { Store(bih::kPlanes, v); }
  void SetBitCount(std::uint16_t v) const { Store(bih::kBitCount, v); }
  void SetCompression(std::uint32_t v) const { Store(bih::kCompression, v); }
  void SetSizeImage(std::uint32_t v) const { Store(bih::kSizeImage, v); }
  void SetXPelsPerMeter(std::int32_t v) const { Store(bih::kXPelsPerMeter, v); }
  void SetYPelsPerMeter(std::int32_t v) const { Store(bih::kYPelsPerMeter, v); }
  void SetClrUsed(std::uint32_t v) const { Store(bih::kClrUsed, v); }
  void SetClrImportant(std::uint32_t v) const { Store(bih::kClrImportant, v); }

  // The width as a pixel count; callers have already refused a negative width.
  std::uint32_t PixelsPerRow() const { return static_cast<std::uint32_t>(Width()); }
  // Rows walked: biHeight when positive, else none (a top-down image is not walked).
  std::uint32_t Rows() const { return Height() > 0 ? static_cast<std::uint32_t>(Height()) : 0u; }

  std::uint64_t Stride() const { return PackedDibStride(PixelsPerRow(), BitCount()); }
  std::uint32_t ColourCount() const { return PackedDibColourCount(ClrUsed(), BitCount()); }

  // The colour table: ColourCount() RGBQUAD entries right after the header.
  std::span<std::uint8_t> ColourTable() const {
    return {base_ + Size(), std::size_t{4} * ColourCount()};
  }

  // PackedDibBits: the first byte of row 0.
  std::uint32_t BitsOffset() const { return Size() + 4u * ColourCount(); }
  std::uint8_t* Bits() const { return base_ + BitsOffset(); }

  // Row r, r in 0 .. Rows() - 1.
  std::uint8_t* Row(std::uint32_t r) const {
    return Bits() + std::size_t{r} * Stride();
  }
  // The pixel bytes of row r (3 × width for a 24-bit image), without the fill bytes.
  std::span<std::uint8_t> RowPixels(std::uint32_t r) const {
    return {Row(r), std::size_t{PixelsPerRow()} * kPixelBytes};
  }
  // Every byte of row r, fill bytes included.
  std::span<std::uint8_t> RowBytes(std::uint32_t r) const {
    return {Row(r), static_cast<std::size_t>(Stride())};
  }

 private:
  template <class T>
  T Load(std::size_t offset) const {
    T v;
    std::memcpy(&v, base_ + offset, sizeof v);
    return v;
  }
  template <class T>
  void Store(std::size_t offset, T v) const {
    std::memcpy(base_ + offset, &v, sizeof v);
  }

  std::uint8_t* base_;
};

// Fills in biSizeImage (stride × rows) and biClrUsed (2^biBitCount at 8 bits or
// fewer) where the host left them 0. The change stays in the caller's header.
void NormalizePackedDib(PackedDib dib);

// True when the rows can be walked as 3-byte pixels: 24 bits per pixel and a width
// that is not negative. The operations that walk pixels without a depth test of
// their own refuse anything else, before the header is changed.
inline bool IsWalkable24Bit(PackedDib dib) { return dib.BitCount() == 24 && dib.Width() >= 0; }

}  // namespace qv
