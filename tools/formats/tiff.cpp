// TIFF through libtiff, from memory. Read: the first image of the file, 8- and
// 16-bit samples (16-bit scaled to 8 with rounding, v × 255 / 65535, the same rule
// as PNG; the 16-bit entries of a palette by their high byte), strips and tiles, chunky and planar, every compression libtiff decodes
// (none, LZW, Deflate, PackBits, JPEG, ...); RGB, greyscale (either polarity) and
// palette directly, anything else (YCbCr, CMYK, 1- to 4-bit, ...) through libtiff's
// RGBA conversion. A first extra sample of alpha becomes the alpha plane beside the
// image (colour samples as stored; libtiff's conversion gives them premultiplied);
// the ICC profile and XMP packet are kept. Written: 8-bit RGB, RGBA, grey or grey
// with alpha in strips, LZW with the horizontal predictor, with the ICC profile and
// XMP given (EXIF, a directory of its own in TIFF, is not written).
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

struct MemoryFile {
  std::span<const std::uint8_t> in;
  std::vector<std::uint8_t>* out = nullptr;
  std::uint64_t position = 0;
};

tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->out != nullptr) {
    if (f->position >= f->out->size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->out->size() - f->position);
    std::memcpy(buffer, f->out->data() + f->position, static_cast<std::size_t>(n));
    f->position += n;
    return static_cast<tmsize_t>(n);
  }
  if (f->position >= f->in.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->in.size() - f->position);
  std::memcpy(buffer, f->in.data() + f->position, static_cast<std::size_t>(n));
  f->position += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t WriteProc(thandle_t h, void* buffer, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->out == nullptr || size < 0) return -1;
  const std::size_t end = static_cast<std::size_t>(f->position) + static_cast<std::size_t>(size);
  if (f->out->size() < end) f->out->resize(end);
  std::memcpy(f->out->data() + f->position, buffer, static_cast<std::size_t>(size));
  f->position = end;
  return size;
}
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  const std::uint64_t size = f->out != nullptr ? f->out->size() : f->in.size();
  std::uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? size : 0;
  f->position = base + offset;
  return f->position;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) {
  auto* f = static_cast<MemoryFile*>(h);
  return f->out != nullptr ? f->out->size() : f->in.size();
}
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages: the first error of the current thread is kept for the
// refusal; warnings are dropped.
thread_local std::string* tErrors = nullptr;
int OnError(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
  if (tErrors != nullptr && tErrors->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    *tErrors = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class Tiff {
 public:
  Tiff(MemoryFile& file, const char* mode, std::string& errors) : saved_(tErrors) {
    tErrors = &errors;
    options_ = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options_, &OnError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, &OnWarning, nullptr);
    tif_ = TIFFClientOpenExt("memory", mode, &file, ReadProc, WriteProc, SeekProc, CloseProc,
                             SizeProc, MapProc, UnmapProc, options_);
  }
  ~Tiff() {
    if (tif_ != nullptr) TIFFClose(tif_);
    TIFFOpenOptionsFree(options_);
    tErrors = saved_;
  }
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;
  TIFF* get() const { return tif_; }

 private:
  std::string* saved_;
  TIFFOpenOptions* options_ = nullptr;
  TIFF* tif_ = nullptr;
};

const char* CompressionName(std::uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE: return "none";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_OJPEG: return "old-style JPEG";
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return "CCITT";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "Zstandard";
    case COMPRESSION_WEBP: return "WebP";
    default: return "other";
  }
}

const char* PhotometricName(std::uint16_t p) {
  switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "greyscale (white is zero)";
    case PHOTOMETRIC_MINISBLACK: return "greyscale";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    default: return "other";
  }
}

std::uint8_t To8(std::uint32_t v, unsigned bits) {
  return bits == 8 ? static_cast<std::uint8_t>(v)
                   : static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

}  // namespace

DecodedImage DecodeTiff(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits) {
  std::string errors;
  MemoryFile file{bytes, nullptr, 0};
  Tiff tiff(file, "rm", errors);
  TIFF* tif = tiff.get();
  auto fail = [&](const std::string& what) {
    return InputError(name, "malformed TIFF: " + (errors.empty() ? what : errors));
  };
  if (tif == nullptr) throw fail("cannot read the header");

  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                compression = COMPRESSION_NONE, format = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    throw fail("the image size is missing");
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  CheckDimensions(name, width, height, limits);
  if (spp == 0 || spp > 16) throw fail(std::to_string(spp) + " samples per pixel");
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
    throw InputError(name, "TIFF with floating-point or signed samples is not supported");

  DecodedImage out;
  SourceInfo& si = out.info;
  si.format = FileFormat::Tiff;
  si.width = static_cast<std::int32_t>(width);
  si.height = static_cast<std::int32_t>(height);
  si.topDown = true;
  si.sampleBits = bits;
  si.channels = spp;
  si.bitsPerPixel = std::uint32_t{bits} * spp;
  si.compression = CompressionName(compression);
  si.colourSpace = PhotometricName(photometric);
  si.tiled = TIFFIsTiled(tif) != 0;
  si.interlaced = planar == PLANARCONFIG_SEPARATE;
  std::uint16_t extra = 0;
  std::uint16_t* extraTypes = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes) && extra > 0) si.hasAlpha = true;
  {
    std::uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data != nullptr)
      out.metadata.icc.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data != nullptr)
      out.metadata.xmp.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
  }
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  si.orientation = orientation;

  const unsigned colourSamples =
      photometric == PHOTOMETRIC_RGB ? 3u : (photometric == PHOTOMETRIC_PALETTE ? 1u : 1u);
  const bool direct = (bits == 8 || bits == 16) && orientation == ORIENTATION_TOPLEFT &&
                      (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK ||
                       photometric == PHOTOMETRIC_MINISWHITE ||
                       (photometric == PHOTOMETRIC_PALETTE && bits == 8)) &&
                      spp >= colourSamples && (compression != COMPRESSION_OJPEG);
  if (!direct) {
    // libtiff's own conversion: orientation applied, 8 bits per sample.
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
      throw fail("cannot decode the pixels");
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(raster.data());
    out.image = ImageFromTopDown(rgba, width, height, std::size_t{width} * 4, 4, false);
    if (si.hasAlpha) {
      out.alpha = qvimage::Image::Create(si.width, si.height);
      for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = rgba + std::size_t{width} * 4 * y + 3;
        std::uint8_t* dst = out.alpha.Row(height - 1 - y).data();
        for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) dst[0] = dst[1] = dst[2] = *src;
      }
    }
    return out;
  }

  // Every sample of the image in one buffer: chunky rows, or one plane after another.
  const unsigned bytesPerSample = bits / 8u;
  const std::uint64_t rowSamples = std::uint64_t{width} * (planar == PLANARCONFIG_SEPARATE ? 1 : spp);
  const std::uint64_t rowBytes = rowSamples * bytesPerSample;
  const unsigned planes = planar == PLANARCONFIG_SEPARATE ? spp : 1u;
  const std::uint64_t planeBytes = rowBytes * height;
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(planeBytes * planes));
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0 || tw > 65536 || th > 65536) throw fail("tile size is not valid");
    const tmsize_t tileBytes = TIFFTileSize(tif);
    const std::uint64_t tileRow = std::uint64_t{tw} * (rowSamples / width) * bytesPerSample;
    if (tileBytes <= 0 || static_cast<std::uint64_t>(tileBytes) < tileRow * th)
      throw fail("tile size is not valid");
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < height; y += th)
        for (std::uint32_t x = 0; x < width; x += tw) {
          const ttile_t index = TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p));
          if (TIFFReadEncodedTile(tif, index, tile.data(), tileBytes) < 0)
            throw fail("cannot decode tile " + std::to_string(index));
          const std::uint32_t rows = std::min(th, height - y);
          const std::uint64_t copy = std::min<std::uint64_t>(tw, width - x) * (tileRow / tw);
          for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(samples.data() + p * planeBytes + (std::uint64_t{y} + r) * rowBytes +
                            std::uint64_t{x} * (tileRow / tw),
                        tile.data() + r * tileRow, static_cast<std::size_t>(copy));
        }
  } else {
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint32_t rows = std::min(rowsPerStrip, height - s * rowsPerStrip);
        std::uint8_t* at = samples.data() + p * planeBytes + std::uint64_t{s} * rowsPerStrip * rowBytes;
        if (TIFFReadEncodedStrip(tif, p * strips + s, at, static_cast<tmsize_t>(rows * rowBytes)) < 0)
          throw fail("cannot decode strip " + std::to_string(s));
      }
  }

  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
    throw fail("the palette is missing");
  auto sample = [&](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint32_t {
    const std::uint64_t at = planar == PLANARCONFIG_SEPARATE
                                 ? c * planeBytes + y * rowBytes + std::uint64_t{x} * bytesPerSample
                                 : y * rowBytes + (std::uint64_t{x} * spp + c) * bytesPerSample;
    if (bytesPerSample == 1) return samples[at];
    std::uint16_t v;
    std::memcpy(&v, &samples[at], 2);  // libtiff gives samples in the host's order
    return v;
  };
  out.image = qvimage::Image::Create(si.width, si.height);
  // The alpha sample follows the colour samples.
  const bool alpha = si.hasAlpha && spp > colourSamples;
  if (alpha) out.alpha = qvimage::Image::Create(si.width, si.height);
  else si.hasAlpha = false;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out.image.Row(height - 1 - y).data();
    if (alpha) {
      std::uint8_t* a = out.alpha.Row(height - 1 - y).data();
      for (std::uint32_t x = 0; x < width; ++x, a += 3) a[0] = a[1] = a[2] = To8(sample(x, y, colourSamples), bits);
    }
    for (std::uint32_t x = 0; x < width; ++x, dst += 3) {
      if (photometric == PHOTOMETRIC_RGB) {
        dst[2] = To8(sample(x, y, 0), bits);
        dst[1] = To8(sample(x, y, 1), bits);
        dst[0] = To8(sample(x, y, 2), bits);
      } else if (photometric == PHOTOMETRIC_PALETTE) {
        const std::uint32_t i = sample(x, y, 0);
        // Palette entries are 16-bit and taken by their high byte, as libtiff's own
        // conversion and other readers do (c x 257 and c x 256 both give c back).
        dst[2] = static_cast<std::uint8_t>(red[i] >> 8);
        dst[1] = static_cast<std::uint8_t>(green[i] >> 8);
        dst[0] = static_cast<std::uint8_t>(blue[i] >> 8);
      } else {
        std::uint8_t v = To8(sample(x, y, 0), bits);
        if (photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<std::uint8_t>(255 - v);
        dst[0] = dst[1] = dst[2] = v;
      }
    }
  }
  return out;
}

std::string DescribeTiff(const SourceInfo& info) {
  std::string out = "format:       TIFF, " + std::string(info.tiled ? "tiles" : "strips") +
                    (info.interlaced ? ", planar" : "") + ", " + info.compression +
                    " compression\n";
  const bool converted = info.colourSpace != "RGB" && info.colourSpace != "palette" &&
                         info.colourSpace.rfind("greyscale", 0) != 0;
  out += "colour space: " + info.colourSpace +
         (converted ? " (converted to RGB by libtiff; its profile is not applied)" : "") + "\n";
  out += "samples:      " + std::to_string(info.channels) + " x " +
         std::to_string(info.sampleBits) + (info.sampleBits == 1 ? " bit" : " bits") + "\n";
  out += "orientation:  " + std::string(info.orientation == 1 ? "top-down" : "tag ") +
         (info.orientation == 1 ? "" : std::to_string(info.orientation) + ", applied when read") +
         "\n";
  return out;
}

std::vector<std::uint8_t> WriteTiff(const qvimage::Image& image, const WriteOptions&,
                                    const WriteExtras& extras) {
  std::vector<std::uint8_t> bytes;
  std::string errors;
  {
    MemoryFile file{{}, &bytes, 0};
    Tiff tiff(file, "wm", errors);
    TIFF* tif = tiff.get();
    if (tif == nullptr) throw ToolError(kExitFailed, "TIFF encoding failed: " + errors);
    const auto width = static_cast<std::uint32_t>(image.width());
    const std::uint32_t rows = image.rows();
    const qvimage::Image* alpha = extras.alpha;
    const std::uint16_t colour = extras.grey ? 1 : 3;
    const std::uint16_t samples = static_cast<std::uint16_t>(colour + (alpha != nullptr ? 1 : 0));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, extras.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (alpha != nullptr) {
      const std::uint16_t type = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &type);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (const Metadata* meta = extras.metadata) {
      if (!meta->icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(meta->icc.size()), meta->icc.data());
      if (!meta->xmp.empty())
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(meta->xmp.size()), meta->xmp.data());
    }
    std::vector<std::uint8_t> rgb(3 * std::size_t{width}), row(samples * std::size_t{width});
    for (std::uint32_t y = 0; y < rows; ++y) {
      TopDownRgbRow(image, y, rgb.data());
      const std::uint32_t memRow = image.height() < 0 ? y : rows - 1 - y;
      const std::uint8_t* a = alpha != nullptr ? alpha->Row(memRow).data() : nullptr;
      std::uint8_t* out = row.data();
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = &rgb[3 * std::size_t{x}];
        for (std::uint16_t c = 0; c < colour; ++c) *out++ = p[c];
        if (a != nullptr) *out++ = a[3 * std::size_t{x}];
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0)
        throw ToolError(kExitFailed, "TIFF encoding failed: " + errors);
    }
    if (!TIFFWriteDirectory(tif)) throw ToolError(kExitFailed, "TIFF encoding failed: " + errors);
  }
  return bytes;
}

}  // namespace qvtool
