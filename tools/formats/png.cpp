// PNG through libpng. Read: every colour type and bit depth; palettes and grey are
// expanded to RGB, 16-bit samples are scaled to 8 bits with rounding (v × 255 /
// 65535), alpha and transparency become the alpha plane beside the image (the
// colour samples are kept as stored, no gamma is applied); the ICC profile (iCCP),
// EXIF (eXIf) and XMP (iTXt XML:com.adobe.xmp) are kept. Before libpng sees a byte,
// the chunk layout is walked: every declared length must fit in what remains of the
// file, so a header claiming gigabytes cannot make libpng allocate them. Written:
// 8-bit RGB, RGBA, grey or grey with alpha, not interlaced, at a chosen zlib level,
// with the metadata given.
//
// libpng reports errors by longjmp. Everything with a destructor lives in a state
// record owned by the caller of the setjmp frame, so the jump skips no destructor
// and no local changed after setjmp is read after it.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

struct PngReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
  std::string error;
  const ReadLimits* limits = nullptr;
  std::string name;
  DecodedImage result;
  std::vector<png_bytep> rowPointers;  // interlaced files only
  std::uint64_t imageBytes = 0;        // of all IDAT chunks
  std::string damage;
  std::vector<std::uint8_t> rows;      // rows with alpha, before they are split
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  if (state != nullptr && state->error.empty()) state->error = message;
  png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (state->bytes.size() - state->position < length) {
    state->error = "truncated PNG: the file ends inside a chunk";
    png_error(png, "truncated");
  }
  std::memcpy(data, state->bytes.data() + state->position, length);
  state->position += length;
}

const char* ColourTypeName(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: return "greyscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "greyscale with alpha";
    case PNG_COLOR_TYPE_PALETTE: return "palette";
    case PNG_COLOR_TYPE_RGB: return "RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "RGB with alpha";
    default: return "unknown";
  }
}

// Returns false with state.error set when libpng failed.
bool DecodeInto(png_structp png, png_infop info, PngReadState& state) {
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_read_fn(png, &state, &ReadFromMemory);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colourType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Throws (through no libpng frame that needs cleaning: the state owns everything).
  CheckDimensions(state.name, width, height, *state.limits);
  // Deflate gives at most about 1,030 bytes for one: image data too short for the
  // rows it must give is cut off or damaged, found before any row is allocated.
  const std::uint64_t rawRow =
      1 + (std::uint64_t{width} * png_get_channels(png, info) * static_cast<unsigned>(bitDepth) + 7) / 8;
  if (state.imageBytes * 1100 + 64 < rawRow * height)
    Damaged(state.name, "truncated PNG: " + std::to_string(state.imageBytes) +
                            " bytes of image data cannot hold the " + std::to_string(rawRow * height) +
                            " bytes of its rows", *state.limits, state.damage);

  SourceInfo& si = state.result.info;
  si.format = FileFormat::Png;
  si.width = static_cast<std::int32_t>(width);
  si.height = static_cast<std::int32_t>(height);
  si.topDown = true;
  si.sampleBits = static_cast<std::uint32_t>(bitDepth);
  si.channels = png_get_channels(png, info);
  si.bitsPerPixel = static_cast<std::uint32_t>(bitDepth * png_get_channels(png, info));
  si.header = "IHDR (13 bytes)";
  si.fileHeaderBytes = 8;
  si.infoHeaderBytes = 13;
  si.compression = ColourTypeName(colourType);
  si.interlaced = interlaced;
  si.hasAlpha =
      (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0)
      si.colourTable = static_cast<std::uint32_t>(entries);
  }

  // Beside the image: an alpha plane (3 bytes a pixel) and, for an interlaced file
  // with alpha, all its rows at once (4 bytes a pixel).
  const std::uint64_t area = std::uint64_t{width} * height;
  ReserveMemory(width, height, si.hasAlpha ? 3 * area + (interlaced ? 4 * area : 0) : 0, *state.limits);

  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  if (!si.hasAlpha) png_set_strip_alpha(png);
  png_set_bgr(png);  // the library's pixels are blue, green, red: rows go straight in
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 expected = si.hasAlpha ? 4 : 3;
  if (channels != expected || png_get_bit_depth(png, info) != 8 ||
      rowBytes != std::size_t{expected} * width) {
    state.error = "unexpected PNG layout after conversion";
    return false;
  }

  state.result.image = qvimage::Image::Create(si.width, si.height);
  qvimage::Image& img = state.result.image;
  // PNG rows run from the top of the picture; the image's from the bottom.
  if (!si.hasAlpha && passes > 1) {
    state.rowPointers.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) state.rowPointers[y] = img.Row(height - 1 - y).data();
    png_read_image(png, state.rowPointers.data());
  } else if (!si.hasAlpha) {
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(png, img.Row(height - 1 - y).data(), nullptr);
  } else {
    // Blue, green, red, alpha: split into the image and its alpha plane, row by row
    // (an interlaced file needs all its rows at once).
    state.result.alpha = qvimage::Image::Create(si.width, si.height);
    qvimage::Image& alpha = state.result.alpha;
    auto split = [&](png_uint_32 y, const std::uint8_t* bgra) {
      std::uint8_t* c = img.Row(height - 1 - y).data();
      std::uint8_t* a = alpha.Row(height - 1 - y).data();
      for (png_uint_32 x = 0; x < width; ++x, bgra += 4, c += 3, a += 3) {
        c[0] = bgra[0];
        c[1] = bgra[1];
        c[2] = bgra[2];
        a[0] = a[1] = a[2] = bgra[3];
      }
    };
    if (passes > 1) {
      state.rows.resize(rowBytes * height);
      state.rowPointers.resize(height);
      for (png_uint_32 y = 0; y < height; ++y) state.rowPointers[y] = state.rows.data() + rowBytes * y;
      png_read_image(png, state.rowPointers.data());
      for (png_uint_32 y = 0; y < height; ++y) split(y, state.rowPointers[y]);
    } else {
      state.rows.resize(rowBytes);
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, state.rows.data(), nullptr);
        split(y, state.rows.data());
      }
    }
  }
  // The chunks after the pixels may hold EXIF and text too.
  png_read_end(png, info);
  Metadata& meta = state.result.metadata;
  png_charp profileName = nullptr;
  int profileCompression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileBytes = 0;
  if (png_get_iCCP(png, info, &profileName, &profileCompression, &profile, &profileBytes) != 0)
    meta.icc.assign(profile, profile + profileBytes);
  png_bytep exif = nullptr;
  png_uint_32 exifBytes = 0;
  if (png_get_eXIf_1(png, info, &exifBytes, &exif) != 0) meta.exif.assign(exif, exif + exifBytes);
  png_textp text = nullptr;
  int texts = 0;
  png_get_text(png, info, &text, &texts);
  for (int i = 0; i < texts; ++i)
    if (std::strcmp(text[i].key, "XML:com.adobe.xmp") == 0 && text[i].text != nullptr) {
      const std::size_t n = text[i].compression >= PNG_ITXT_COMPRESSION_NONE ? text[i].itxt_length
                                                                             : text[i].text_length;
      meta.xmp.assign(text[i].text, text[i].text + n);
    }
  return true;
}

struct PngWriteState {
  std::vector<std::uint8_t> out;
  std::string error;
  EncoderRows* rows = nullptr;  // grey or alpha pictures, top row first
  std::string xmp;
};

void WriteToMemory(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out.insert(state->out.end(), data, data + length);
}
void FlushMemory(png_structp) {}
void OnPngWriteError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  if (state != nullptr && state->error.empty()) state->error = message;
  png_longjmp(png, 1);
}

bool EncodeInto(png_structp png, png_infop info, const qvimage::Image& image, int level,
                const WriteExtras& extras, PngWriteState& state) {
  if (setjmp(png_jmpbuf(png))) return false;
  // A profile libpng finds unfit for the image is left out with a warning, not an error.
  png_set_benign_errors(png, 1);
  png_set_compression_level(png, level);
  // Level 0 stores the rows unfiltered. Level 1, the default, looks for runs only
  // (zlib's Z_RLE) in rows filtered as libpng chooses: on photographs that is as
  // small as level 6 at a third of its time; on flat graphics the files are larger
  // (--png-compression 6 or 9 for those).
  if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  if (level == 1) png_set_compression_strategy(png, Z_RLE);
  const png_uint_32 width = static_cast<png_uint_32>(image.width());
  const png_uint_32 rows = image.rows();
  const bool topDown = image.height() < 0;
  const qvimage::Image* alpha = extras.alpha;
  const int type = extras.grey ? (alpha != nullptr ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                               : (alpha != nullptr ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  png_set_write_fn(png, &state, &WriteToMemory, &FlushMemory);
  png_set_IHDR(png, info, width, rows, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (const Metadata* meta = extras.metadata) {
    if (!meta->icc.empty())
      png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta->icc.data(),
                   static_cast<png_uint_32>(meta->icc.size()));
    if (!meta->exif.empty())
      png_set_eXIf_1(png, info, static_cast<png_uint_32>(meta->exif.size()),
                     const_cast<png_bytep>(meta->exif.data()));
    if (!meta->xmp.empty()) {
      state.xmp.assign(meta->xmp.begin(), meta->xmp.end());
      png_text text{};
      text.compression = PNG_ITXT_COMPRESSION_NONE;
      text.key = const_cast<png_charp>("XML:com.adobe.xmp");
      text.text = state.xmp.data();
      text.itxt_length = state.xmp.size();
      text.lang = const_cast<png_charp>("");
      text.lang_key = const_cast<png_charp>("");
      png_set_text(png, info, &text, 1);
    }
  }
  png_write_info(png, info);
  const std::size_t samples = (extras.grey ? 1u : 3u) + (alpha != nullptr ? 1u : 0u);
  if (samples == 3) {
    // RGB: the image's own rows, blue, green, red, which libpng puts in order.
    png_set_bgr(png);
    for (png_uint_32 y = 0; y < rows; ++y)  // PNG rows run from the top of the picture
      png_write_row(png, image.Row(topDown ? y : rows - 1 - y).data());
  } else {
    for (png_uint_32 y = 0; y < rows; ++y)
      png_write_row(png, state.rows->Row(y));
  }
  png_write_end(png, info);
  return true;
}

const char* ChunkName(std::span<const std::uint8_t> bytes, std::size_t at, char* buffer) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t c = bytes[at + i];
    buffer[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? static_cast<char>(c) : '?';
  }
  buffer[4] = '\0';
  return buffer;
}

// Walks the chunks from the signature to IEND: each length must be at most 2^31 - 1
// (as PNG requires) and fit, with its type and CRC, in the bytes that remain.
// Returns the bytes of all IDAT chunks.
std::uint64_t CheckChunks(std::span<const std::uint8_t> bytes, const std::string& name) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0)
    throw InputError(name, "truncated or damaged PNG signature");
  std::size_t at = 8;
  char type[5];
  std::uint64_t idat = 0;
  while (true) {
    const std::size_t left = bytes.size() - at;
    if (left == 0) throw InputError(name, "truncated PNG: the IEND chunk is missing");
    if (left < 8) throw InputError(name, "truncated PNG: the file ends inside a chunk header");
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                 (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    ChunkName(bytes, at + 4, type);
    if (length > 0x7FFFFFFFu)
      throw InputError(name, std::string("malformed PNG: the ") + type + " chunk declares " +
                                 std::to_string(length) + " bytes, more than PNG allows");
    if (std::uint64_t{length} + 12 > left)
      throw InputError(name, std::string("truncated PNG: the ") + type + " chunk declares " +
                                 std::to_string(length) + " bytes, the file has " +
                                 std::to_string(left < 12 ? 0 : left - 12) + " left");
    at += std::size_t{length} + 12;
    if (std::memcmp(type, "IDAT", 4) == 0) idat += length;
    if (std::memcmp(type, "IEND", 4) == 0) return idat;
  }
}

}  // namespace

std::string DescribePng(const SourceInfo& info) {
  std::string out;
  out += "format:       PNG, " + std::to_string(info.fileHeaderBytes) + "-byte signature + " +
         info.header + "\n";
  out += "colour type:  " + info.compression + ", " + std::to_string(info.sampleBits) +
         (info.sampleBits == 1 ? " bit" : " bits") + " per sample\n";
  out += "colour table: " + std::to_string(info.colourTable) + " entries\n";
  out += std::string("interlace:    ") + (info.interlaced ? "Adam7" : "none") + "\n";
  out += "orientation:  top-down (as every PNG)\n";
  return out;
}

DecodedImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  PngReadState state;
  state.imageBytes = CheckChunks(bytes, name);
  state.bytes = bytes;
  state.limits = &limits;
  state.name = name;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, &OnPngError, &OnPngWarning);
  if (png == nullptr) throw InputError(name, "cannot start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw InputError(name, "cannot start the PNG decoder");
  }
  bool ok = false;
  try {
    ok = DecodeInto(png, info, state);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    std::string why = state.error.empty() ? "malformed PNG" : state.error;
    if (why.rfind("truncated", 0) != 0 && why.rfind("image of", 0) != 0)
      why = "malformed PNG: " + why;
    throw InputError(name, why);
  }
  state.result.damage = state.damage;
  return std::move(state.result);
}

std::vector<std::uint8_t> WritePng(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras) {
  PngWriteState state;
  // The first band is converted before the encoder starts: a refusal throws here.
  std::optional<EncoderRows> rows;
  if (extras.grey || extras.alpha != nullptr) state.rows = &rows.emplace(image, extras.alpha, extras.grey);
  state.out.reserve(static_cast<std::size_t>(image.width()) * image.rows() + 1024);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, &OnPngWriteError, &OnPngWarning);
  if (png == nullptr) throw ToolError(kExitFailed, "cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw ToolError(kExitFailed, "cannot start the PNG encoder");
  }
  bool ok = false;
  try {
    ok = EncodeInto(png, info, image, options.pngCompression, extras, state);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) throw ToolError(kExitFailed, "PNG encoding failed: " + state.error);
  return std::move(state.out);
}

}  // namespace qvtool
