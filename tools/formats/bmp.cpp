// BMP: a 14-byte file header in front of a device-independent bitmap.
// Read: the 12-byte OS/2 core header, BITMAPINFOHEADER (40), its 52/56-byte
// extensions, V4 (108) and V5 (124); 1, 4, 8 bits with a colour table, 16, 24 and
// 32 bits; bottom-up and top-down; BI_RGB, BI_BITFIELDS and run-length compressed
// 4- and 8-bit pixels. Written: 24-bit BI_RGB, bottom-up.
#include <bit>
#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

constexpr std::uint32_t kFileHeader = 14;
constexpr std::uint32_t kCoreHeader = 12;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;

std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

const char* HeaderName(std::uint32_t size) {
  switch (size) {
    case 12: return "OS/2 BITMAPCOREHEADER";
    case 40: return "BITMAPINFOHEADER";
    case 52: return "BITMAPV2INFOHEADER";
    case 56: return "BITMAPV3INFOHEADER";
    case 108: return "BITMAPV4HEADER";
    case 124: return "BITMAPV5HEADER";
    default: return nullptr;
  }
}

const char* CompressionName(std::uint32_t c) {
  switch (c) {
    case kBiRgb: return "BI_RGB";
    case kBiRle8: return "BI_RLE8";
    case kBiRle4: return "BI_RLE4";
    case kBiBitfields: return "BI_BITFIELDS";
    default: return "BI_ALPHABITFIELDS";
  }
}

// One colour field of a 16- or 32-bit pixel: a run of contiguous bits, widened to
// 8 bits with rounding (an 8-bit field is taken as it is). The arithmetic is 64-bit:
// a field of up to 32 bits times 255 does not fit in 32.
struct BitField {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;
  std::uint8_t Extract(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255u + max / 2u) / max);
  }
};

BitField MakeField(std::uint32_t mask, const std::string& name, const char* colour,
                   std::uint32_t bits) {
  BitField f;
  f.mask = mask;
  if (mask == 0) return f;
  if (bits < 32 && (mask >> bits) != 0)
    throw InputError(name, std::string(colour) + " bit mask " + Hex(mask) + " reaches past a " +
                               std::to_string(bits) + "-bit pixel");
  f.shift = std::countr_zero(mask);
  const std::uint32_t run = mask >> f.shift;
  if ((run & (run + 1u)) != 0)
    throw InputError(name, std::string(colour) + " bit mask " + Hex(mask) + " is not contiguous");
  f.max = run;
  return f;
}

// Walks run-length compressed 4- and 8-bit pixels, rows in file order (bottom-up),
// giving each pixel the stream sets to `put(x, row, index)`. Pixels the stream skips
// (deltas, early ends of line or of the bitmap) are not given; runs that pass the
// end of a row are cut there. Returns false when the data ends before the
// end-of-bitmap code while rows remain: the file is cut off.
template <typename Put>
bool WalkRle(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
             bool four, const std::string& name, Put&& put) {
  std::size_t pos = 0;
  std::uint32_t x = 0, y = 0;
  auto emit = [&](std::uint8_t v) {
    if (x < width && y < height) put(x, y, v);
    ++x;
  };
  while (y < height) {
    if (data.size() - pos < 2) return false;
    const std::uint8_t n = data[pos], c = data[pos + 1];
    pos += 2;
    if (n > 0) {
      for (unsigned i = 0; i < n && x < width; ++i)
        emit(four ? static_cast<std::uint8_t>(i % 2 == 0 ? c >> 4 : c & 15) : c);
    } else if (c == 0) {
      x = 0;
      ++y;
    } else if (c == 1) {
      return true;
    } else if (c == 2) {
      if (data.size() - pos < 2) throw InputError(name, "truncated BMP: a run-length delta is cut");
      x += data[pos];
      y += data[pos + 1];
      pos += 2;
    } else {
      const std::size_t bytes = four ? (c + 1u) / 2u : c;
      const std::size_t padded = (bytes + 1u) & ~std::size_t{1};
      if (data.size() - pos < bytes)
        throw InputError(name, "truncated BMP: the run-length data ends inside a literal run");
      for (unsigned i = 0; i < c; ++i) {
        const std::uint8_t b = data[pos + (four ? i / 2 : i)];
        if (x < width) emit(four ? static_cast<std::uint8_t>(i % 2 == 0 ? b >> 4 : b & 15) : b);
      }
      pos += std::min(padded, data.size() - pos);
    }
  }
  return true;
}

}  // namespace

DecodedImage DecodeBmp(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  const std::uint64_t fileSize = bytes.size();
  if (fileSize < kFileHeader + 4)
    throw InputError(name, "truncated BMP: the file header is incomplete");
  if (bytes[0] != 'B' || bytes[1] != 'M') throw InputError(name, "not a BMP file");
  const std::uint32_t offBits = U32(bytes, 10);
  const std::uint32_t headerSize = U32(bytes, kFileHeader);
  const char* headerName = HeaderName(headerSize);
  if (headerName == nullptr)
    throw InputError(name,
                     "unsupported BMP info header of " + std::to_string(headerSize) + " bytes");
  if (fileSize < kFileHeader + headerSize)
    throw InputError(name, std::string("truncated BMP: the ") + headerName + " is incomplete");

  const std::size_t h = kFileHeader;
  const bool core = headerSize == kCoreHeader;
  std::int32_t width = 0, rawHeight = 0;
  std::uint16_t planes = 0, bpp = 0;
  std::uint32_t compression = kBiRgb, clrUsed = 0;
  if (core) {
    width = U16(bytes, h + 4);
    rawHeight = U16(bytes, h + 6);
    planes = U16(bytes, h + 8);
    bpp = U16(bytes, h + 10);
  } else {
    width = static_cast<std::int32_t>(U32(bytes, h + 4));
    rawHeight = static_cast<std::int32_t>(U32(bytes, h + 8));
    planes = U16(bytes, h + 12);
    bpp = U16(bytes, h + 14);
    compression = U32(bytes, h + 16);
    clrUsed = U32(bytes, h + 32);
  }

  if (width <= 0) throw InputError(name, "BMP width " + std::to_string(width) + " is not positive");
  if (rawHeight == 0 || rawHeight == INT32_MIN)
    throw InputError(name, "BMP height " + std::to_string(rawHeight) + " is not valid");
  const bool topDown = rawHeight < 0;
  const std::int32_t height = topDown ? -rawHeight : rawHeight;
  if (planes != 1)
    throw InputError(name, "BMP has " + std::to_string(planes) + " planes (must be 1)");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    throw InputError(name, "unsupported BMP depth of " + std::to_string(bpp) + " bits per pixel");
  if (core && bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24)
    throw InputError(name, "OS/2 BMP of " + std::to_string(bpp) + " bits per pixel is not valid");

  switch (compression) {
    case kBiRgb: break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32)
        throw InputError(name,
                         "BI_BITFIELDS needs 16 or 32 bits per pixel, not " + std::to_string(bpp));
      break;
    case kBiRle8:
      if (bpp != 8) throw InputError(name, "BI_RLE8 needs 8 bits per pixel, not " + std::to_string(bpp));
      break;
    case kBiRle4:
      if (bpp != 4) throw InputError(name, "BI_RLE4 needs 4 bits per pixel, not " + std::to_string(bpp));
      break;
    case kBiJpeg:
    case kBiPng: throw InputError(name, "BMP with embedded JPEG or PNG data is not supported");
    default: throw InputError(name, "unknown BMP compression " + std::to_string(compression));
  }
  const bool rle = compression == kBiRle8 || compression == kBiRle4;
  if (topDown && rle) throw InputError(name, "top-down BMP must not be run-length compressed");

  CheckDimensions(name, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                  limits);

  // Bit masks: inside a V2 and later header, or right after a 40-byte one.
  std::uint64_t cursor = kFileHeader + headerSize;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  const bool bitfields = compression == kBiBitfields || compression == kBiAlphaBitfields;
  if (bitfields) {
    const std::uint64_t at = kFileHeader + 40;
    std::uint32_t count = compression == kBiAlphaBitfields ? 4u : 3u;
    if (headerSize == 40) {
      if (fileSize < at + 4ull * count)
        throw InputError(name, "truncated BMP: the bit masks are incomplete");
      cursor += 4ull * count;
    } else {
      count = headerSize >= 56 ? 4u : 3u;  // V3 and later carry an alpha mask too
    }
    for (std::uint32_t i = 0; i < count; ++i)
      masks[i] = U32(bytes, static_cast<std::size_t>(at + 4ull * i));
    if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0)
      throw InputError(name, "BI_BITFIELDS with all colour bit masks zero");
  } else if (bpp == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  BitField fields[4];
  if (bpp == 16 || bpp == 32) {
    const char* names[3] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) fields[i] = MakeField(masks[i], name, names[i], bpp);
    // An alpha mask that is not a field of the pixel is ignored, as it always was.
    if (masks[3] != 0) {
      try {
        fields[3] = MakeField(masks[3], name, "alpha", bpp);
      } catch (const ToolError&) {
        masks[3] = 0;
      }
    }
  }

  // Colour table: between the header (and masks) and the pixel data; the OS/2
  // header's entries are 3 bytes, the others' 4.
  const std::uint32_t entryBytes = core ? 3 : 4;
  std::uint32_t colours = 0;
  if (bpp <= 8) {
    const std::uint32_t maxColours = 1u << bpp;
    colours = clrUsed == 0 ? maxColours : clrUsed;
    if (colours > maxColours)
      throw InputError(name, "colour table of " + std::to_string(clrUsed) +
                                 " entries is too large for " + std::to_string(bpp) +
                                 "-bit pixels");
    // An OS/2 table may be shorter than the depth allows; the pixel offset tells.
    if (core && offBits > cursor && (offBits - cursor) / 3 < colours)
      colours = static_cast<std::uint32_t>((offBits - cursor) / 3);
  } else if (clrUsed > 256) {
    throw InputError(name, "colour table of " + std::to_string(clrUsed) + " entries is not valid");
  } else {
    colours = clrUsed;  // an optional table of a true-colour image is skipped
  }
  const std::uint64_t tableAt = cursor;
  if (fileSize < tableAt + std::uint64_t{entryBytes} * colours)
    throw InputError(name, "truncated BMP: the colour table is incomplete");
  const std::uint64_t pixelAt =
      offBits != 0 ? offBits : tableAt + std::uint64_t{entryBytes} * colours;
  if (pixelAt < tableAt + std::uint64_t{entryBytes} * (bpp <= 8 ? colours : 0))
    throw InputError(name,
                     "pixel data offset " + std::to_string(offBits) + " lies inside the header");

  const std::uint64_t stride = qvimage::Image::StrideFor(static_cast<std::uint32_t>(width), bpp);
  std::uint64_t needed = stride * static_cast<std::uint64_t>(height);
  if (pixelAt > fileSize)
    throw InputError(name, "truncated BMP: the pixel data offset " + std::to_string(pixelAt) +
                               " lies past the end of the file");
  if (rle) {
    needed = fileSize - pixelAt;
  } else if (fileSize - pixelAt < needed) {
    throw InputError(name, "truncated BMP: " + std::to_string(needed) +
                               " bytes of pixel data expected, " +
                               std::to_string(fileSize - pixelAt) + " present");
  }

  DecodedImage out;
  SourceInfo& info = out.info;
  info.format = FileFormat::Bmp;
  info.width = width;
  info.height = height;
  info.topDown = topDown;
  info.bitsPerPixel = bpp;
  info.colourTable = colours;
  info.header = std::string(headerName) + " (" + std::to_string(headerSize) + " bytes)";
  info.fileHeaderBytes = kFileHeader;
  info.infoHeaderBytes = headerSize;
  info.compression = CompressionName(compression);
  if (bpp == 16 || bpp == 32)
    info.masks = "red " + Hex(masks[0]) + ", green " + Hex(masks[1]) + ", blue " + Hex(masks[2]) +
                 (masks[3] != 0 ? ", alpha " + Hex(masks[3]) : std::string());
  info.pixelOffset = pixelAt;
  info.pixelBytes = needed;
  info.hasAlpha = masks[3] != 0;

  // The palette as blue, green, red triples, and whether each index is inside it.
  std::uint8_t palette[256][3] = {};
  const std::uint8_t* table = bytes.data() + tableAt;
  for (std::uint32_t i = 0; i < colours && i < 256; ++i)
    std::memcpy(palette[i], table + std::size_t{entryBytes} * i, 3);
  const auto uw = static_cast<std::uint32_t>(width), uh = static_cast<std::uint32_t>(height);
  auto badIndex = [&](std::uint32_t x, std::uint32_t fileRow, std::uint32_t index) {
    // Picture coordinates: y counts down from the top row.
    const std::uint32_t y = topDown ? fileRow : uh - 1 - fileRow;
    return InputError(name, "pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") uses colour " + std::to_string(index) + " outside a table of " +
                                std::to_string(colours) + " entries");
  };

  if (rle) {
    // The stream is walked twice: first to check it (its end and its colour
    // indices) before any pixel memory is taken, then to paint the picture, whose
    // skipped pixels keep colour 0.
    const std::span<const std::uint8_t> data = bytes.subspan(static_cast<std::size_t>(pixelAt));
    const bool four = compression == kBiRle4;
    const bool whole = WalkRle(data, uw, uh, four, name, [&](std::uint32_t x, std::uint32_t row, std::uint8_t v) {
      if (v >= colours) throw badIndex(x, row, v);
    });
    if (!whole)
      Damaged(name, "truncated BMP: the run-length data ends before its end-of-bitmap code",
              limits, out.damage);
    if (colours == 0) throw InputError(name, "run-length BMP without a colour table");
    ReserveMemory(uw, uh, 0, limits);
    out.image = qvimage::Image::Create(width, height);
    qvimage::Image& img = out.image;
    for (std::uint32_t row = 0; row < uh; ++row) {
      std::uint8_t* dst = img.Row(row).data();
      for (std::uint32_t x = 0; x < uw; ++x, dst += 3) std::memcpy(dst, palette[0], 3);
    }
    WalkRle(data, uw, uh, four, name, [&](std::uint32_t x, std::uint32_t row, std::uint8_t v) {
      std::memcpy(img.Row(row).data() + 3 * std::size_t{x}, palette[v], 3);
    });
    return out;
  }
  // An alpha plane beside the image is a picture of its own (3 bytes a pixel).
  const bool hasAlphaPlane = (bpp == 16 || bpp == 32) && masks[3] != 0;
  ReserveMemory(uw, uh, hasAlphaPlane ? 3 * std::uint64_t{uw} * uh : 0, limits);
  out.image = qvimage::Image::Create(width, height);
  qvimage::Image& img = out.image;
  const bool standard32 = bpp == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 &&
                          masks[2] == 0x000000FF;
  // A 16- or 32-bit file with an alpha mask keeps its alpha beside the image.
  const bool alpha = (bpp == 16 || bpp == 32) && masks[3] != 0;
  if (alpha) out.alpha = qvimage::Image::Create(width, height);
  else info.hasAlpha = false;
  for (std::uint32_t fileRow = 0; fileRow < uh; ++fileRow) {
    const std::uint8_t* src =
        bytes.data() + static_cast<std::size_t>(pixelAt + std::uint64_t{fileRow} * stride);
    // The library's rows are bottom-up: a top-down file's first row is the last.
    std::uint8_t* dst = img.Row(topDown ? uh - 1 - fileRow : fileRow).data();
    if (alpha) {
      const std::span<const std::uint8_t> row(src, static_cast<std::size_t>(stride));
      std::uint8_t* a = out.alpha.Row(topDown ? uh - 1 - fileRow : fileRow).data();
      for (std::uint32_t x = 0; x < uw; ++x, a += 3) {
        const std::uint32_t v = bpp == 16 ? U16(row, 2 * std::size_t{x}) : U32(row, 4 * std::size_t{x});
        a[0] = a[1] = a[2] = fields[3].Extract(v);
      }
    }
    if (bpp == 24) {
      std::memcpy(dst, src, 3 * std::size_t{uw});
    } else if (standard32) {
      for (std::uint32_t x = 0; x < uw; ++x) std::memcpy(dst + 3 * std::size_t{x}, src + 4 * std::size_t{x}, 3);
    } else if (bpp <= 8) {
      const unsigned perByte = 8u / bpp, mask = (1u << bpp) - 1u;
      for (std::uint32_t x = 0; x < uw; ++x, dst += 3) {
        const unsigned shift = (perByte - 1u - x % perByte) * bpp;
        const std::uint32_t index = (std::uint32_t{src[x / perByte]} >> shift) & mask;
        if (index >= colours) throw badIndex(x, fileRow, index);
        std::memcpy(dst, palette[index], 3);
      }
    } else {
      const std::span<const std::uint8_t> row(src, static_cast<std::size_t>(stride));
      for (std::uint32_t x = 0; x < uw; ++x, dst += 3) {
        const std::uint32_t v = bpp == 16 ? U16(row, 2 * std::size_t{x}) : U32(row, 4 * std::size_t{x});
        dst[0] = fields[2].Extract(v);
        dst[1] = fields[1].Extract(v);
        dst[2] = fields[0].Extract(v);
      }
    }
  }
  // Many programs write a 32-bit file with an alpha mask and every alpha zero, meaning
  // an opaque picture: such an alpha is dropped rather than hiding the whole image.
  if (alpha) {
    bool anyVisible = false;
    for (std::uint32_t row = 0; row < uh && !anyVisible; ++row) {
      const std::uint8_t* a = out.alpha.Row(row).data();
      for (std::uint32_t x = 0; x < uw && !anyVisible; ++x) anyVisible = a[3 * std::size_t{x}] != 0;
    }
    if (!anyVisible) {
      out.alpha.Reset();
      info.hasAlpha = false;
    }
  }
  return out;
}

std::string DescribeBmp(const SourceInfo& info) {
  std::string out;
  out += "format:       BMP, " + std::to_string(info.fileHeaderBytes) + "-byte file header + " +
         info.header + "\n";
  out += "colour table: " + std::to_string(info.colourTable) + " entries\n";
  out += "compression:  " + info.compression + "\n";
  if (!info.masks.empty()) out += "bit masks:    " + info.masks + "\n";
  out += std::string("orientation:  ") +
         (info.topDown ? "top-down (negative height)" : "bottom-up") + "\n";
  out += "pixel data:   " + std::to_string(info.pixelBytes) + " bytes at offset " +
         std::to_string(info.pixelOffset) + "\n";
  return out;
}

namespace {

// The 54 bytes in front of a bottom-up 24-bit pixel array.
std::vector<std::uint8_t> BmpHeader(std::int32_t width, std::uint32_t rows) {
  const std::uint64_t stride = qvimage::Image::StrideFor(static_cast<std::uint32_t>(width), 24);
  const std::uint64_t pixelBytes = stride * rows;
  const std::uint64_t total = kFileHeader + 40 + pixelBytes;
  if (total > 0xFFFFFFFFull) throw ToolError(kExitFailed, "image is too large for a BMP file");
  std::vector<std::uint8_t> out(kFileHeader + 40, 0);
  out[0] = 'B';
  out[1] = 'M';
  Put32(out, 2, static_cast<std::uint32_t>(total));
  Put32(out, 10, kFileHeader + 40);
  Put32(out, 14, 40);
  Put32(out, 18, static_cast<std::uint32_t>(width));
  Put32(out, 22, rows);
  Put16(out, 26, 1);
  Put16(out, 28, 24);
  Put32(out, 30, kBiRgb);
  Put32(out, 34, static_cast<std::uint32_t>(pixelBytes));
  Put32(out, 38, 2835);  // 72 dots per inch
  Put32(out, 42, 2835);
  return out;
}

}  // namespace

bool BmpPieces(const qvimage::Image& image, std::vector<std::uint8_t>& header,
               std::span<const std::uint8_t>& pixels) {
  const std::uint32_t rows = image.rows();
  if (image.height() <= 0 || image.bitCount() != 24 || rows == 0) return false;
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(image.width());
  const auto stride = static_cast<std::size_t>(image.stride());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::span<std::uint8_t> row = image.Row(r);
    for (std::size_t i = rowBytes; i < stride; ++i)
      if (row[i] != 0) return false;
  }
  header = BmpHeader(image.width(), rows);
  pixels = std::span<const std::uint8_t>(image.Row(0).data(), stride * rows);
  return true;
}

std::vector<std::uint8_t> WriteBmp(const qvimage::Image& image, const WriteOptions&,
                                   const WriteExtras&) {
  const std::int32_t width = image.width();
  const std::uint32_t rows = image.rows();
  const std::uint64_t stride = qvimage::Image::StrideFor(static_cast<std::uint32_t>(width), 24);
  // The header, then each row and its fill bytes appended: no pass that zeroes the
  // whole buffer first.
  std::vector<std::uint8_t> out = BmpHeader(width, rows);
  out.reserve(out.size() + static_cast<std::size_t>(stride * rows));
  const bool topDown = image.height() < 0;
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
  const std::size_t fill = static_cast<std::size_t>(stride) - rowBytes;
  for (std::uint32_t r = 0; r < rows; ++r) {
    // The file is bottom-up: its row r is the picture's r-th row from the bottom.
    const std::uint8_t* row = image.Row(topDown ? rows - 1 - r : r).data();
    out.insert(out.end(), row, row + rowBytes);
    out.insert(out.end(), fill, 0);
  }
  return out;
}

}  // namespace qvtool
