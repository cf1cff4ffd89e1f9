// The table of formats and what all readers share: telling files apart by their
// first bytes, the size limits, and copies between top-down buffers and images.
#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"
#include "platform.h"

namespace qvtool {
namespace {

bool SniffBmp(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[0] == 'B' && b[1] == 'M'; }
bool SniffPng(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
}
bool SniffJpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}
bool SniffTiff(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
}
bool SniffWebp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
         std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

#ifdef QVTOOL_HAVE_PNG
#define QV_PNG(x) x
#else
#define QV_PNG(x) nullptr
#endif
#ifdef QVTOOL_HAVE_JPEG
#define QV_JPEG(x) x
#else
#define QV_JPEG(x) nullptr
#endif
#ifdef QVTOOL_HAVE_TIFF
#define QV_TIFF(x) x
#else
#define QV_TIFF(x) nullptr
#endif
#ifdef QVTOOL_HAVE_WEBP
#define QV_WEBP(x) x
#else
#define QV_WEBP(x) nullptr
#endif
#ifdef QVTOOL_HAVE_GIF
#define QV_GIF(x) x
#else
#define QV_GIF(x) nullptr
#endif

// A PGM is read by the Netpbm reader under the PPM row; this row only writes.
bool SniffNothing(std::span<const std::uint8_t>) { return false; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

// Here rather than in gif.cpp: a build without giflib still names GIF files.
bool SniffGif(std::span<const std::uint8_t> b) {
  return b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0);
}

const std::vector<ImageFormat>& Formats() {
  static const std::vector<ImageFormat> table = {
      {FileFormat::Bmp, "bmp", {"bmp", "dib"}, SniffBmp, DecodeBmp, DescribeBmp, WriteBmp},
      {FileFormat::Png, "png", {"png"}, SniffPng, QV_PNG(DecodePng), QV_PNG(DescribePng),
       QV_PNG(WritePng)},
      {FileFormat::Jpeg, "jpeg", {"jpg", "jpeg", "jpe", "jfif"}, SniffJpeg, QV_JPEG(DecodeJpeg),
       QV_JPEG(DescribeJpeg), QV_JPEG(WriteJpeg)},
      {FileFormat::Tiff, "tiff", {"tif", "tiff"}, SniffTiff, QV_TIFF(DecodeTiff),
       QV_TIFF(DescribeTiff), QV_TIFF(WriteTiff)},
      {FileFormat::Webp, "webp", {"webp"}, SniffWebp, QV_WEBP(DecodeWebp), QV_WEBP(DescribeWebp),
       QV_WEBP(WriteWebp)},
      {FileFormat::Ppm, "ppm", {"ppm", "pnm", "pbm"}, SniffPnm, DecodePnm, DescribePnm, WritePpm},
      {FileFormat::Pgm, "pgm", {"pgm"}, SniffNothing, DecodePnm, DescribePnm, WritePgm},
      {FileFormat::Pam, "pam", {"pam"}, SniffPam, DecodePam, DescribePam, WritePam},
      {FileFormat::Gif, "gif", {"gif"}, SniffGif, QV_GIF(DecodeGif), QV_GIF(DescribeGif), nullptr},
  };
  return table;
}

const ImageFormat& FormatOf(FileFormat id) {
  for (const ImageFormat& f : Formats())
    if (f.id == id) return f;
  return Formats().front();
}

const char* FormatName(FileFormat format) { return FormatOf(format).name; }

FileFormat DefaultOutputFormat() {
  return FormatOf(FileFormat::Png).write != nullptr ? FileFormat::Png : FileFormat::Bmp;
}

void CheckDimensions(const std::string& name, std::uint64_t width, std::uint64_t height,
                     const ReadLimits& limits) {
  if (width == 0 || height == 0)
    throw InputError(name, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " pixels has no pixels");
  const auto side = static_cast<std::uint64_t>(limits.maxSide);
  if (width > side || height > side)
    throw InputError(name, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " exceeds the limit of " + std::to_string(side) +
                               " pixels per side (the library's sizes are 16-bit)");
  const std::uint64_t pixels = width * height;
  if (pixels > limits.maxPixels)
    throw InputError(name, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " = " + std::to_string(pixels) + " pixels exceeds the limit of " +
                               std::to_string(limits.maxPixels) + " (--max-pixels raises it)");
}

void ReserveMemory(std::uint64_t width, std::uint64_t height, std::uint64_t decoderBytes,
                   const ReadLimits& limits) {
  if (limits.reserve) limits.reserve(width, height, decoderBytes);
}

void CheckWork(const std::string& name, std::uint64_t pixels, const ReadLimits& limits) {
  if (pixels > limits.maxWork)
    throw InputError(name, "decoding needs " + std::to_string(pixels) +
                               " pixels of work, more than the limit of " +
                               std::to_string(limits.maxWork) +
                               " (a file made to take time; --max-work raises it)");
}

void Damaged(const std::string& name, const std::string& what, const ReadLimits& limits,
             std::string& damage) {
  if (!limits.lenient) throw InputError(name, what + " (--lenient accepts it)");
  if (damage.empty()) damage = what;
}

qvimage::Image ImageFromTopDown(const std::uint8_t* data, std::uint32_t width,
                                std::uint32_t height, std::size_t stride, unsigned channels,
                                bool bgr) {
  const std::uint16_t layout = channels == 4 ? (bgr ? QVIP_PIXELS_BGRA : QVIP_PIXELS_RGBA)
                                             : (bgr ? QVIP_PIXELS_BGR : QVIP_PIXELS_RGB);
  void* block = QVIP_DIBFROMPIXELS(data, static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(height),
                                   static_cast<std::intptr_t>(stride), layout, nullptr);
  if (block == nullptr) throw qvimage::Error("create", "out of memory");
  return qvimage::Image::Adopt(block);
}

Orienter::Orienter(qvimage::Image& image, std::uint32_t width, std::uint32_t height,
                   int orientation)
    : width_(width), height_(height), orientation_(orientation >= 1 && orientation <= 8 ? orientation : 1) {
  // The image is bottom-up: its last memory row is the top of the shown picture.
  const std::uint32_t rows = image.rows();
  base_ = image.Row(rows - 1).data();
  stride_ = rows > 1 ? image.Row(rows - 2).data() - base_ : 0;
}

std::uint8_t* Orienter::At(std::uint32_t x, std::uint32_t y) const {
  std::uint32_t dx = x, dy = y;  // where the stored pixel is shown
  switch (orientation_) {
    case 2: dx = width_ - 1 - x; break;
    case 3: dx = width_ - 1 - x; dy = height_ - 1 - y; break;
    case 4: dy = height_ - 1 - y; break;
    case 5: dx = y; dy = x; break;
    case 6: dx = height_ - 1 - y; dy = x; break;
    case 7: dx = height_ - 1 - y; dy = width_ - 1 - x; break;
    case 8: dx = y; dy = width_ - 1 - x; break;
    default: break;
  }
  return base_ + static_cast<std::ptrdiff_t>(dy) * stride_ + 3 * static_cast<std::ptrdiff_t>(dx);
}

qvimage::Image ImageFromTopDownOriented(const std::uint8_t* data, std::uint32_t width,
                                        std::uint32_t height, std::size_t stride,
                                        unsigned channels, bool bgr, int orientation) {
  if (orientation < 2 || orientation > 8)
    return ImageFromTopDown(data, width, height, stride, channels, bgr);
  const bool swap = SwapsSides(orientation);
  qvimage::Image img = qvimage::Image::Create(static_cast<std::int32_t>(swap ? height : width),
                                              static_cast<std::int32_t>(swap ? width : height));
  const Orienter at(img, width, height, orientation);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = data + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, src += channels) {
      std::uint8_t* dst = at.At(x, y);
      dst[0] = src[bgr ? 0 : 2];
      dst[1] = src[1];
      dst[2] = src[bgr ? 2 : 0];
    }
  }
  return img;
}

void TopDownPixels(const qvimage::Image& image, const qvimage::Image* alpha, std::uint16_t layout,
                   std::uint8_t* pixels, std::size_t stride) {
  if (QVIP_DIBTOPIXELS(image.get(), alpha != nullptr ? alpha->get() : nullptr, pixels,
                       static_cast<std::intptr_t>(stride), layout) != 1)
    throw ToolError(kExitFailed, "the library cannot convert the image for writing");
}

void RequireGrey(const qvimage::Image& image, const char* what, const char* otherwise) {
  const std::uint32_t rows = image.rows();
  const auto width = static_cast<std::uint32_t>(image.width());
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* p = image.Row(image.height() < 0 ? y : rows - 1 - y).data();
    for (std::uint32_t x = 0; x < width; ++x, p += 3)
      if (p[0] != p[1] || p[1] != p[2])
        throw ToolError(kExitFailed, std::string(what) + ", and pixel (" + std::to_string(x) +
                                         ", " + std::to_string(y) +
                                         ") has colour: add the grey operation, or " + otherwise);
  }
}

EncoderBytes EncoderSamples(const qvimage::Image& image, const qvimage::Image* alpha,
                                         bool grey) {
  const auto width = static_cast<std::size_t>(image.width());
  const std::size_t rows = image.rows();
  if (!grey || alpha == nullptr) {
    const std::size_t channels = (grey ? 1u : 3u) + (alpha != nullptr ? 1u : 0u);
    EncoderBytes out(channels * width * rows);
    TopDownPixels(image, alpha,
                  grey ? QVIP_PIXELS_GREY : alpha != nullptr ? QVIP_PIXELS_RGBA : QVIP_PIXELS_RGB,
                  out.data(), channels * width);
    return out;
  }
  // Grey with alpha has no layout of its own: RGBA, whose red is the grey of a grey
  // pixel, packed to two samples in place (each pair is written at or before where
  // it was read).
  EncoderBytes out(4 * width * rows);
  TopDownPixels(image, alpha, QVIP_PIXELS_RGBA, out.data(), 4 * width);
  for (std::size_t i = 0, n = width * rows; i < n; ++i) {
    out[2 * i] = out[4 * i];
    out[2 * i + 1] = out[4 * i + 3];
  }
  out.resize(2 * width * rows);
  return out;
}

namespace {

// About this many bytes of image rows a band: the band, its samples and the encoder's
// own state stay in the cache of one core.
constexpr std::size_t kBandBytes = 256 * 1024;

// Picture rows [first, first + count) of `image` copied behind a header of their own
// into `band`: a packed DIB of those rows, in the image's own row order.
void CopyBand(const qvimage::Image& image, std::uint32_t first, std::uint32_t count, std::size_t stride,
              std::vector<std::uint8_t>& band) {
  const bool topDown = image.height() < 0;
  const std::uint32_t rows = image.rows();
  const std::int32_t height = topDown ? -static_cast<std::int32_t>(count) : static_cast<std::int32_t>(count);
  const auto width = image.width();
  const std::uint32_t sizeImage = static_cast<std::uint32_t>(stride * count);
  const std::uint32_t header[10] = {40, 0, 0, (24u << 16) | 1u, 0, sizeImage, 0, 0, 0, 0};
  band.resize(40 + stride * count);
  std::memcpy(band.data(), header, sizeof header);
  std::memcpy(band.data() + 4, &width, 4);
  std::memcpy(band.data() + 8, &height, 4);
  // The band's rows lie one after another in the image.
  const std::uint32_t lowest = topDown ? first : rows - first - count;
  std::memcpy(band.data() + 40, image.Row(lowest).data(), stride * count);
}

}  // namespace

EncoderRows::EncoderRows(const qvimage::Image& image, const qvimage::Image* alpha, bool grey)
    : image_(image),
      alpha_(alpha),
      grey_(grey),
      width_(static_cast<std::size_t>(image.width())),
      samples_((grey ? 1u : 3u) + (alpha != nullptr ? 1u : 0u)),
      stride_(static_cast<std::size_t>(qvimage::Image::StrideFor(static_cast<std::uint32_t>(image.width()), 24))),
      rows_(image.rows()) {
  bandRows_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(1, stride_)));
  if (rows_ > 0) Convert(0);
}

void EncoderRows::Convert(std::uint32_t first) {
  const std::uint32_t count = std::min(bandRows_, rows_ - first);
  CopyBand(image_, first, count, stride_, colourBand_);
  if (alpha_ != nullptr) CopyBand(*alpha_, first, count, stride_, alphaBand_);
  // Grey with alpha has no layout of its own: RGBA, whose red is the grey of a grey
  // pixel, packed to two samples in place (each pair is written at or before where
  // it was read).
  const bool greyAlpha = grey_ && alpha_ != nullptr;
  const std::size_t channels = greyAlpha ? 4 : samples_;
  out_.resize(channels * width_ * count);
  const std::int16_t done = QVIP_DIBTOPIXELS(
      colourBand_.data(), alpha_ != nullptr ? alphaBand_.data() : nullptr, out_.data(),
      static_cast<std::intptr_t>(channels * width_),
      grey_ && alpha_ == nullptr ? QVIP_PIXELS_GREY : alpha_ != nullptr ? QVIP_PIXELS_RGBA : QVIP_PIXELS_RGB);
  if (done != 1) throw ToolError(kExitFailed, "the library cannot convert the image for writing");
  if (greyAlpha)
    for (std::size_t i = 0, n = width_ * count; i < n; ++i) {
      out_[2 * i] = out_[4 * i];
      out_[2 * i + 1] = out_[4 * i + 3];
    }
  first_ = first;
  count_ = count;
}

std::uint8_t* EncoderRows::Row(std::uint32_t y) {
  if (y < first_ || y >= first_ + count_) Convert(y);
  return out_.data() + samples_ * width_ * (y - first_);
}

DecodedImage DecodeImage(std::span<const std::uint8_t> bytes, const std::string& name,
                         const ReadLimits& limits) {
  for (const ImageFormat& f : Formats()) {
    if (!f.sniff(bytes)) continue;
    if (f.read == nullptr)
      throw InputError(name, std::string("a ") + f.name +
                                 " file, but this qvimage was built without " + f.name +
                                 " support");
    return f.read(bytes, name, limits);
  }
  std::string known;
  for (const ImageFormat& f : Formats())
    if (f.read != nullptr) known += (known.empty() ? "" : ", ") + Lower(f.name);
  throw InputError(name, "not an image file this tool reads (" + known + ")");
}

std::vector<std::uint8_t> EncodeImage(const qvimage::Image& image, FileFormat format,
                                      const WriteOptions& options, const WriteExtras& extras) {
  const ImageFormat& f = FormatOf(format);
  if (f.write == nullptr)
    throw UsageError(std::string("this qvimage was built without ") + f.name + " support");
  if (image.bitCount() != 24) throw ToolError(kExitFailed, "only 24-bit images can be written");
  return f.write(image, options, extras);
}

std::vector<std::uint8_t> EncodeBmp(const qvimage::Image& image) {
  return EncodeImage(image, FileFormat::Bmp);
}
std::vector<std::uint8_t> EncodePng(const qvimage::Image& image) {
  return EncodeImage(image, FileFormat::Png);
}

FileFormat FormatFromWord(const std::string& word) {
  const std::string w = Lower(word);
  for (const ImageFormat& f : Formats()) {
    bool match = w == f.name;
    for (const char* ext : f.extensions) match = match || w == ext;
    if (!match) continue;
    if (f.write == nullptr && f.read != nullptr)
      throw UsageError(std::string("qvimage reads ") + f.name + " files but does not write them");
    if (f.write == nullptr)
      throw UsageError(std::string("this qvimage was built without ") + f.name + " support");
    return f.id;
  }
  std::string known;
  for (const ImageFormat& f : Formats())
    if (f.write != nullptr) known += (known.empty() ? "" : ", ") + std::string(f.name);
  throw UsageError("unknown format '" + word + "' (" + known + ")");
}

FileFormat FormatFromName(const std::string& path) {
  const std::size_t slash = path.find_last_of(platform::kPathSeparators);
  const std::size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = Lower(path.substr(dot + 1));
    for (const ImageFormat& f : Formats())
      for (const char* e : f.extensions)
        if (ext == e) return FormatFromWord(f.name);
  }
  if (path == "-")
    throw UsageError("cannot tell the output format of standard output (give --format or png:-)");
  throw UsageError("cannot tell the output format from '" + path +
                   "' (name it .png, .bmp, .jpg, .tif, .webp, .ppm, .pgm or .pam, or give --format)");
}

bool SplitFormatPrefix(const std::string& text, FileFormat& format, std::string& rest) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      text.find_first_of(platform::kPathSeparators) < colon)
    return false;
  const std::string word = Lower(text.substr(0, colon));
  for (const ImageFormat& f : Formats()) {
    bool match = word == f.name;
    for (const char* ext : f.extensions) match = match || word == ext;
    if (match) {
      format = FormatFromWord(word);
      rest = text.substr(colon + 1);
      if (rest.empty())
        throw UsageError("'" + text + "' names a format but no file (write " + word + ":- for standard output)");
      return true;
    }
  }
  return false;
}

}  // namespace qvtool
