// Netpbm files: PBM, PGM and PPM, plain (P1–P3, samples as decimal text) and raw
// (P4–P6). Samples of any maximum value are scaled to 8 bits with rounding
// (v × 255 / maxval), as 16-bit samples are elsewhere; a bit of PBM is black when
// set. The pixel data is bounded by the file before anything is allocated: a raw
// file holds exactly its samples' bytes, a plain one at least two characters per
// sample. PPM is written raw (P6); PGM raw (P5), for a picture whose every pixel is
// grey.
#include <algorithm>
#include <cctype>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

// Reads the header's whitespace-separated decimal fields, skipping comments.
class HeaderReader {
 public:
  HeaderReader(std::span<const std::uint8_t> bytes, const std::string& name)
      : bytes_(bytes), name_(name) {}

  std::uint64_t Number(const char* what, std::uint64_t max) {
    SkipSpace();
    if (at_ >= bytes_.size())
      throw InputError(name_, std::string("truncated Netpbm header: the ") + what + " is missing");
    if (!std::isdigit(bytes_[at_]))
      throw InputError(name_, std::string("Netpbm ") + what + " is not a number");
    std::uint64_t v = 0;
    while (at_ < bytes_.size() && std::isdigit(bytes_[at_])) {
      v = v * 10 + (bytes_[at_++] - '0');
      if (v > max)
        throw InputError(name_, std::string("Netpbm ") + what + " exceeds " + std::to_string(max));
    }
    return v;
  }
  // The single whitespace character that ends a raw file's header.
  void EndOfHeader() {
    if (at_ >= bytes_.size() || !std::isspace(bytes_[at_]))
      throw InputError(name_, "truncated Netpbm file: the header is not followed by pixels");
    ++at_;
  }
  void SkipSpace() {
    while (at_ < bytes_.size() && (std::isspace(bytes_[at_]) || bytes_[at_] == '#')) {
      if (bytes_[at_] == '#') {
        while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
      } else {
        ++at_;
      }
    }
  }
  std::size_t at() const { return at_; }
  void Skip(std::size_t n) { at_ += n; }
  bool AtEnd() const { return at_ >= bytes_.size(); }
  std::uint8_t Peek() const { return bytes_[at_]; }

 private:
  std::span<const std::uint8_t> bytes_;
  const std::string& name_;
  std::size_t at_ = 2;  // after the magic number
};

std::uint8_t Scaled(std::uint32_t v, std::uint32_t maxval) {
  if (maxval == 255) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + maxval / 2) / maxval);
}

const char* KindName(char kind) {
  switch (kind) {
    case '1': return "PBM, plain (P1)";
    case '2': return "PGM, plain (P2)";
    case '3': return "PPM, plain (P3)";
    case '4': return "PBM, raw (P4)";
    case '5': return "PGM, raw (P5)";
    default: return "PPM, raw (P6)";
  }
}

}  // namespace

bool SniffPnm(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && std::isspace(b[2]);
}

DecodedImage DecodePnm(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  if (!SniffPnm(bytes)) throw InputError(name, "not a Netpbm file");
  const char kind = static_cast<char>(bytes[1]);
  const bool bitmap = kind == '1' || kind == '4';
  const bool raw = kind >= '4';
  const unsigned channels = (kind == '3' || kind == '6') ? 3 : 1;
  HeaderReader header(bytes, name);
  const std::uint64_t width = header.Number("width", 1u << 30);
  const std::uint64_t height = header.Number("height", 1u << 30);
  const std::uint32_t maxval =
      bitmap ? 1 : static_cast<std::uint32_t>(header.Number("maximum value", 65535));
  if (maxval == 0) throw InputError(name, "Netpbm maximum value is 0 (must be 1 to 65535)");
  if (raw) header.EndOfHeader();
  if (width == 0 || height == 0)
    throw InputError(name, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " pixels has no pixels");

  // Bound the pixel data by what the file holds before any pixel memory is taken.
  const std::uint64_t remaining = bytes.size() - header.at();
  const std::uint64_t samples = width * height * channels;
  const std::uint64_t sampleBytes = maxval > 255 ? 2 : 1;
  const std::uint64_t rowBytes = bitmap ? (width + 7) / 8 : width * channels * sampleBytes;
  if (raw && rowBytes * height > remaining)
    throw InputError(name, "truncated Netpbm file: " + std::to_string(rowBytes * height) +
                               " bytes of pixels expected, " + std::to_string(remaining) +
                               " present");
  if (!raw && (bitmap ? samples : 2 * samples - 1) > remaining)
    throw InputError(name, "truncated Netpbm file: " + std::to_string(samples) +
                               " samples expected in at most " + std::to_string(remaining) +
                               " bytes");
  CheckDimensions(name, width, height, limits);
  ReserveMemory(width, height, 0, limits);

  DecodedImage out;
  SourceInfo& info = out.info;
  info.format = FileFormat::Ppm;
  info.width = static_cast<std::int32_t>(width);
  info.height = static_cast<std::int32_t>(height);
  info.topDown = true;
  info.header = KindName(kind);
  info.channels = channels;
  info.sampleBits = bitmap ? 1 : (maxval > 255 ? 16 : 8);
  info.compression = "maximum value " + std::to_string(maxval);
  info.pixelOffset = header.at();
  info.bitsPerPixel = bitmap ? 1 : channels * info.sampleBits;

  out.image = qvimage::Image::Create(info.width, info.height);
  std::uint8_t sample[3] = {0, 0, 0};
  for (std::uint64_t y = 0; y < height; ++y) {
    std::uint8_t* dst = out.image.Row(static_cast<std::uint32_t>(height - 1 - y)).data();
    const std::uint8_t* src = bytes.data() + header.at();
    for (std::uint64_t x = 0; x < width; ++x, dst += 3) {
      for (unsigned c = 0; c < channels; ++c) {
        std::uint32_t v = 0;
        if (raw && bitmap) {
          v = (std::uint32_t{src[x / 8]} >> (7u - static_cast<unsigned>(x % 8))) & 1u;
        } else if (raw) {
          const std::uint64_t i = x * channels + c;
          v = sampleBytes == 2 ? (std::uint32_t{src[2 * i]} << 8) | src[2 * i + 1] : src[i];
        } else if (bitmap) {
          // Plain PBM digits need no separators.
          header.SkipSpace();
          if (header.AtEnd() || (header.Peek() != '0' && header.Peek() != '1'))
            throw InputError(name, header.AtEnd() ? "truncated Netpbm file: pixels are missing"
                                                  : "Netpbm bit is not 0 or 1");
          v = header.Peek() - '0';
          header.Skip(1);
        } else {
          v = static_cast<std::uint32_t>(header.Number("sample", 65535));
        }
        if (v > maxval)
          throw InputError(name, "Netpbm sample " + std::to_string(v) + " exceeds the maximum value " +
                                     std::to_string(maxval));
        sample[c] = bitmap ? static_cast<std::uint8_t>(v ? 0 : 255) : Scaled(v, maxval);
      }
      if (channels == 1) sample[1] = sample[2] = sample[0];
      dst[0] = sample[2];
      dst[1] = sample[1];
      dst[2] = sample[0];
    }
    if (raw) header.Skip(static_cast<std::size_t>(rowBytes));  // within the file, checked above
  }
  info.pixelBytes = header.at() - info.pixelOffset;
  return out;
}

std::string DescribePnm(const SourceInfo& info) {
  std::string out;
  out += "format:       Netpbm, " + info.header + "\n";
  out += "samples:      " + std::to_string(info.channels) + " per pixel, " + info.compression + "\n";
  out += "orientation:  top-down (as every Netpbm file)\n";
  return out;
}

namespace {

std::vector<std::uint8_t> WritePnm(const qvimage::Image& image, bool grey) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const std::uint32_t rows = image.rows();
  if (grey) RequireGrey(image, "a PGM file holds grey pixels only", "write a .ppm file");
  const std::string head = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                           std::to_string(rows) + "\n255\n";
  const std::size_t channels = grey ? 1 : 3;
  std::vector<std::uint8_t> out(head.size() + channels * width * rows);
  std::copy(head.begin(), head.end(), out.begin());
  TopDownPixels(image, nullptr, grey ? QVIP_PIXELS_GREY : QVIP_PIXELS_RGB, out.data() + head.size(),
                channels * width);
  return out;
}

}  // namespace

std::vector<std::uint8_t> WritePpm(const qvimage::Image& image, const WriteOptions&,
                                   const WriteExtras&) {
  return WritePnm(image, false);
}

std::vector<std::uint8_t> WritePgm(const qvimage::Image& image, const WriteOptions&,
                                   const WriteExtras&) {
  return WritePnm(image, true);
}

}  // namespace qvtool
