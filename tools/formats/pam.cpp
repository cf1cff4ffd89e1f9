// Netpbm PAM files (P7): a header of named fields (WIDTH, HEIGHT, DEPTH, MAXVAL,
// TUPLTYPE, up to ENDHDR), then raw samples, rows top first, 16-bit ones big-endian.
// Read: grey, grey with alpha, RGB and RGB with alpha (BLACKANDWHITE is grey of
// maximum value 1), samples of any maximum value scaled to 8 bits with rounding as
// the other Netpbm files are; the alpha is kept beside the picture. Written: 8-bit
// RGB or grey, with alpha where the picture has it. The pixel data is bounded by the
// file before anything is allocated: a PAM file holds exactly its samples' bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 16;

struct PamHeader {
  std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupleType;
  std::size_t pixels = 0;  // where the samples start
};

bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::uint64_t Field(const std::string& value, const char* what, std::uint64_t max,
                    const std::string& name) {
  if (value.empty() || value.size() > 12 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw InputError(name, std::string("PAM ") + what + " is not a number");
  const std::uint64_t v = std::stoull(value);
  if (v > max) throw InputError(name, std::string("PAM ") + what + " exceeds " + std::to_string(max));
  return v;
}

PamHeader ReadHeader(std::span<const std::uint8_t> bytes, const std::string& name) {
  PamHeader h;
  std::size_t at = 3;  // after "P7\n"
  bool seen[4] = {false, false, false, false};
  while (true) {
    if (at >= bytes.size())
      throw InputError(name, "truncated PAM header: ENDHDR is missing");
    if (at > kMaxHeaderBytes) throw InputError(name, "malformed PAM: the header is over 64 KiB");
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end >= bytes.size()) throw InputError(name, "truncated PAM header: ENDHDR is missing");
    std::string line(reinterpret_cast<const char*>(bytes.data()) + at, end - at);
    at = end + 1;
    std::size_t b = 0;
    while (b < line.size() && IsSpace(static_cast<std::uint8_t>(line[b]))) ++b;
    std::size_t e = line.size();
    while (e > b && IsSpace(static_cast<std::uint8_t>(line[e - 1]))) --e;
    line = line.substr(b, e - b);
    if (line.empty() || line[0] == '#') continue;
    std::size_t k = 0;
    while (k < line.size() && !IsSpace(static_cast<std::uint8_t>(line[k]))) ++k;
    const std::string key = line.substr(0, k);
    while (k < line.size() && IsSpace(static_cast<std::uint8_t>(line[k]))) ++k;
    const std::string value = line.substr(k);
    if (key == "ENDHDR") break;
    if (key == "WIDTH") h.width = Field(value, "width", 1u << 30, name), seen[0] = true;
    else if (key == "HEIGHT") h.height = Field(value, "height", 1u << 30, name), seen[1] = true;
    else if (key == "DEPTH") h.depth = Field(value, "depth", 1u << 30, name), seen[2] = true;
    else if (key == "MAXVAL") h.maxval = Field(value, "maximum value", 1u << 30, name), seen[3] = true;
    else if (key == "TUPLTYPE") h.tupleType += (h.tupleType.empty() ? "" : " ") + value;
    else throw InputError(name, "malformed PAM header: unknown field '" + key.substr(0, 32) + "'");
  }
  static const char* kFields[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) throw InputError(name, std::string("malformed PAM header: ") + kFields[i] + " is missing");
  if (h.maxval < 1 || h.maxval > 65535)
    throw InputError(name, "PAM maximum value is " + std::to_string(h.maxval) + " (must be 1 to 65535)");
  if (h.depth < 1 || h.depth > 4)
    throw InputError(name, "PAM depth " + std::to_string(h.depth) +
                               ": grey, grey with alpha, RGB or RGB with alpha (1 to 4) are read");
  // The tuple type, where it is given, must be the one the depth stands for.
  static const char* kTypes[5][2] = {{nullptr, nullptr},
                                     {"GRAYSCALE", "BLACKANDWHITE"},
                                     {"GRAYSCALE_ALPHA", "BLACKANDWHITE_ALPHA"},
                                     {"RGB", nullptr},
                                     {"RGB_ALPHA", nullptr}};
  const char* const* types = kTypes[h.depth];
  if (!h.tupleType.empty() && h.tupleType != types[0] &&
      (types[1] == nullptr || h.tupleType != types[1]))
    throw InputError(name, "PAM tuple type '" + h.tupleType.substr(0, 32) + "' with depth " +
                               std::to_string(h.depth) + " is not read (" + types[0] + " is)");
  if (h.width == 0 || h.height == 0)
    throw InputError(name, "image of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                               " pixels has no pixels");
  h.pixels = at;
  return h;
}

std::uint8_t Scaled(std::uint32_t v, std::uint32_t maxval) {
  return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + maxval / 2) / maxval);
}

}  // namespace

bool SniffPam(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 'P' && b[1] == '7' && b[2] == '\n';
}

DecodedImage DecodePam(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits) {
  if (!SniffPam(bytes)) throw InputError(name, "not a PAM file");
  const PamHeader h = ReadHeader(bytes, name);
  const std::uint64_t sampleBytes = h.maxval > 255 ? 2 : 1;
  const std::uint64_t remaining = bytes.size() - h.pixels;
  const std::uint64_t expected = h.width * h.height * h.depth * sampleBytes;
  if (expected > remaining)
    throw InputError(name, "truncated PAM file: " + std::to_string(expected) +
                               " bytes of pixels expected, " + std::to_string(remaining) + " present");
  CheckDimensions(name, h.width, h.height, limits);
  const bool alpha = h.depth == 2 || h.depth == 4;
  // Samples the library cannot take as they are (16-bit, another maximum value, grey
  // with alpha) are made 8-bit RGB, RGBA or grey first.
  const bool direct = h.maxval == 255 && h.depth != 2;
  const unsigned channels = h.depth == 2 ? 4u : static_cast<unsigned>(h.depth);
  ReserveMemory(h.width, h.height, direct ? 0 : h.width * h.height * channels, limits);

  const std::uint8_t* src = bytes.data() + h.pixels;
  std::vector<std::uint8_t> converted;
  const std::uint8_t* pixels = src;
  if (!direct) {
    const auto maxval = static_cast<std::uint32_t>(h.maxval);
    // Bounded by the checks above, so it fits a size_t on any platform.
    const auto n = static_cast<std::size_t>(h.width * h.height);
    const auto depth = static_cast<std::size_t>(h.depth);
    converted.resize(n * channels);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t s[4];
      for (unsigned c = 0; c < h.depth; ++c) {
        const std::size_t k = i * depth + c;
        const std::uint32_t v = sampleBytes == 2 ? (std::uint32_t{src[2 * k]} << 8) | src[2 * k + 1] : src[k];
        if (v > maxval)
          throw InputError(name, "PAM sample " + std::to_string(v) + " exceeds the maximum value " +
                                     std::to_string(maxval));
        s[c] = maxval == 255 ? static_cast<std::uint8_t>(v) : Scaled(v, maxval);
      }
      std::uint8_t* d = &converted[i * channels];
      if (h.depth == 2) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
      } else {
        std::memcpy(d, s, depth);
      }
    }
    pixels = converted.data();
  }
  const std::uint16_t layout = channels == 1 ? QVIP_PIXELS_GREY
                               : channels == 3 ? QVIP_PIXELS_RGB : QVIP_PIXELS_RGBA;
  void* alphaBlock = nullptr;
  void* block = QVIP_DIBFROMPIXELS(pixels, static_cast<std::int32_t>(h.width),
                                   static_cast<std::int32_t>(h.height),
                                   static_cast<std::intptr_t>(h.width * channels), layout,
                                   alpha ? &alphaBlock : nullptr);
  if (block == nullptr) throw qvimage::Error("create", "out of memory");

  DecodedImage out;
  out.image = qvimage::Image::Adopt(block);
  if (alphaBlock != nullptr) out.alpha = qvimage::Image::Adopt(alphaBlock);
  SourceInfo& info = out.info;
  info.format = FileFormat::Pam;
  info.width = static_cast<std::int32_t>(h.width);
  info.height = static_cast<std::int32_t>(h.height);
  info.topDown = true;
  info.header = "PAM (P7), " + std::to_string(h.pixels) + "-byte header";
  info.channels = static_cast<std::uint32_t>(h.depth);
  info.sampleBits = sampleBytes == 2 ? 16 : 8;
  info.bitsPerPixel = info.channels * info.sampleBits;
  info.colourSpace = h.tupleType.empty() ? "(no tuple type)" : h.tupleType;
  info.compression = "maximum value " + std::to_string(h.maxval);
  info.pixelOffset = h.pixels;
  info.pixelBytes = expected;
  info.hasAlpha = alpha;
  return out;
}

std::string DescribePam(const SourceInfo& info) {
  std::string out;
  out += "format:       Netpbm, " + info.header + "\n";
  out += "samples:      " + std::to_string(info.channels) + " per pixel, " + info.colourSpace +
         ", " + info.compression + "\n";
  out += "orientation:  top-down (as every Netpbm file)\n";
  return out;
}

std::vector<std::uint8_t> WritePam(const qvimage::Image& image, const WriteOptions&,
                                   const WriteExtras& extras) {
  const auto width = static_cast<std::uint32_t>(image.width());
  const std::uint32_t rows = image.rows();
  const bool alpha = extras.alpha != nullptr;
  const unsigned depth = (extras.grey ? 1u : 3u) + (alpha ? 1u : 0u);
  const char* type = extras.grey ? (alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE") : (alpha ? "RGB_ALPHA" : "RGB");
  const std::string head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(rows) +
                           "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + type +
                           "\nENDHDR\n";
  std::vector<std::uint8_t> out;
  if (extras.grey && alpha) {
    const EncoderBytes samples = EncoderSamples(image, extras.alpha, true);
    out.reserve(head.size() + samples.size());
    out.assign(head.begin(), head.end());
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
  out.resize(head.size() + std::size_t{depth} * width * rows);
  std::copy(head.begin(), head.end(), out.begin());
  TopDownPixels(image, extras.alpha,
                extras.grey ? QVIP_PIXELS_GREY : alpha ? QVIP_PIXELS_RGBA : QVIP_PIXELS_RGB,
                out.data() + head.size(), std::size_t{depth} * width);
  return out;
}

}  // namespace qvtool
