// What travels with the pixels: alpha (kept beside the image, or composited onto a
// background for outputs that cannot hold it), the grey test that lets a writer use
// one channel, and the EXIF orientation reset once the reader has applied it.
#include <cstring>

#include "formats/format.h"

namespace qvtool {

bool FormatHoldsAlpha(FileFormat format) {
  return format == FileFormat::Png || format == FileFormat::Tiff || format == FileFormat::Webp ||
         format == FileFormat::Pam;
}

void Flatten(DecodedImage& decoded, const std::uint8_t background[3]) {
  if (!decoded.alpha) return;
  qvimage::Image& img = decoded.image;
  const std::uint32_t rows = img.rows();
  const std::size_t width = static_cast<std::size_t>(img.width());
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t* c = img.Row(r).data();
    const std::uint8_t* a = decoded.alpha.Row(r).data();
    for (std::size_t x = 0; x < width; ++x, c += 3, a += 3) {
      const unsigned alpha = a[0];
      for (int k = 0; k < 3; ++k)
        c[k] = static_cast<std::uint8_t>((c[k] * alpha + background[k] * (255 - alpha) + 127) / 255);
    }
  }
  decoded.alpha.Reset();
}

bool IsGrey(const qvimage::Image& image) {
  const std::uint32_t rows = image.rows();
  const std::size_t width = static_cast<std::size_t>(image.width());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* p = image.Row(r).data();
    for (std::size_t x = 0; x < width; ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2]) return false;
  }
  return true;
}

std::vector<std::uint8_t> UprightExif(std::vector<std::uint8_t> exif) {
  const std::size_t n = exif.size();
  if (n < 8) return exif;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return exif;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    const std::uint32_t a = exif[at], b = exif[at + 1];
    return little ? a | (b << 8) : (a << 8) | b;
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  const std::uint32_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return exif;
  const std::uint32_t entries = u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * std::size_t{i};
    if (at + 12 > n) break;
    if (u16(at) == 0x0112 && u16(at + 2) == 3) {
      // A SHORT value sits in the first two bytes of the value field.
      exif[at + 8] = little ? 1 : 0;
      exif[at + 9] = little ? 0 : 1;
      break;
    }
  }
  return exif;
}

namespace {

// The colour space an ICC profile describes ("RGB ", "GRAY", "CMYK", ...), from its
// header; empty when there is no header.
std::string ProfileSpace(const std::vector<std::uint8_t>& icc) {
  if (icc.size() < 20) return "";
  return std::string(reinterpret_cast<const char*>(icc.data()) + 16, 4);
}

}  // namespace

WriteExtras ExtrasFor(DecodedImage& decoded, const WriteOptions& options, FileFormat format) {
  WriteExtras extras;
  Metadata& meta = decoded.metadata;
  if (options.strip) meta = Metadata{};
  // One grey channel where every pixel is grey, unless a colour profile describes the
  // samples as RGB (a grey file could not carry it).
  // The pixels are looked at only for a format that has a grey form.
  const std::string space = ProfileSpace(meta.icc);
  const bool greyForm = format == FileFormat::Png || format == FileFormat::Tiff ||
                        format == FileFormat::Jpeg || format == FileFormat::Pgm ||
                        format == FileFormat::Pam;
  extras.grey = greyForm && !options.colour && (meta.icc.empty() || space == "GRAY") &&
                IsGrey(decoded.image);
  // A profile is written only where it describes the samples written: a CMYK file's
  // profile does not fit its RGB conversion, a grey one does not fit colour.
  if (!meta.icc.empty() && space != (extras.grey ? "GRAY" : "RGB ")) meta.icc.clear();
  // The JPEG reader turns the picture upright by its EXIF orientation.
  if (decoded.info.format == FileFormat::Jpeg && decoded.info.orientation != 1 && !meta.exif.empty())
    meta.exif = UprightExif(std::move(meta.exif));
  if (!meta.empty()) extras.metadata = &meta;
  if (decoded.alpha) extras.alpha = &decoded.alpha;
  return extras;
}

}  // namespace qvtool
