// GIF, read only: the first frame, on the logical screen. Pixels of the screen
// outside that frame take the frame's transparent index where it has one, else
// index 0; indices become the colours of the frame's own colour table, else the
// global one, else grey levels. The transparent index becomes alpha 0 in the alpha
// plane, its colour kept as for every other file. Later frames are not decoded.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<Source*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

[[noreturn]] void Fail(const std::string& name, const char* what, int error) {
  const char* reason = GifErrorString(error);
  const bool truncated = error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON;
  throw InputError(name, std::string(truncated ? "truncated GIF: " : "damaged GIF: ") + what +
                             (reason != nullptr ? std::string(" (") + reason + ")" : ""));
}

}  // namespace

DecodedImage DecodeGif(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  Source source{bytes, 0};
  int error = 0;
  GifHandle gif(DGifOpen(&source, ReadFromMemory, &error));
  if (!gif) Fail(name, "the screen descriptor cannot be read", error);
  const auto width = static_cast<std::uint32_t>(gif->SWidth);
  const auto height = static_cast<std::uint32_t>(gif->SHeight);

  // Records up to the first image: its graphic control block says which index is
  // transparent.
  int transparent = -1;
  bool found = false;
  while (!found) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) Fail(name, "a block cannot be read", gif->Error);
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) Fail(name, "the image descriptor cannot be read", gif->Error);
        found = true;
        break;
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) Fail(name, "an extension cannot be read", gif->Error);
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
          transparent = (block[1] & 1) != 0 ? block[4] : -1;
        while (block != nullptr)
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) Fail(name, "an extension cannot be read", gif->Error);
        break;
      }
      case TERMINATE_RECORD_TYPE:
        throw InputError(name, "GIF holds no image");
      default:
        throw InputError(name, "damaged GIF: unknown block");
    }
  }
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) throw InputError(name, "GIF frame has no pixels");
  // The frame is decoded whole even where it reaches past the screen; it may be no
  // larger than an image the limits allow.
  if (std::uint64_t{static_cast<std::uint32_t>(frame.Width)} * static_cast<std::uint32_t>(frame.Height) >
      limits.maxPixels)
    throw InputError(name, "GIF frame of " + std::to_string(frame.Width) + "x" + std::to_string(frame.Height) +
                               " exceeds the limit of " + std::to_string(limits.maxPixels) + " pixels");
  CheckDimensions(name, width, height, limits);
  // Beside the image: the screen's indices (a byte a pixel) and, with transparency,
  // an alpha plane (3 bytes a pixel).
  ReserveMemory(width, height, std::uint64_t{width} * height * (transparent >= 0 ? 4 : 1), limits);

  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  std::uint8_t palette[256][3];
  for (int i = 0; i < 256; ++i) {
    if (map != nullptr && i < map->ColorCount) {
      palette[i][0] = map->Colors[i].Red;
      palette[i][1] = map->Colors[i].Green;
      palette[i][2] = map->Colors[i].Blue;
    } else if (map != nullptr) {
      palette[i][0] = palette[i][1] = palette[i][2] = 0;
    } else {
      palette[i][0] = palette[i][1] = palette[i][2] = static_cast<std::uint8_t>(i);
    }
  }

  DecodedImage out;
  SourceInfo& info = out.info;
  info.format = FileFormat::Gif;
  info.width = static_cast<std::int32_t>(width);
  info.height = static_cast<std::int32_t>(height);
  info.topDown = true;
  info.header = std::string(reinterpret_cast<const char*>(bytes.data()), 6);
  info.colourTable = map != nullptr ? static_cast<std::uint32_t>(map->ColorCount) : 0;
  info.interlaced = frame.Interlace;
  info.hasAlpha = transparent >= 0;
  info.sampleBits = 8;
  info.channels = 1;
  info.bitsPerPixel = 8;

  // Screen indices, top row first. Each row the frame covers is written whole as its
  // line arrives (the fill beside the frame's part); the rows it does not cover are
  // filled once the frame is in. The screen is not cleared first, so a file whose
  // data ends early is refused before it costs more than the rows it gave.
  const auto fill = static_cast<std::uint8_t>(transparent >= 0 ? transparent : 0);
  std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> indices(std::size_t{width} * height);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  const long left = std::clamp<long>(frame.Left, 0, width);
  const long right = std::clamp<long>(long{frame.Left} + frame.Width, 0, width);
  auto store = [&](int row) {
    const long y = long{frame.Top} + row;
    if (y < 0 || y >= static_cast<long>(height)) return;
    std::uint8_t* to = indices.data() + static_cast<std::size_t>(y) * width;
    std::memset(to, fill, static_cast<std::size_t>(left));
    if (right > left)
      std::memcpy(to + left, line.data() + (left - frame.Left), static_cast<std::size_t>(right - left));
    std::memset(to + std::max(left, right), fill, static_cast<std::size_t>(width - std::max(left, right)));
  };
  if (frame.Interlace) {
    constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) Fail(name, "pixels are missing", gif->Error);
        store(row);
      }
  } else {
    for (int row = 0; row < frame.Height; ++row) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) Fail(name, "pixels are missing", gif->Error);
      store(row);
    }
  }
  const long top = std::clamp<long>(frame.Top, 0, height);
  const long bottom = std::clamp<long>(long{frame.Top} + frame.Height, 0, height);
  std::memset(indices.data(), fill, static_cast<std::size_t>(top) * width);
  std::memset(indices.data() + static_cast<std::size_t>(std::max(top, bottom)) * width, fill,
              static_cast<std::size_t>(height - std::max(top, bottom)) * width);

  out.image = qvimage::Image::Create(info.width, info.height);
  if (transparent >= 0) {
    out.alpha = qvimage::Image::Create(info.width, info.height);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* a = out.alpha.Row(height - 1 - y).data();
      const std::uint8_t* src = indices.data() + std::size_t{y} * width;
      for (std::uint32_t x = 0; x < width; ++x, a += 3)
        a[0] = a[1] = a[2] = src[x] == transparent ? 0 : 255;
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out.image.Row(height - 1 - y).data();
    const std::uint8_t* src = indices.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x, dst += 3) {
      const std::uint8_t* c = palette[src[x]];
      dst[0] = c[2];
      dst[1] = c[1];
      dst[2] = c[0];
    }
  }
  return out;
}

std::string DescribeGif(const SourceInfo& info) {
  std::string out;
  out += "format:       GIF, " + info.header + " (first frame)\n";
  out += "colour table: " + std::to_string(info.colourTable) + " entries\n";
  out += std::string("interlace:    ") + (info.interlaced ? "yes" : "none") + "\n";
  out += "orientation:  top-down (as every GIF)\n";
  return out;
}

}  // namespace qvtool
