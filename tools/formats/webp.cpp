// WebP through libwebp. Read: lossy and lossless still images (an animation is
// refused); alpha becomes the alpha plane beside the image; the ICCP, EXIF and XMP
// chunks are kept. Before anything is allocated, the RIFF size and every chunk up to
// the picture's own must lie inside the file, and a lossy frame's first partition
// must be large enough for its macroblocks. libwebp decodes into one buffer of the
// whole picture (its incremental decoder too, once the headers are in); that buffer
// is not cleared first, so only the rows decoded take memory. Written: lossy at
// --quality, or lossless with --lossless, with alpha and the metadata given (the
// extended format, through the muxer).
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// The size the first partition of a lossy key frame declares, once it is known to
// lie within its chunk; 0 when the file holds no such frame (lossless, or a frame
// libwebp refuses by itself). A partition that passes its chunk is cut off.
std::uint64_t FirstPartitionBytes(std::span<const std::uint8_t> b) {
  std::size_t at = 12;
  while (b.size() >= 8 && at <= b.size() - 8) {
    const std::uint32_t size = Le32(b, at + 4);
    if (std::memcmp(&b[at], "VP8 ", 4) == 0) {
      const std::size_t data = at + 8;
      if (b.size() - data < 10) return 0;
      const std::uint32_t tag =
          std::uint32_t{b[data]} | (std::uint32_t{b[data + 1]} << 8) | (std::uint32_t{b[data + 2]} << 16);
      if ((tag & 1) != 0) return 0;  // not a key frame
      const std::uint32_t first = (tag >> 5) & 0x7FFFF;
      const std::uint64_t chunk = std::min<std::uint64_t>(size, b.size() - data);
      return first + 10 <= chunk ? first : 1;  // a cut partition counts as nothing
    }
    if (std::memcmp(&b[at], "VP8L", 4) == 0) return 0;
    at += 8 + std::size_t{size} + (size & 1);
    if (at < 8 + std::size_t{size}) return 0;
  }
  return 0;
}

// The RIFF container: its declared size must lie inside the file, and so must each
// chunk up to and including the picture's (VP8 or VP8L; an ALPH chunk before it
// too). libwebp refuses such a file as well, but only once its output is allocated.
void CheckChunks(std::span<const std::uint8_t> b, const std::string& name) {
  const std::uint64_t riff = Le32(b, 4);
  if (riff + 8 > b.size())
    throw InputError(name, "truncated WebP: the RIFF header declares " + std::to_string(riff + 8) +
                               " bytes, the file has " + std::to_string(b.size()));
  const std::uint64_t end = riff + 8;  // bytes after it are not the file's
  std::uint64_t at = 12;
  while (at + 8 <= end) {
    const std::uint64_t size = Le32(b, static_cast<std::size_t>(at) + 4);
    const char* fourcc = reinterpret_cast<const char*>(&b[static_cast<std::size_t>(at)]);
    if (size > end - at - 8)
      throw InputError(name, "truncated WebP: the " + std::string(fourcc, 4) + " chunk declares " +
                                 std::to_string(size) + " bytes, the file has " +
                                 std::to_string(end - at - 8) + " left");
    if (std::memcmp(fourcc, "VP8 ", 4) == 0 || std::memcmp(fourcc, "VP8L", 4) == 0) return;
    at += 8 + size + (size & 1);
  }
  // No picture chunk within the file: libwebp says what is missing.
}

}  // namespace

DecodedImage DecodeWebp(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw InputError(name, "truncated WebP file");
  if (status != VP8_STATUS_OK) throw InputError(name, "malformed WebP file");
  if (features.has_animation) throw InputError(name, "animated WebP is not supported");
  CheckChunks(bytes, name);
  CheckDimensions(name, static_cast<std::uint64_t>(features.width),
                  static_cast<std::uint64_t>(features.height), limits);
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  std::string damage;
  // A lossy frame gives each 16 x 16 macroblock its modes in the first partition,
  // at least one bit apiece (their probabilities are fixed in a key frame): a
  // partition too short for the picture is cut off.
  if (const std::uint64_t first = FirstPartitionBytes(bytes); first != 0) {
    const std::uint64_t macroblocks =
        ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
    if (first * 8 + 64 < macroblocks)
      Damaged(name, "truncated WebP: a first partition of " + std::to_string(first) +
                        " bytes cannot hold the " + std::to_string(macroblocks) + " macroblocks of a " +
                        std::to_string(width) + "x" + std::to_string(height) + " picture",
              limits, damage);
  }
  // libwebp holds a lossless picture whole as 32-bit pixels while decoding it; a
  // lossy one needs a few rows of macroblocks.
  const std::uint64_t area = std::uint64_t{width} * height;
  // Beside the image: the decoded rows (4 bytes a pixel with alpha, whose plane is a
  // picture of 3 bytes a pixel of its own).
  const std::uint64_t rows = features.has_alpha != 0 ? 7 * area : 3 * area;
  ReserveMemory(width, height, rows + (features.format == 2 ? 4 * area : 64 * std::uint64_t{width}),
                limits);

  DecodedImage out;
  SourceInfo& si = out.info;
  si.format = FileFormat::Webp;
  si.width = features.width;
  si.height = features.height;
  si.topDown = true;
  si.hasAlpha = features.has_alpha != 0;
  si.lossless = features.format == 2;
  si.compression = features.format == 2 ? "lossless" : features.format == 1 ? "lossy" : "mixed";
  si.sampleBits = 8;
  si.channels = si.hasAlpha ? 4 : 3;
  si.bitsPerPixel = 8 * si.channels;

  // Decoded top-down as blue, green, red (and alpha), then turned into the image's
  // row order.
  const std::size_t channels = si.hasAlpha ? 4 : 3;
  const std::size_t stride = channels * width;
  // Every pixel is written when libwebp succeeds; on failure nothing is kept.
  std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> pixels(stride * height);
  const auto* decoded =
      si.hasAlpha ? WebPDecodeBGRAInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(),
                                       static_cast<int>(stride))
                  : WebPDecodeBGRInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(),
                                      static_cast<int>(stride));
  if (decoded == nullptr) throw InputError(name, "malformed WebP file: the picture cannot be decoded");
  out.image = ImageFromTopDown(pixels.data(), width, height, stride, static_cast<unsigned>(channels), true);
  if (si.hasAlpha) {
    // The alpha samples, repeated three times, as a picture of their own.
    out.alpha = qvimage::Image::Create(si.width, si.height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* src = pixels.data() + stride * y + 3;
      std::uint8_t* dst = out.alpha.Row(height - 1 - y).data();
      for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) dst[0] = dst[1] = dst[2] = *src;
    }
  }

  const WebPData data{bytes.data(), bytes.size()};
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    auto chunk = [&](const char* fourcc, std::vector<std::uint8_t>& into) {
      WebPChunkIterator it{};
      if (WebPDemuxGetChunk(demux, fourcc, 1, &it))
        into.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
      WebPDemuxReleaseChunkIterator(&it);
    };
    chunk("ICCP", out.metadata.icc);
    chunk("EXIF", out.metadata.exif);
    chunk("XMP ", out.metadata.xmp);
    WebPDemuxDelete(demux);
  }
  out.damage = damage;
  return out;
}

std::string DescribeWebp(const SourceInfo& info) {
  return "format:       WebP, " + info.compression + "\norientation:  top-down\n";
}

std::vector<std::uint8_t> WriteWebp(const qvimage::Image& image, const WriteOptions& options,
                                    const WriteExtras& extras) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const std::uint32_t rows = image.rows();
  if (width > WEBP_MAX_DIMENSION || rows > WEBP_MAX_DIMENSION)
    throw ToolError(kExitFailed, "image is too large for a WebP file (16383 pixels per side)");
  const qvimage::Image* alpha = extras.alpha;
  const std::size_t channels = alpha != nullptr ? 4 : 3;
  std::vector<std::uint8_t> rgb(channels * width * rows);
  // The picture top row first, and with alpha its byte 0 of each alpha pixel.
  if (QVIP_DIBTOPIXELS(image.get(), alpha != nullptr ? alpha->get() : nullptr, rgb.data(),
                       static_cast<std::intptr_t>(channels * width),
                       alpha != nullptr ? QVIP_PIXELS_RGBA : QVIP_PIXELS_RGB) != 1)
    throw ToolError(kExitFailed, "the image cannot be read for WebP encoding");
  const int w = static_cast<int>(width), h = static_cast<int>(rows),
            stride = static_cast<int>(channels) * w;
  const auto q = static_cast<float>(options.quality);
  std::vector<std::uint8_t> out;
  if (alpha == nullptr) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = options.lossless ? WebPEncodeLosslessRGB(rgb.data(), w, h, stride, &encoded)
                                              : WebPEncodeRGB(rgb.data(), w, h, stride, q, &encoded);
    if (size > 0 && encoded != nullptr) out.assign(encoded, encoded + size);
    WebPFree(encoded);
  } else {
    // With alpha, `exact` keeps the colour under transparent pixels as it is, as
    // every other output does, instead of letting the encoder change it.
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter writer;
    if (WebPConfigInit(&config) && WebPPictureInit(&picture)) {
      config.lossless = options.lossless ? 1 : 0;
      config.quality = options.lossless ? 75.0f : q;
      config.exact = 1;
      picture.use_argb = 1;
      picture.width = w;
      picture.height = h;
      WebPMemoryWriterInit(&writer);
      picture.writer = WebPMemoryWrite;
      picture.custom_ptr = &writer;
      if (WebPPictureImportRGBA(&picture, rgb.data(), stride) && WebPEncode(&config, &picture))
        out.assign(writer.mem, writer.mem + writer.size);
      WebPPictureFree(&picture);
      WebPMemoryWriterClear(&writer);
    }
  }
  if (out.empty()) throw ToolError(kExitFailed, "WebP encoding failed");
  const Metadata* meta = extras.metadata;
  if (meta == nullptr || meta->empty()) return out;

  // The metadata chunks go around the picture in the extended format.
  WebPMux* mux = WebPMuxNew();
  if (mux == nullptr) throw ToolError(kExitFailed, "WebP encoding failed: no muxer");
  const WebPData picture{out.data(), out.size()};
  bool ok = WebPMuxSetImage(mux, &picture, 0) == WEBP_MUX_OK;
  auto chunk = [&](const char* fourcc, const std::vector<std::uint8_t>& bytes) {
    if (!ok || bytes.empty()) return;
    const WebPData d{bytes.data(), bytes.size()};
    ok = WebPMuxSetChunk(mux, fourcc, &d, 0) == WEBP_MUX_OK;
  };
  chunk("ICCP", meta->icc);
  chunk("EXIF", meta->exif);
  chunk("XMP ", meta->xmp);
  WebPData assembled{};
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) {
    WebPDataClear(&assembled);
    throw ToolError(kExitFailed, "WebP encoding failed: the metadata cannot be added");
  }
  out.assign(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return out;
}

}  // namespace qvtool
