// TIFF through libtiff, from memory. Read: the first image of the file, 8- and
// 16-bit samples (16-bit scaled to 8 with rounding, v × 255 / 65535, the same rule
// as PNG; the 16-bit entries of a palette by their high byte), strips and tiles, chunky and planar, every compression libtiff decodes
// (none, LZW, Deflate, PackBits, JPEG, ...); RGB, greyscale (either polarity) and
// palette directly, anything else (YCbCr, CMYK, 1- to 4-bit, ...) through libtiff's
// RGBA conversion. A first extra sample of alpha becomes the alpha plane beside the
// image (colour samples as stored; libtiff's conversion gives them premultiplied);
// the ICC profile and XMP packet are kept. Written: 8-bit RGB, RGBA, grey or grey
// with alpha in strips, LZW with the horizontal predictor, with the ICC profile and
// XMP given (EXIF, a directory of its own in TIFF, is not written). The Orientation
// tag is applied as EXIF's is (5 to 8 turn the picture). Before a pixel is
// allocated, every strip or tile must lie inside the file and be large enough for
// its samples under its compression's best ratio, tiles may not be far larger than
// the picture, and the decoding work (JPEG scans over shared tiles included) is held
// to its limit.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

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

// The Photometric tag of the first directory as the file stores it (-1 when it
// cannot be read), before libtiff's repairs.
int StoredPhotometric(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return -1;
  const bool little = b[0] == 'I';
  auto get = [&](std::uint64_t at, unsigned n) -> std::uint64_t {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * (little ? i : n - 1 - i));
    return v;
  };
  const bool big = get(2, 2) == 43;
  const std::uint64_t ifd = big ? get(8, 8) : get(4, 4);
  const unsigned countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  if (ifd > b.size() || b.size() - ifd < countBytes) return -1;
  const std::uint64_t entries = get(ifd, countBytes);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t at = ifd + countBytes + i * entryBytes;
    if (at > b.size() || b.size() - at < entryBytes) return -1;
    if (get(at, 2) == 262 && get(at + 2, 2) == 3) return static_cast<int>(get(at + (big ? 12 : 8), 2));
  }
  return -1;
}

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

// How many bytes of samples one byte of a compression can give at most, so that a
// strip or tile too small for its samples is found before it is decoded; 0 where
// the scheme has no useful bound (CCITT, LZMA, Zstandard, ...).
std::uint64_t MostSamplesPerByte(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // a 2-byte run gives 128 bytes
    // Codes of 9 to 12 bits whose strings grow by one byte each: about 1,300 to 1.
    case COMPRESSION_LZW: return 1400;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1100;  // deflate's longest match: 258 bytes in 2 bits
    // Huffman-coded JPEG: at least one bit for each block of 64 samples.
    case COMPRESSION_JPEG: return 512;
    default: return 0;
  }
}

// The number of scans (start-of-scan markers) in a JPEG stream; in its coded data
// every 0xFF is followed by 0x00 or a restart marker, so only markers match.
std::uint64_t JpegScans(std::span<const std::uint8_t> data) {
  std::uint64_t scans = 0;
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xDA) ++scans;
  return scans;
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
  if (bits == 0 || bits > 32) throw fail(std::to_string(bits) + " bits per sample");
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
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  si.orientation = orientation;
  const bool swap = SwapsSides(orientation);
  if (swap) {
    si.width = static_cast<std::int32_t>(height);
    si.height = static_cast<std::int32_t>(width);
  }
  // libtiff quietly turns a palette picture whose colour map is missing or cut off
  // into a greyscale (or RGB) one; that file is damaged, not grey.
  if (photometric != PHOTOMETRIC_PALETTE && StoredPhotometric(bytes) == PHOTOMETRIC_PALETTE)
    Damaged(name, "damaged TIFF: the palette (ColorMap) is missing or incomplete", limits,
            out.damage);

  // The strips or tiles: each must lie inside the file and hold enough bytes for the
  // samples it stands for, before any of them is decoded.
  const bool tiled = TIFFIsTiled(tif) != 0;
  const unsigned planes = planar == PLANARCONFIG_SEPARATE ? spp : 1u;
  std::uint32_t tw = width, th = height;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    // Tiles are multiples of 16 pixels; a writer may use a fixed size such as 256
    // on a smaller picture, but never one far beyond the picture itself.
    auto most = [](std::uint32_t side) { return std::max<std::uint32_t>((side + 15) / 16 * 16, 256); };
    if (tw == 0 || th == 0 || tw > most(width) || th > most(height))
      throw fail("tiles of " + std::to_string(tw) + "x" + std::to_string(th) +
                 " do not fit a picture of " + std::to_string(width) + "x" +
                 std::to_string(height));
  } else {
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    th = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
  }
  const std::uint64_t chunkBytes =
      static_cast<std::uint64_t>(tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
  const std::uint64_t across = tiled ? (std::uint64_t{width} + tw - 1) / tw : 1;
  const std::uint64_t down = (std::uint64_t{height} + th - 1) / th;
  const std::uint64_t chunks = across * down * planes;
  const std::uint64_t stored = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  if (chunkBytes == 0 || stored < chunks ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      offsets == nullptr || counts == nullptr)
    throw fail(std::string("the ") + (tiled ? "tile" : "strip") + " layout is missing or incomplete");
  const char* chunkName = tiled ? "tile " : "strip ";
  const std::uint64_t ratio = MostSamplesPerByte(compression);
  std::vector<bool> missing(static_cast<std::size_t>(chunks), false);
  std::uint64_t work = 0, largestRaw = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> scansAt;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t at = offsets[i], n = counts[i];
    const std::uint64_t rowsHere =
        tiled ? th : std::min<std::uint64_t>(th, height - (i % down) * th);
    const std::uint64_t need = tiled ? chunkBytes : chunkBytes / th * rowsHere;
    std::string what;
    if (n == 0 || at == 0) {
      what = "has no data";
    } else if (at > bytes.size() || n > bytes.size() - at) {
      what = "lies past the end of the file";
    } else if (ratio != 0 && n < (need + ratio - 1) / ratio) {
      what = "holds " + std::to_string(n) + " bytes, too few for its " + std::to_string(need) +
             " bytes of samples";
    }
    if (!what.empty()) {
      Damaged(name, "truncated or damaged TIFF: " + std::string(chunkName) + std::to_string(i) +
                        " " + what, limits, out.damage);
      missing[static_cast<std::size_t>(i)] = true;
      continue;
    }
    largestRaw = std::max(largestRaw, n);
    // Each strip or tile costs its stored bytes (read and decompressed) and its
    // pixels, a JPEG one its pixels once per scan; strips that share their data are
    // counted each time they are decoded. The bytes are counted first, so that the
    // scans of shared streams are looked for within the limit too.
    work += n;
    CheckWork(name, work, limits);
    std::uint64_t scans = 1;
    if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) {
      const auto [it, fresh] = scansAt.try_emplace({at, n}, 1);
      if (fresh) it->second = std::max<std::uint64_t>(1, JpegScans(bytes.subspan(at, n)));
      scans = it->second;
    }
    work += (tiled ? std::uint64_t{tw} : width) * rowsHere * scans;
    CheckWork(name, work, limits);
  }

  const bool direct = (bits == 8 || bits == 16) &&
                      (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK ||
                       photometric == PHOTOMETRIC_MINISWHITE ||
                       (photometric == PHOTOMETRIC_PALETTE && bits == 8)) &&
                      spp >= (photometric == PHOTOMETRIC_RGB ? 3u : 1u) &&
                      compression != COMPRESSION_OJPEG;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (!direct) {
    // libtiff's own conversion, 8 bits per sample, in the stored order (asking for
    // the file's own orientation makes it flip nothing); the orientation is applied
    // below. It holds one strip or tile per plane and the raw bytes of one.
    if (std::find(missing.begin(), missing.end(), true) != missing.end())
      throw fail("cannot decode the pixels: strips or tiles are missing");
    ReserveMemory(width, height, 4 * pixels + chunkBytes * planes + largestRaw + (si.hasAlpha ? 3 * pixels : 0),
                  limits);
    // Whole files stop at the first strip or tile that cannot be decoded, so every
    // pixel is written when the call succeeds and the raster need not be cleared
    // first: its memory is taken as the rows arrive. Damage accepted leaves what
    // cannot be decoded black.
    std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>> raster;
    if (limits.lenient)
      raster.assign(static_cast<std::size_t>(pixels), 0);
    else
      raster.resize(static_cast<std::size_t>(pixels));
    const int stop = limits.lenient ? 0 : 1;
    if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), orientation, stop) ||
        (!limits.lenient && !errors.empty()))
      throw fail("cannot decode the pixels");
    if (!errors.empty())
      Damaged(name, "damaged TIFF: " + errors, limits, out.damage);
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(raster.data());
    out.image = ImageFromTopDownOriented(rgba, width, height, std::size_t{width} * 4, 4, false,
                                         orientation);
    if (si.hasAlpha) {
      out.alpha = qvimage::Image::Create(si.width, si.height);
      const Orienter shownAlpha(out.alpha, width, height, orientation);
      for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* src = rgba + std::size_t{width} * 4 * y + 3;
        for (std::uint32_t x = 0; x < width; ++x, src += 4) {
          std::uint8_t* a = shownAlpha.At(x, y);
          a[0] = a[1] = a[2] = *src;
        }
      }
    }
    return out;
  }

  // The samples in bands, one a strip (or a row of tiles) of each plane, allocated
  // as they are decoded: a file whose data is cut off or damaged is refused before
  // it costs the whole picture, and before the image itself is allocated.
  const unsigned bytesPerSample = bits / 8u;
  const std::uint64_t rowSamples = std::uint64_t{width} * (planar == PLANARCONFIG_SEPARATE ? 1 : spp);
  const std::uint64_t rowBytes = rowSamples * bytesPerSample;
  const std::uint64_t planeBytes = rowBytes * height;
  const unsigned colourSamples = photometric == PHOTOMETRIC_RGB ? 3u : 1u;
  // The alpha sample follows the colour samples; its plane is a picture of its own.
  const bool alpha = si.hasAlpha && spp > colourSamples;
  if (!alpha) si.hasAlpha = false;
  ReserveMemory(width, height,
                planeBytes * planes + (tiled ? chunkBytes : 0) + largestRaw + (alpha ? 3 * pixels : 0),
                limits);
  const auto bandsDown = static_cast<std::uint32_t>(down);
  // Left as they are when every sample will be written (a strict read stops at the
  // first strip or tile that fails); cleared when damage is accepted.
  using Band = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;
  std::vector<Band> bands(std::size_t{planes} * bandsDown);
  auto band = [&](unsigned p, std::uint32_t b) -> Band& {
    return bands[std::size_t{p} * bandsDown + b];
  };
  auto allocate = [&](Band& into, std::uint64_t size) {
    if (limits.lenient)
      into.assign(static_cast<std::size_t>(size), 0);
    else
      into.resize(static_cast<std::size_t>(size));
  };
  auto rowsOf = [&](std::uint32_t b) { return std::min(th, height - b * th); };
  if (tiled) {
    const std::uint64_t tileRow = std::uint64_t{tw} * (rowSamples / width) * bytesPerSample;
    if (chunkBytes < tileRow * th) throw fail("tile size is not valid");
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(chunkBytes));
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t b = 0; b < bandsDown; ++b) {
        Band& into = band(p, b);
        allocate(into, rowsOf(b) * rowBytes);
        for (std::uint32_t x = 0; x < width; x += tw) {
          const ttile_t index = TIFFComputeTile(tif, x, b * th, 0, static_cast<std::uint16_t>(p));
          if (index >= chunks) throw fail("tile " + std::to_string(index) + " is not in the file's layout");
          if (missing[index]) continue;  // lenient: left zero
          if (TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(chunkBytes)) < 0)
            throw fail("cannot decode tile " + std::to_string(index));
          const std::uint64_t copy = std::min<std::uint64_t>(tw, width - x) * (tileRow / tw);
          for (std::uint32_t r = 0; r < rowsOf(b); ++r)
            std::memcpy(into.data() + r * rowBytes + std::uint64_t{x} * (tileRow / tw),
                        tile.data() + r * tileRow, static_cast<std::size_t>(copy));
        }
      }
  } else {
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t b = 0; b < bandsDown; ++b) {
        Band& into = band(p, b);
        allocate(into, rowsOf(b) * rowBytes);
        if (missing[std::size_t{p} * bandsDown + b]) continue;  // lenient: left zero
        // Row by row: a strip whose data fails is refused at the row that fails,
        // before the rest of it costs anything.
        for (std::uint32_t r = 0; r < rowsOf(b); ++r)
          if (TIFFReadScanline(tif, into.data() + r * rowBytes, b * th + r, static_cast<std::uint16_t>(p)) < 0)
            throw fail("cannot decode strip " + std::to_string(p * bandsDown + b));
      }
  }

  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
    throw fail("the palette is missing");
  // A sample of the row in hand (`row` points at each plane's row of it).
  const std::uint8_t* row[16] = {};
  auto sample = [&](std::uint32_t x, unsigned c) -> std::uint32_t {
    const std::uint8_t* at = planar == PLANARCONFIG_SEPARATE
                                 ? row[c] + std::uint64_t{x} * bytesPerSample
                                 : row[0] + (std::uint64_t{x} * spp + c) * bytesPerSample;
    if (bytesPerSample == 1) return *at;
    std::uint16_t v;
    std::memcpy(&v, at, 2);  // libtiff gives samples in the host's order
    return v;
  };
  out.image = qvimage::Image::Create(si.width, si.height);
  if (alpha) out.alpha = qvimage::Image::Create(si.width, si.height);
  const Orienter shown(out.image, width, height, orientation);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (unsigned p = 0; p < planes; ++p) row[p] = band(p, y / th).data() + (y % th) * rowBytes;
    if (alpha) {
      const Orienter shownAlpha(out.alpha, width, height, orientation);
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* a = shownAlpha.At(x, y);
        a[0] = a[1] = a[2] = To8(sample(x, colourSamples), bits);
      }
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* dst = shown.At(x, y);
      if (photometric == PHOTOMETRIC_RGB) {
        dst[2] = To8(sample(x, 0), bits);
        dst[1] = To8(sample(x, 1), bits);
        dst[0] = To8(sample(x, 2), bits);
      } else if (photometric == PHOTOMETRIC_PALETTE) {
        const std::uint32_t i = sample(x, 0);
        // Palette entries are 16-bit and taken by their high byte, as libtiff's own
        // conversion and other readers do (c x 257 and c x 256 both give c back).
        dst[2] = static_cast<std::uint8_t>(red[i] >> 8);
        dst[1] = static_cast<std::uint8_t>(green[i] >> 8);
        dst[0] = static_cast<std::uint8_t>(blue[i] >> 8);
      } else {
        std::uint8_t v = To8(sample(x, 0), bits);
        if (photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<std::uint8_t>(255 - v);
        dst[0] = dst[1] = dst[2] = v;
      }
    }
    // A band whose rows are done is given back at once.
    if ((y + 1) % th == 0 || y + 1 == height)
      for (unsigned p = 0; p < planes; ++p) Band().swap(band(p, y / th));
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
    // The predictor works in the rows it is given: they are this buffer's own.
    EncoderRows samplesOf(image, alpha, extras.grey);
    for (std::uint32_t y = 0; y < rows; ++y)
      if (TIFFWriteScanline(tif, samplesOf.Row(y), y, 0) < 0)
        throw ToolError(kExitFailed, "TIFF encoding failed: " + errors);
    if (!TIFFWriteDirectory(tif)) throw ToolError(kExitFailed, "TIFF encoding failed: " + errors);
  }
  return bytes;
}

}  // namespace qvtool
