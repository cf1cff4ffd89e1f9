// BMP files built byte by byte for the reader tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

namespace tooltest {

inline void PutLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A BMP file: `headerSize` 12 (OS/2 core) or 40, the colour table as stored (3 bytes
// an entry for the core header, 4 otherwise), bit masks after a 40-byte header, and
// the pixel data as given.
inline std::vector<std::uint8_t> MakeBmpFile(std::uint32_t headerSize, std::int32_t width,
                                             std::int32_t height, std::uint16_t bpp,
                                             std::uint32_t compression,
                                             const std::vector<std::uint8_t>& table,
                                             const std::vector<std::uint8_t>& pixels,
                                             const std::vector<std::uint32_t>& masks = {},
                                             std::uint32_t coloursUsed = 0) {
  const std::size_t off = 14 + headerSize + 4 * masks.size() + table.size();
  std::vector<std::uint8_t> b(off, 0);
  b.at(0) = 'B';
  b.at(1) = 'M';
  PutLe(b, 10, static_cast<std::uint32_t>(off), 4);
  PutLe(b, 14, headerSize, 4);
  if (headerSize == 12) {
    PutLe(b, 18, static_cast<std::uint32_t>(width), 2);
    PutLe(b, 20, static_cast<std::uint32_t>(height), 2);
    PutLe(b, 22, 1, 2);
    PutLe(b, 24, bpp, 2);
  } else {
    PutLe(b, 18, static_cast<std::uint32_t>(width), 4);
    PutLe(b, 22, static_cast<std::uint32_t>(height), 4);
    PutLe(b, 26, 1, 2);
    PutLe(b, 28, bpp, 2);
    PutLe(b, 30, compression, 4);
    PutLe(b, 34, static_cast<std::uint32_t>(pixels.size()), 4);
    PutLe(b, 46, coloursUsed, 4);
  }
  for (std::size_t i = 0; i < masks.size(); ++i) PutLe(b, 14 + headerSize + 4 * i, masks[i], 4);
  std::copy(table.begin(), table.end(), b.begin() + static_cast<std::ptrdiff_t>(14 + headerSize + 4 * masks.size()));
  b.insert(b.end(), pixels.begin(), pixels.end());
  PutLe(b, 2, static_cast<std::uint32_t>(b.size()), 4);
  return b;
}

// Colour table entries (blue, green, red, 0): 0 black, 1 red, 2 green, 3 blue, then grey.
inline std::vector<std::uint8_t> FourColourTable(std::size_t entries) {
  std::vector<std::uint8_t> t(4 * entries, 0x80);
  const std::uint8_t first[16] = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
  std::copy(first, first + 16, t.begin());
  return t;
}

// A 4 x 3 BI_RLE8 picture with a run, an end of line that leaves a pixel unset, an
// absolute run with its fill byte, a delta and the end of the bitmap. Rows from the
// top: 0 0 3 3 / 2 3 1 2 / 1 1 1 0.
inline std::vector<std::uint8_t> Rle8Stream() {
  return {3, 1, 0, 0,                 // bottom row: three of colour 1, end of line
          0, 3, 2, 3, 1, 0, 1, 2, 0, 0,  // absolute 2 3 1 (+ fill), one 2, end of line
          0, 2, 2, 0, 2, 3, 0, 1};       // delta right by 2, two 3s, end of bitmap
}
// A 4 x 2 BI_RLE4 picture: rows from the top 3 1 2 0 / 1 2 1 2.
inline std::vector<std::uint8_t> Rle4Stream() {
  return {4, 0x12, 0, 0,        // bottom row: alternating 1 and 2
          0, 3, 0x31, 0x20, 0, 1};  // absolute 3 1 2, end of bitmap
}

}  // namespace tooltest
