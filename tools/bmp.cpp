// BMP: a 14-byte file header in front of the packed DIB record the library works on.
// Read: BITMAPINFOHEADER (40), its 52/56-byte extensions, V4 (108) and V5 (124);
// 1, 4, 8 bits with a colour table, 16, 24 and 32 bits; bottom-up and top-down;
// BI_RGB and BI_BITFIELDS. Written: 24-bit BI_RGB, bottom-up.
#include <bit>
#include <cstring>
#include <string>

#include "errors.h"
#include "image_io.h"

namespace qvtool {
namespace {

constexpr std::uint32_t kFileHeader = 14;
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
    case 40: return "BITMAPINFOHEADER";
    case 52: return "BITMAPV2INFOHEADER";
    case 56: return "BITMAPV3INFOHEADER";
    case 108: return "BITMAPV4HEADER";
    case 124: return "BITMAPV5HEADER";
    default: return nullptr;
  }
}

// One colour field of a 16- or 32-bit pixel: a run of contiguous bits, widened to
// 8 bits with rounding (an 8-bit field is taken as it is).
struct BitField {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  std::uint8_t Extract(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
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

}  // namespace

DecodedImage DecodeBmp(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  const std::uint64_t fileSize = bytes.size();
  if (fileSize < kFileHeader + 4)
    throw InputError(name, "truncated BMP: the file header is incomplete");
  if (bytes[0] != 'B' || bytes[1] != 'M') throw InputError(name, "not a BMP file");
  const std::uint32_t offBits = U32(bytes, 10);
  const std::uint32_t headerSize = U32(bytes, kFileHeader);
  if (headerSize == 12)
    throw InputError(name, "OS/2 BMP core headers (12 bytes) are not supported");
  const char* headerName = HeaderName(headerSize);
  if (headerName == nullptr)
    throw InputError(name,
                     "unsupported BMP info header of " + std::to_string(headerSize) + " bytes");
  if (fileSize < kFileHeader + headerSize)
    throw InputError(name, std::string("truncated BMP: the ") + headerName + " is incomplete");

  const std::size_t h = kFileHeader;
  const std::int32_t width = static_cast<std::int32_t>(U32(bytes, h + 4));
  const std::int32_t rawHeight = static_cast<std::int32_t>(U32(bytes, h + 8));
  const std::uint16_t planes = U16(bytes, h + 12);
  const std::uint16_t bpp = U16(bytes, h + 14);
  const std::uint32_t compression = U32(bytes, h + 16);
  const std::uint32_t clrUsed = U32(bytes, h + 32);

  if (width <= 0) throw InputError(name, "BMP width " + std::to_string(width) + " is not positive");
  if (rawHeight == 0 || rawHeight == INT32_MIN)
    throw InputError(name, "BMP height " + std::to_string(rawHeight) + " is not valid");
  const bool topDown = rawHeight < 0;
  const std::int32_t height = topDown ? -rawHeight : rawHeight;
  if (planes != 1)
    throw InputError(name, "BMP has " + std::to_string(planes) + " planes (must be 1)");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    throw InputError(name, "unsupported BMP depth of " + std::to_string(bpp) + " bits per pixel");

  switch (compression) {
    case kBiRgb: break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32)
        throw InputError(name,
                         "BI_BITFIELDS needs 16 or 32 bits per pixel, not " + std::to_string(bpp));
      break;
    case kBiRle8:
    case kBiRle4: throw InputError(name, "run-length compressed BMP is not supported");
    case kBiJpeg:
    case kBiPng: throw InputError(name, "BMP with embedded JPEG or PNG data is not supported");
    default: throw InputError(name, "unknown BMP compression " + std::to_string(compression));
  }
  if (topDown && compression != kBiRgb && compression != kBiBitfields &&
      compression != kBiAlphaBitfields)
    throw InputError(name, "top-down BMP must be uncompressed");

  if (width > limits.maxSide || height > limits.maxSide)
    throw InputError(name, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " exceeds the limit of " + std::to_string(limits.maxSide) +
                               " pixels per side");
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > limits.maxPixels)
    throw InputError(name, "image of " + std::to_string(pixels) + " pixels exceeds the limit of " +
                               std::to_string(limits.maxPixels));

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
  } else if (bpp == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  BitField fields[3];
  if (bpp == 16 || bpp == 32) {
    const char* names[3] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) fields[i] = MakeField(masks[i], name, names[i], bpp);
  }

  // Colour table: between the header (and masks) and the pixel data.
  std::uint32_t colours = 0;
  if (bpp <= 8) {
    const std::uint32_t maxColours = 1u << bpp;
    colours = clrUsed == 0 ? maxColours : clrUsed;
    if (colours > maxColours)
      throw InputError(name, "colour table of " + std::to_string(clrUsed) +
                                 " entries is too large for " + std::to_string(bpp) +
                                 "-bit pixels");
  } else if (clrUsed > 256) {
    throw InputError(name, "colour table of " + std::to_string(clrUsed) + " entries is not valid");
  } else {
    colours = clrUsed;  // an optional table of a true-colour image is skipped
  }
  const std::uint64_t tableAt = cursor;
  if (fileSize < tableAt + 4ull * colours)
    throw InputError(name, "truncated BMP: the colour table is incomplete");
  const std::uint64_t pixelAt = offBits != 0 ? offBits : tableAt + 4ull * colours;
  if (pixelAt < tableAt + 4ull * (bpp <= 8 ? colours : 0))
    throw InputError(name,
                     "pixel data offset " + std::to_string(offBits) + " lies inside the header");

  const std::uint64_t stride = qvimage::Image::StrideFor(static_cast<std::uint32_t>(width), bpp);
  const std::uint64_t needed = stride * static_cast<std::uint64_t>(height);
  if (pixelAt > fileSize || fileSize - pixelAt < needed)
    throw InputError(
        name, "truncated BMP: " + std::to_string(needed) + " bytes of pixel data expected, " +
                  std::to_string(pixelAt > fileSize ? 0 : fileSize - pixelAt) + " present");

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
  info.compression = compression == kBiRgb         ? "BI_RGB"
                     : compression == kBiBitfields ? "BI_BITFIELDS"
                                                   : "BI_ALPHABITFIELDS";
  if (bpp == 16 || bpp == 32)
    info.masks = "red " + Hex(masks[0]) + ", green " + Hex(masks[1]) + ", blue " + Hex(masks[2]) +
                 (masks[3] != 0 ? ", alpha " + Hex(masks[3]) : std::string());
  info.pixelOffset = pixelAt;
  info.pixelBytes = needed;
  info.hasAlpha = masks[3] != 0;

  out.image = qvimage::Image::Create(width, height);
  qvimage::Image& img = out.image;
  const std::uint8_t* table = bytes.data() + tableAt;
  for (std::int32_t fileRow = 0; fileRow < height; ++fileRow) {
    const std::span<const std::uint8_t> src = bytes.subspan(
        static_cast<std::size_t>(pixelAt + static_cast<std::uint64_t>(fileRow) * stride),
        static_cast<std::size_t>(stride));
    // The library's rows are bottom-up: a top-down file's first row is the last.
    const std::uint32_t memRow =
        static_cast<std::uint32_t>(topDown ? height - 1 - fileRow : fileRow);
    std::span<std::uint8_t> dst = img.Row(memRow);
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t ux = static_cast<std::size_t>(x);
      std::uint8_t* px = dst.data() + 3 * ux;
      switch (bpp) {
        case 24: std::memcpy(px, src.data() + 3 * ux, 3); break;
        case 1:
        case 4:
        case 8: {
          const std::size_t bit = ux * bpp;
          const unsigned shift = static_cast<unsigned>(8 - bpp - bit % 8);
          const std::uint32_t index = (std::uint32_t{src[bit / 8]} >> shift) & ((1u << bpp) - 1u);
          if (index >= colours)
            throw InputError(name, "pixel (" + std::to_string(x) + ", row " +
                                       std::to_string(fileRow) + ") uses colour " +
                                       std::to_string(index) + " outside a table of " +
                                       std::to_string(colours) + " entries");
          std::memcpy(px, table + 4 * index, 3);
          break;
        }
        case 16:
        case 32: {
          const std::uint32_t v = bpp == 16 ? U16(src, 2 * ux) : U32(src, 4 * ux);
          px[0] = fields[2].Extract(v);
          px[1] = fields[1].Extract(v);
          px[2] = fields[0].Extract(v);
          break;
        }
        default: break;
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> EncodeBmp(const qvimage::Image& image) {
  if (image.bitCount() != 24) throw ToolError(kExitFailed, "only 24-bit images can be written");
  const std::int32_t width = image.width();
  const std::uint32_t rows = image.rows();
  const std::uint64_t stride = qvimage::Image::StrideFor(static_cast<std::uint32_t>(width), 24);
  const std::uint64_t pixelBytes = stride * rows;
  const std::uint64_t total = kFileHeader + 40 + pixelBytes;
  if (total > 0xFFFFFFFFull) throw ToolError(kExitFailed, "image is too large for a BMP file");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total), 0);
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
  const bool topDown = image.height() < 0;
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
  for (std::uint32_t r = 0; r < rows; ++r) {
    // The file is bottom-up: its row r is the picture's r-th row from the bottom.
    const std::uint32_t memRow = topDown ? rows - 1 - r : r;
    std::memcpy(out.data() + kFileHeader + 40 + r * stride, image.Row(memRow).data(), rowBytes);
  }
  return out;
}

}  // namespace qvtool
