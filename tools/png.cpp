// PNG through libpng. Read: every colour type and bit depth; palettes and grey are
// expanded to RGB, 16-bit samples are scaled to 8 bits with rounding, alpha and
// transparency are dropped (the colour samples are kept as stored, no gamma is
// applied). Written: 8-bit RGB, not interlaced.
//
// libpng reports errors by longjmp. Everything with a destructor lives in a state
// record owned by the caller of the setjmp frame, so the jump skips no destructor
// and no local changed after setjmp is read after it.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "errors.h"
#include "image_io.h"

namespace qvtool {
namespace {

struct PngReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
  std::string error;
  const ReadLimits* limits = nullptr;
  DecodedImage result;
  std::vector<std::uint8_t> rows;  // whole image, interlaced files only
  std::vector<std::uint8_t> row;   // one row otherwise
  std::vector<png_bytep> rowPointers;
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

// Copies one decoded row (RGB or RGBA, 8 bits) into memory row `memRow` as BGR.
void StoreRow(qvimage::Image& img, std::uint32_t memRow, const std::uint8_t* src,
              std::uint32_t width, std::uint32_t channels) {
  std::uint8_t* dst = img.Row(memRow).data();
  for (std::uint32_t x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[channels * x + 2];
    dst[3 * x + 1] = src[channels * x + 1];
    dst[3 * x + 2] = src[channels * x + 0];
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
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const auto maxSide = static_cast<png_uint_32>(state.limits->maxSide);
  if (width > maxSide || height > maxSide) {
    state.error = "image of " + std::to_string(width) + "x" + std::to_string(height) +
                  " exceeds the limit of " + std::to_string(maxSide) + " pixels per side";
    return false;
  }
  if (pixels > state.limits->maxPixels) {
    state.error = "image of " + std::to_string(pixels) + " pixels exceeds the limit of " +
                  std::to_string(state.limits->maxPixels);
    return false;
  }

  SourceInfo& si = state.result.info;
  si.format = FileFormat::Png;
  si.width = static_cast<std::int32_t>(width);
  si.height = static_cast<std::int32_t>(height);
  si.topDown = true;
  si.sampleBits = static_cast<std::uint32_t>(bitDepth);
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

  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  if ((channels != 3 && channels != 4) || png_get_bit_depth(png, info) != 8 ||
      rowBytes < std::size_t{channels} * width) {
    state.error = "unexpected PNG layout after conversion";
    return false;
  }

  state.result.image = qvimage::Image::Create(si.width, si.height);
  if (passes > 1) {
    state.rows.assign(rowBytes * height, 0);
    state.rowPointers.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
      state.rowPointers[y] = state.rows.data() + y * rowBytes;
    png_read_image(png, state.rowPointers.data());
    for (png_uint_32 y = 0; y < height; ++y)
      StoreRow(state.result.image, height - 1 - y, state.rowPointers[y], width, channels);
  } else {
    state.row.assign(rowBytes, 0);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, state.row.data(), nullptr);
      StoreRow(state.result.image, height - 1 - y, state.row.data(), width, channels);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

struct PngWriteState {
  std::vector<std::uint8_t> out;
  std::string error;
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

bool EncodeInto(png_structp png, png_infop info, const qvimage::Image& image,
                PngWriteState& state) {
  if (setjmp(png_jmpbuf(png))) return false;
  const png_uint_32 width = static_cast<png_uint_32>(image.width());
  const png_uint_32 rows = image.rows();
  const bool topDown = image.height() < 0;
  png_set_write_fn(png, &state, &WriteToMemory, &FlushMemory);
  png_set_IHDR(png, info, width, rows, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);  // the image's pixels are blue, green, red
  for (png_uint_32 y = 0; y < rows; ++y) {
    // PNG rows run from the top of the picture.
    const std::uint32_t memRow = topDown ? y : rows - 1 - y;
    png_write_row(png, image.Row(memRow).data());
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

DecodedImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  PngReadState state;
  state.bytes = bytes;
  state.limits = &limits;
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
  return std::move(state.result);
}

std::vector<std::uint8_t> EncodePng(const qvimage::Image& image) {
  if (image.bitCount() != 24) throw ToolError(kExitFailed, "only 24-bit images can be written");
  PngWriteState state;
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
    ok = EncodeInto(png, info, image, state);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) throw ToolError(kExitFailed, "PNG encoding failed: " + state.error);
  return std::move(state.out);
}

}  // namespace qvtool
