// Small valid files of every format and sample layout the readers take, built with
// the formats' own libraries: the seeds of the truncation sweep and of the readers'
// fuzz corpus (tests write them out when QVTOOL_SEED_DIR names a directory).
#pragma once

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bmp_fixtures.h"
#include "formats/format.h"
#include "tool_support.h"

#ifdef QVTOOL_HAVE_TIFF
#include <tiffio.h>
#endif
#ifdef QVTOOL_HAVE_JPEG
#include <cstdio>
#include <jpeglib.h>
#endif

namespace tooltest {

struct SampleFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// A sample value of a picture with no symmetry, for any channel and bit depth.
inline std::uint32_t SampleValue(std::uint32_t x, std::uint32_t y, unsigned c, unsigned bits) {
  const std::uint32_t v = (x * 37u + y * 101u + c * 59u + x * y * 7u) & 0xFFFFu;
  return bits >= 16 ? v : v >> (16 - bits);
}

// ---------------------------------------------------------------------------
// PNG through libpng: any colour type, depth and interlace.

inline void PngToVector(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void PngFlush(png_structp) {}

inline std::vector<std::uint8_t> MakePng(std::uint32_t w, std::uint32_t h, int colourType, int bits,
                                         bool interlaced) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, &PngToVector, &PngFlush);
  png_set_IHDR(png, info, w, h, bits, colourType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(std::size_t{1} << bits);
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    for (std::size_t i = 0; i < palette.size(); ++i)
      palette[i] = {static_cast<png_byte>(i * 40), static_cast<png_byte>(255 - i * 17),
                    static_cast<png_byte>(i * 91)};
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_write_info(png, info);
  const unsigned channels = colourType == PNG_COLOR_TYPE_RGB ? 3
                            : colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                            : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  const std::size_t rowBytes = (std::size_t{w} * channels * static_cast<unsigned>(bits) + 7) / 8;
  std::vector<std::vector<std::uint8_t>> rows(h, std::vector<std::uint8_t>(rowBytes, 0));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        const std::uint32_t v = SampleValue(x, y, c, static_cast<unsigned>(bits));
        const std::size_t sample = std::size_t{x} * channels + c;
        if (bits == 16) {
          rows[y][2 * sample] = static_cast<std::uint8_t>(v >> 8);
          rows[y][2 * sample + 1] = static_cast<std::uint8_t>(v);
        } else if (bits == 8) {
          rows[y][sample] = static_cast<std::uint8_t>(v);
        } else {
          const std::size_t bit = sample * static_cast<unsigned>(bits);
          rows[y][bit / 8] |= static_cast<std::uint8_t>(v << (8 - static_cast<std::size_t>(bits) - bit % 8));
        }
      }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---------------------------------------------------------------------------
// JPEG through libjpeg: baseline or progressive, grey, YCbCr (4:4:4 or 4:2:0) or
// Adobe CMYK, with APP1 segments given as they are stored.

#ifdef QVTOOL_HAVE_JPEG
struct JpegRecipe {
  std::uint32_t w = 24, h = 16;
  int components = 3;  // 1, 3 or 4 (CMYK)
  bool progressive = false;
  bool subsampled = false;
  std::vector<std::vector<std::uint8_t>> app1;  // each segment's bytes after its length
  int acBand = 0;  // progressive: 0 for libjpeg's usual scans, else AC bands this wide
};

inline std::vector<std::uint8_t> MakeJpeg(const JpegRecipe& recipe) {
  jpeg_compress_struct c{};
  jpeg_error_mgr error{};
  c.err = jpeg_std_error(&error);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = recipe.w;
  c.image_height = recipe.h;
  c.input_components = recipe.components;
  c.in_color_space = recipe.components == 1 ? JCS_GRAYSCALE : recipe.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (recipe.components == 3 && !recipe.subsampled)
    for (int k = 0; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  std::vector<jpeg_scan_info> scans;
  if (recipe.progressive && recipe.acBand == 0) jpeg_simple_progression(&c);
  if (recipe.progressive && recipe.acBand > 0) {
    // One scan of every DC coefficient, then each component's AC coefficients in
    // bands of acBand: many scans, each a pass over the picture.
    jpeg_scan_info dc{};
    dc.comps_in_scan = recipe.components;
    for (int k = 0; k < recipe.components; ++k) dc.component_index[k] = k;
    scans.push_back(dc);
    for (int k = 0; k < recipe.components; ++k)
      for (int first = 1; first < 64; first += recipe.acBand) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = k;
        ac.Ss = first;
        ac.Se = std::min(63, first + recipe.acBand - 1);
        scans.push_back(ac);
      }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  for (const auto& segment : recipe.app1)
    jpeg_write_marker(&c, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
  std::vector<std::uint8_t> row(std::size_t{recipe.w} * static_cast<unsigned>(recipe.components));
  while (c.next_scanline < c.image_height) {
    for (std::uint32_t x = 0; x < recipe.w; ++x)
      for (int k = 0; k < recipe.components; ++k)
        row[std::size_t{x} * static_cast<unsigned>(recipe.components) + static_cast<unsigned>(k)] =
            static_cast<std::uint8_t>(SampleValue(x, c.next_scanline, static_cast<unsigned>(k), 8));
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// An EXIF APP1 payload holding one orientation tag (big-endian TIFF header).
inline std::vector<std::uint8_t> ExifOrientationSegment(int orientation) {
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation), 0, 0,
          0, 0, 0, 0};
}
#endif

// ---------------------------------------------------------------------------
// TIFF through libtiff, written to memory.

#ifdef QVTOOL_HAVE_TIFF
struct TiffMemory {
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = 0;
};
inline tmsize_t TiffMemRead(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (m->at >= m->bytes.size()) return 0;
  const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->bytes.size() - m->at);
  std::memcpy(data, m->bytes.data() + m->at, static_cast<std::size_t>(k));
  m->at += k;
  return static_cast<tmsize_t>(k);
}
inline tmsize_t TiffMemWrite(thandle_t h, void* data, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  const std::uint64_t end = m->at + static_cast<std::uint64_t>(n);
  if (m->bytes.size() < end) m->bytes.resize(static_cast<std::size_t>(end));
  std::memcpy(m->bytes.data() + m->at, data, static_cast<std::size_t>(n));
  m->at = end;
  return n;
}
inline toff_t TiffMemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  m->at = (whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0) + off;
  return m->at;
}
inline int TiffMemClose(thandle_t) { return 0; }
inline toff_t TiffMemSize(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
inline int TiffMemMap(thandle_t, void**, toff_t*) { return 0; }
inline void TiffMemUnmap(thandle_t, void*, toff_t) {}

// What MakeTiff writes: the size, the samples, their layout and compression.
struct TiffRecipe {
  std::uint32_t w = 20, h = 13;
  std::uint16_t spp = 3, bits = 8;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile = 0;          // 0: strips
  std::uint32_t rowsPerStrip = 4;
  std::uint16_t orientation = 1;
  std::uint16_t extra = 0;         // extra (alpha) samples among spp
};

inline std::vector<std::uint8_t> MakeTiff(const TiffRecipe& s) {
  TiffMemory memory;
  TIFF* tif = TIFFClientOpen("memory", "w", &memory, TiffMemRead, TiffMemWrite, TiffMemSeek,
                             TiffMemClose, TiffMemSize, TiffMemMap, TiffMemUnmap);
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  // YCbCr in JPEG: libjpeg takes the rows as RGB and converts them.
  if (s.photometric == PHOTOMETRIC_YCBCR && s.compression == COMPRESSION_JPEG)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  if (s.extra != 0) {
    std::vector<std::uint16_t> types(s.extra, EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, s.extra, types.data());
  }
  std::vector<std::uint16_t> map[3];
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    for (int c = 0; c < 3; ++c) {
      map[c].resize(std::size_t{1} << s.bits);
      for (std::size_t i = 0; i < map[c].size(); ++i)
        map[c][i] = static_cast<std::uint16_t>(((i * (37u + 50u * static_cast<unsigned>(c))) & 255) * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  const unsigned planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
  const unsigned perPixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
  // One plane's samples of rows [y0, y0 + rows) and columns [x0, x0 + cols), packed.
  auto fill = [&](std::vector<std::uint8_t>& buffer, std::uint32_t x0, std::uint32_t y0,
                  std::uint32_t cols, std::uint32_t rows, unsigned plane) {
    const std::size_t rowBytes = (std::size_t{cols} * perPixel * s.bits + 7) / 8;
    buffer.assign(rowBytes * rows, 0);
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t x = 0; x < cols; ++x)
        for (unsigned k = 0; k < perPixel; ++k) {
          const std::uint32_t px = x0 + x, py = y0 + r;
          const unsigned channel = planes > 1 ? plane : k;
          const std::uint32_t v = px < s.w && py < s.h ? SampleValue(px, py, channel, s.bits) : 0;
          const std::size_t sample = std::size_t{x} * perPixel + k;
          std::uint8_t* row = buffer.data() + rowBytes * r;
          if (s.bits == 16) {
            const auto v16 = static_cast<std::uint16_t>(v);
            std::memcpy(row + 2 * sample, &v16, 2);
          } else if (s.bits == 8) {
            row[sample] = static_cast<std::uint8_t>(v);
          } else {
            const std::size_t bit = sample * s.bits;
            row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - s.bits - bit % 8));
          }
        }
  };
  std::vector<std::uint8_t> buffer;
  if (s.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < s.h; y += s.tile)
        for (std::uint32_t x = 0; x < s.w; x += s.tile) {
          fill(buffer, x, y, s.tile, s.tile, p);
          TIFFWriteTile(tif, buffer.data(), x, y, 0, static_cast<std::uint16_t>(p));
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    for (unsigned p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < s.h; ++y) {
        fill(buffer, 0, y, s.w, 1, p);
        TIFFWriteScanline(tif, buffer.data(), y, static_cast<std::uint16_t>(p));
      }
  }
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  return memory.bytes;
}
#endif

// A classic little-endian TIFF built entry by entry, for files libtiff would not
// write: each entry is a tag, its type (3 SHORT, 4 LONG) and its values; a value of
// kPayload stands for the offset of `payload`, placed after the directory.
constexpr std::uint32_t kPayload = 0xFFFFFFFFu;
struct RawEntry {
  std::uint16_t tag, type;
  std::vector<std::uint32_t> values;
};
inline std::vector<std::uint8_t> MakeRawTiff(std::vector<RawEntry> entries,
                                             const std::vector<std::uint8_t>& payload) {
  std::sort(entries.begin(), entries.end(), [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
  const std::size_t ifd = 8, ifdBytes = 2 + 12 * entries.size() + 4;
  std::size_t external = 0;
  for (const RawEntry& e : entries) {
    const std::size_t bytes = e.values.size() * (e.type == 3 ? 2 : 4);
    if (bytes > 4) external += (bytes + 1) & ~std::size_t{1};
  }
  const std::size_t payloadAt = ifd + ifdBytes + external;
  std::vector<std::uint8_t> b(payloadAt + payload.size(), 0);
  b.at(0) = b.at(1) = 'I';
  b.at(2) = 42;
  PutLe(b, 4, ifd, 4);
  PutLe(b, ifd, static_cast<std::uint32_t>(entries.size()), 2);
  std::size_t next = ifd + ifdBytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    const std::size_t at = ifd + 2 + 12 * i;
    const unsigned size = e.type == 3 ? 2 : 4;
    PutLe(b, at, e.tag, 2);
    PutLe(b, at + 2, e.type, 2);
    PutLe(b, at + 4, static_cast<std::uint32_t>(e.values.size()), 4);
    std::size_t to = at + 8;
    if (e.values.size() * size > 4) {
      PutLe(b, at + 8, static_cast<std::uint32_t>(next), 4);
      to = next;
      next += (e.values.size() * size + 1) & ~std::size_t{1};
    }
    for (std::size_t k = 0; k < e.values.size(); ++k)
      PutLe(b, to + k * size, e.values[k] == kPayload ? static_cast<std::uint32_t>(payloadAt) : e.values[k],
            static_cast<int>(size));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(payloadAt));
  return b;
}

// ---------------------------------------------------------------------------
// GIF89a, written here: a screen with one frame (the whole screen unless given) of
// indices SampleValue(x, y, 0, 8) over a 256-colour global table, optionally
// interlaced and with a transparent index. Its LZW data holds 9-bit codes alone, a
// clear code before every 250 pixels, so it needs no string table.

struct GifRecipe {
  std::uint16_t w = 19, h = 11;
  bool interlaced = false;
  int transparent = -1;
  std::uint16_t left = 0, top = 0, frameW = 0, frameH = 0;  // 0: the screen's size
};

inline std::vector<std::uint8_t> MakeGif(const GifRecipe& r) {
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  auto put16 = [&](unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(r.w);
  put16(r.h);
  out.insert(out.end(), {0xF7, 0, 0});  // a global table of 256 entries
  for (unsigned i = 0; i < 256; ++i)
    out.insert(out.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                           static_cast<std::uint8_t>(i * 7)});
  if (r.transparent >= 0)
    out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<std::uint8_t>(r.transparent), 0});
  const unsigned fw = r.frameW != 0 ? r.frameW : r.w, fh = r.frameH != 0 ? r.frameH : r.h;
  out.push_back(0x2C);
  put16(r.left);
  put16(r.top);
  put16(fw);
  put16(fh);
  out.push_back(r.interlaced ? 0x40 : 0);
  out.push_back(8);  // the minimum code size
  std::vector<std::uint8_t> data;
  std::uint32_t pending = 0;
  unsigned bits = 0;
  auto code = [&](std::uint32_t c) {
    pending |= c << bits;
    for (bits += 9; bits >= 8; bits -= 8, pending >>= 8) data.push_back(static_cast<std::uint8_t>(pending));
  };
  std::vector<unsigned> rows;
  if (r.interlaced) {
    for (const auto& [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
      for (unsigned y = start; y < fh; y += step) rows.push_back(y);
  } else {
    for (unsigned y = 0; y < fh; ++y) rows.push_back(y);
  }
  unsigned run = 0;
  code(256);
  for (const unsigned y : rows)
    for (unsigned x = 0; x < fw; ++x) {
      if (run++ == 250) {
        code(256);
        run = 1;
      }
      code(SampleValue(x, y, 0, 8) & 0xFFu);
    }
  code(257);
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(pending));
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0);     // the end of the frame's data
  out.push_back(0x3B);  // the trailer
  return out;
}

// ---------------------------------------------------------------------------
// Netpbm, written here: raw (binary) kinds of any maximum value and the plain bitmap.

inline std::vector<std::uint8_t> MakePnm(char kind, std::uint32_t w, std::uint32_t h, std::uint32_t maxValue = 255) {
  std::string header = std::string("P") + kind + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  if (kind != '1' && kind != '4') header += std::to_string(maxValue) + "\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  const unsigned channels = kind == '6' ? 3 : 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t packed = 0;
    for (std::uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        const std::uint32_t v = SampleValue(x, y, c, 16) % (maxValue + 1);
        if (kind == '1') {
          out.push_back(static_cast<std::uint8_t>('0' + (v & 1)));
          out.push_back(x + 1 == w ? '\n' : ' ');
        } else if (kind == '4') {
          packed = static_cast<std::uint8_t>(packed | ((v & 1) << (7 - x % 8)));
          if (x % 8 == 7 || x + 1 == w) {
            out.push_back(packed);
            packed = 0;
          }
        } else if (maxValue > 255) {
          out.push_back(static_cast<std::uint8_t>(v >> 8));
          out.push_back(static_cast<std::uint8_t>(v));
        } else {
          out.push_back(static_cast<std::uint8_t>(v));
        }
      }
  }
  return out;
}

// ---------------------------------------------------------------------------

inline std::vector<SampleFile> SampleFiles() {
  std::vector<SampleFile> files;
  const qvimage::Image picture = AsymmetricPicture(21, 14);
  files.push_back({"bmp24", qvtool::EncodeBmp(picture)});
  files.push_back({"bmp_rle8", MakeBmpFile(40, 4, 3, 8, 1, FourColourTable(4), Rle8Stream(), {}, 4)});
  files.push_back({"bmp_rle4", MakeBmpFile(40, 4, 2, 4, 2, FourColourTable(16), Rle4Stream())});
  files.push_back({"bmp_os2", MakeBmpFile(12, 2, 2, 8, 0, {0, 0, 255, 255, 0, 0}, {0, 1, 0, 0, 1, 1, 0, 0})});
  std::vector<std::uint8_t> bits32(4 * 5 * 3);
  for (std::size_t i = 0; i < bits32.size(); ++i) bits32[i] = static_cast<std::uint8_t>(i * 13);
  files.push_back({"bmp32_bitfields", MakeBmpFile(40, 5, 3, 32, 3, {}, bits32, {0x00FF0000, 0x0000FF00, 0x000000FF})});

  const struct {
    const char* name;
    int type, bits;
    bool interlaced;
  } pngs[] = {
      {"png_grey1", PNG_COLOR_TYPE_GRAY, 1, false},     {"png_grey8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"png_grey16", PNG_COLOR_TYPE_GRAY, 16, false},   {"png_palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"png_rgb8", PNG_COLOR_TYPE_RGB, 8, false},       {"png_rgb16", PNG_COLOR_TYPE_RGB, 16, false},
      {"png_rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, {"png_greyalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"png_rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true},
  };
  for (const auto& p : pngs) files.push_back({p.name, MakePng(19, 11, p.type, p.bits, p.interlaced)});

#ifdef QVTOOL_HAVE_JPEG
  const struct {
    const char* name;
    JpegRecipe recipe;
  } jpegs[] = {
      {"jpeg_444", {}},
      {"jpeg_420", {40, 24, 3, false, true, {}}},
      {"jpeg_progressive", {40, 24, 3, true, true, {}}},
      {"jpeg_grey", {24, 16, 1, false, false, {}}},
      {"jpeg_cmyk", {24, 16, 4, false, false, {}}},
      {"jpeg_exif6", {24, 16, 3, false, false, {ExifOrientationSegment(6)}}},
  };
  for (const auto& j : jpegs) files.push_back({j.name, MakeJpeg(j.recipe)});
#endif

#ifdef QVTOOL_HAVE_TIFF
  const struct {
    const char* name;
    TiffRecipe recipe;
  } tiffs[] = {
      {"tiff_rgb8", {}},
      {"tiff_rgb8_lzw", {20, 13, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_LZW}},
      {"tiff_rgb8_deflate", {20, 13, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE}},
      {"tiff_rgb8_packbits", {20, 13, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS}},
      {"tiff_rgb16_planar", {20, 13, 3, 16, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_LZW}},
      {"tiff_rgb8_tiles", {40, 20, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 16}},
      {"tiff_rgba16_tiles_planar", {40, 20, 4, 16, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, 16, 4, 1, 1}},
      {"tiff_grey8", {20, 13, 1, 8, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_LZW}},
      {"tiff_grey16_white", {20, 13, 1, 16, PHOTOMETRIC_MINISWHITE}},
      {"tiff_palette8", {20, 13, 1, 8, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_LZW}},
      {"tiff_palette4", {20, 13, 1, 4, PHOTOMETRIC_PALETTE}},
      {"tiff_bilevel", {20, 13, 1, 1, PHOTOMETRIC_MINISBLACK}},
      {"tiff_cmyk8", {20, 13, 4, 8, PHOTOMETRIC_SEPARATED}},
      {"tiff_orientation6", {20, 13, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 4, 6}},
      {"tiff_jpeg", {32, 16, 3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, 0, 8}},
      {"tiff_cmyk8_tiles", {23, 20, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 16}},
      {"tiff_ycbcr_jpeg", {32, 32, 3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, 0, 16}},
      {"tiff_ycbcr_jpeg_tiles", {40, 32, 3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, 16}},
  };
  for (const auto& t : tiffs) files.push_back({t.name, MakeTiff(t.recipe)});
#endif

#ifdef QVTOOL_HAVE_WEBP
  files.push_back({"webp_lossy", qvtool::EncodeImage(picture, qvtool::FileFormat::Webp, {90, 1, false})});
  files.push_back({"webp_lossless", qvtool::EncodeImage(picture, qvtool::FileFormat::Webp, {90, 1, true})});
  {
    const qvimage::Image alpha = AsymmetricPicture(21, 14, 7);
    qvtool::WriteExtras extras;
    extras.alpha = &alpha;
    files.push_back({"webp_lossy_alpha", qvtool::EncodeImage(picture, qvtool::FileFormat::Webp, {90, 1, false}, extras)});
    files.push_back({"webp_lossless_alpha", qvtool::EncodeImage(picture, qvtool::FileFormat::Webp, {90, 1, true}, extras)});
  }
#endif

#ifdef QVTOOL_HAVE_GIF
  files.push_back({"gif", MakeGif({})});
  files.push_back({"gif_interlaced_transparent", MakeGif({19, 11, true, 40})});
  files.push_back({"gif_frame_inside_the_screen", MakeGif({19, 11, false, -1, 3, 2, 9, 6})});
#endif
  files.push_back({"ppm_raw", MakePnm('6', 19, 11)});
  files.push_back({"ppm_raw16", MakePnm('6', 7, 5, 65535)});
  files.push_back({"pgm_raw", MakePnm('5', 19, 11, 200)});
  files.push_back({"pbm_raw", MakePnm('4', 19, 11)});
  files.push_back({"pbm_plain", MakePnm('1', 9, 5)});
  {
    const qvimage::Image alpha = AsymmetricPicture(21, 14, 9);
    qvtool::WriteExtras extras;
    extras.alpha = &alpha;
    files.push_back({"pam_rgb", qvtool::EncodeImage(picture, qvtool::FileFormat::Pam)});
    files.push_back({"pam_rgb_alpha", qvtool::EncodeImage(picture, qvtool::FileFormat::Pam, {}, extras)});
  }
  return files;
}

}  // namespace tooltest
