// WebP through libwebp. Read: lossy and lossless still images (an animation is
// refused); alpha becomes the alpha plane beside the image; the ICCP, EXIF and XMP
// chunks are kept. Written: lossy at --quality, or lossless with --lossless, with
// alpha and the metadata given (the extended format, through the muxer).
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {

DecodedImage DecodeWebp(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw InputError(name, "truncated WebP file");
  if (status != VP8_STATUS_OK) throw InputError(name, "malformed WebP file");
  if (features.has_animation) throw InputError(name, "animated WebP is not supported");
  CheckDimensions(name, static_cast<std::uint64_t>(features.width),
                  static_cast<std::uint64_t>(features.height), limits);
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);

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
  std::vector<std::uint8_t> pixels(stride * height);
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
