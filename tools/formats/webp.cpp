// WebP through libwebp. Read: lossy and lossless still images (the first frame of
// an animation is refused: it needs the demuxer); alpha is dropped. Written: lossy
// at --quality, or lossless with --lossless.
#include <webp/decode.h>
#include <webp/encode.h>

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

  // Decoded top-down as blue, green, red, then turned into the image's row order.
  const std::size_t stride = 3 * std::size_t{width};
  std::vector<std::uint8_t> pixels(stride * height);
  if (WebPDecodeBGRInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(),
                        static_cast<int>(stride)) == nullptr)
    throw InputError(name, "malformed WebP file: the picture cannot be decoded");
  out.image = ImageFromTopDown(pixels.data(), width, height, stride, 3, true);
  return out;
}

std::string DescribeWebp(const SourceInfo& info) {
  return "format:       WebP, " + info.compression + "\norientation:  top-down\n";
}

std::vector<std::uint8_t> WriteWebp(const qvimage::Image& image, const WriteOptions& options) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const std::uint32_t rows = image.rows();
  if (width > WEBP_MAX_DIMENSION || rows > WEBP_MAX_DIMENSION)
    throw ToolError(kExitFailed, "image is too large for a WebP file (16383 pixels per side)");
  std::vector<std::uint8_t> rgb(3 * std::size_t{width} * rows);
  if (QVIP_DIBTOPIXELS(image.get(), nullptr, rgb.data(), static_cast<std::intptr_t>(3 * std::size_t{width}),
                       QVIP_PIXELS_RGB) != 1)
    throw ToolError(kExitFailed, "the image cannot be read for WebP encoding");
  std::uint8_t* encoded = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(rows), stride = 3 * w;
  const std::size_t size =
      options.lossless ? WebPEncodeLosslessRGB(rgb.data(), w, h, stride, &encoded)
                       : WebPEncodeRGB(rgb.data(), w, h, stride, static_cast<float>(options.quality), &encoded);
  std::vector<std::uint8_t> out;
  if (size > 0 && encoded != nullptr) out.assign(encoded, encoded + size);
  WebPFree(encoded);
  if (out.empty()) throw ToolError(kExitFailed, "WebP encoding failed");
  return out;
}

}  // namespace qvtool
