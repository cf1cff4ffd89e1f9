// Operation words of a chain. The tool speaks picture coordinates (x to the right,
// y down from the top-left corner; kernels written top row first) and translates
// them to the library's memory order, where row 0 is the bottom row of the picture.
#include "operations.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "errors.h"
#include "image_io.h"

namespace qvtool {
namespace {

// Set while a geometry step is applied to an alpha plane: the notes a step makes
// (a clipped crop) are made once, for the colour.
thread_local bool tAlphaPlane = false;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

[[noreturn]] void Bad(const std::string& word, const std::string& why) {
  throw UsageError(word + ": " + why);
}

// A whole decimal integer within [lo, hi] (hex with 0x when `hex`).
std::int64_t ParseInteger(const std::string& text, std::int64_t lo, std::int64_t hi,
                          const std::string& what, const std::string& word, bool hex = false) {
  const char* begin = text.c_str();
  // Digits, with a minus sign where the number is below zero: no plus sign, no
  // space, no "-0".
  const std::size_t digits = text.starts_with('-') ? 1 : 0;
  if (text.size() <= digits || !std::isdigit(static_cast<unsigned char>(text[digits])) ||
      (digits == 1 && text.find_first_not_of('0', 1) == std::string::npos))
    Bad(word, what + " must be a whole number, not '" + text + "'");
  int base = 10;
  if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, base);
  if (end == begin || *end != '\0') Bad(word, what + " must be a whole number, not '" + text + "'");
  if (errno == ERANGE || v < lo || v > hi)
    Bad(word, what + " must be from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  ", not " + text);
  return v;
}

std::int16_t ParseInt16(const std::string& text, const std::string& what, const std::string& word,
                        std::int64_t lo = std::numeric_limits<std::int16_t>::min(),
                        std::int64_t hi = std::numeric_limits<std::int16_t>::max()) {
  return static_cast<std::int16_t>(ParseInteger(text, lo, hi, what, word));
}

// "2.2" → 220: the decimal point moved by two places in the text, so the library
// gets exactly the hundredths the user wrote (2.2 × 100 in binary is not 220).
double ParseHundredths(const std::string& text, const std::string& word) {
  std::string digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  std::string whole = digits, frac;
  if (const std::size_t dot = digits.find('.'); dot != std::string::npos) {
    whole = digits.substr(0, dot);
    frac = digits.substr(dot + 1);
  }
  auto allDigits = [](const std::string& s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if ((whole.empty() && frac.empty()) || !allDigits(whole) || !allDigits(frac))
    Bad(word, "gamma must be a decimal number such as 2.2, not '" + text + "'");
  while (frac.size() < 2) frac += '0';
  std::string shifted = whole;
  shifted.append(frac, 0, 2);
  if (frac.size() > 2) {
    shifted.push_back('.');
    shifted.append(frac, 2, std::string::npos);
  }
  if (shifted.size() > 30) Bad(word, "gamma '" + text + "' is too long");
  const double v = std::strtod(shifted.c_str(), nullptr);
  return negative ? -v : v;
}

qvimage::Channel ParseOneChannel(const std::string& text, const std::string& word) {
  if (text == "r" || text == "red" || text == "1") return qvimage::Channel::Red;
  if (text == "g" || text == "green" || text == "2") return qvimage::Channel::Green;
  if (text == "b" || text == "blue" || text == "4") return qvimage::Channel::Blue;
  Bad(word, "'" + text + "' is not one channel (r, g or b)");
}

void ExpectAtMost(const std::vector<std::string>& args, std::size_t n, const std::string& word) {
  if (args.size() > n) Bad(word, "too many arguments ('" + args[n] + "' is not expected)");
}

// A kernel file is opened as image inputs are: a regular file (no FIFO, device or
// directory), of at most 1 MiB.
// A kernel file that cannot be read is an argument that cannot be used: status 2.
std::string ReadKernelFile(const std::string& path) {
  ReadLimits limits;
  limits.maxFileBytes = 1u << 20;
  try {
    const FileBytes bytes = ReadFileBytes(path, limits);
    return std::string(bytes.begin(), bytes.end());
  } catch (const ToolError& e) {
    throw UsageError(std::string("kernel file ") + e.what());
  }
}

struct Named {
  const char* name;
  const char* aliases[3];
};
constexpr Named kOperations[] = {
    {"invert", {"negate", nullptr, nullptr}},        {"posterize", {nullptr, nullptr, nullptr}},
    {"threshold", {nullptr, nullptr, nullptr}},      {"swap", {nullptr, nullptr, nullptr}},
    {"grey", {"gray", "desaturate", nullptr}},       {"levels", {"autolevels", nullptr, nullptr}},
    {"gamma", {nullptr, nullptr, nullptr}},          {"resize", {"resample", nullptr, nullptr}},
    {"crop", {nullptr, nullptr, nullptr}},           {"rotate", {nullptr, nullptr, nullptr}},
    {"convolve", {"convolution", nullptr, nullptr}}, {"blur", {nullptr, nullptr, nullptr}},
    {"sharpen", {nullptr, nullptr, nullptr}},        {"despeckle", {nullptr, nullptr, nullptr}},
    {"flip", {nullptr, nullptr, nullptr}},           {"flop", {"mirror", nullptr, nullptr}},
};

const char* CanonicalName(const std::string& name) {
  for (const Named& op : kOperations) {
    if (name == op.name) return op.name;
    for (const char* alias : op.aliases)
      if (alias != nullptr && name == alias) return op.name;
  }
  return nullptr;
}

// "WxH" with either side optional ("640x" keeps the aspect ratio).
void ParseSize(const std::string& text, const std::string& word, std::int32_t& w, std::int32_t& h) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) Bad(word, "size must be WIDTHxHEIGHT, not '" + text + "'");
  const std::string ws = text.substr(0, x), hs = text.substr(x + 1);
  if (ws.empty() && hs.empty()) Bad(word, "size needs a width, a height or both");
  w = ws.empty() ? 0 : static_cast<std::int32_t>(ParseInteger(ws, 1, 32767, "width", word));
  h = hs.empty() ? 0 : static_cast<std::int32_t>(ParseInteger(hs, 1, 32767, "height", word));
}

// What resize's size word asks for: a fixed size (a side of 0 follows the aspect
// ratio), a scale in percent, or a box to shrink into.
struct ResizeRequest {
  std::int32_t width = 0, height = 0;
  double percent = 0;      // "50%": both sides scaled, rounded to the nearest pixel
  bool shrinkOnly = false;  // "WxH>": fit inside WxH keeping the aspect ratio, never enlarge
};

ResizeRequest ParseResize(const std::string& text, const std::string& word) {
  ResizeRequest r;
  if (!text.empty() && text.back() == '%') {
    const std::string number = text.substr(0, text.size() - 1);
    char* end = nullptr;
    const double v = number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))
                         ? -1
                         : std::strtod(number.c_str(), &end);
    if (v <= 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v > 100000)
      Bad(word, "scale must be a positive percentage such as 50%, not '" + text + "'");
    r.percent = v;
    return r;
  }
  std::string size = text;
  if (!size.empty() && size.back() == '>') {
    r.shrinkOnly = true;
    size.pop_back();
  }
  if (size.find('x') == std::string::npos) {
    // A width alone keeps the aspect ratio, as "640x" does.
    r.width = static_cast<std::int32_t>(ParseInteger(size, 1, 32767, "width", word));
  } else {
    ParseSize(size, word, r.width, r.height);
  }
  return r;
}

// The size a request gives an image of iw x ih (each side at least 1).
void ResizedSize(const ResizeRequest& r, std::int64_t iw, std::int64_t ih, std::int64_t& nw,
                 std::int64_t& nh) {
  auto scaled = [](std::int64_t side, double factor) {
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(side) * factor));
  };
  if (r.percent > 0) {
    nw = scaled(iw, r.percent / 100.0);
    nh = scaled(ih, r.percent / 100.0);
    return;
  }
  if (r.shrinkOnly) {
    // The largest size inside the box with the picture's aspect ratio.
    const double fx = r.width == 0 ? 1e300 : static_cast<double>(r.width) / static_cast<double>(iw);
    const double fy = r.height == 0 ? 1e300 : static_cast<double>(r.height) / static_cast<double>(ih);
    const double f = std::min(fx, fy);
    if (f >= 1.0) {
      nw = iw;
      nh = ih;
      return;
    }
    nw = std::min<std::int64_t>(scaled(iw, f), r.width == 0 ? iw : r.width);
    nh = std::min<std::int64_t>(scaled(ih, f), r.height == 0 ? ih : r.height);
    return;
  }
  nw = r.width;
  nh = r.height;
  if (nw == 0) nw = std::max<std::int64_t>(1, (ih == 0 ? 0 : (iw * nh + ih / 2) / ih));
  if (nh == 0) nh = std::max<std::int64_t>(1, (iw == 0 ? 0 : (ih * nw + iw / 2) / iw));
}

// The prefilter of a smooth reduction from `from` to `to` pixels along one axis: a
// triangle of half-width n = round(from / to) source pixels, centred where the block
// of n source pixels that one result pixel stands for has its middle (the library
// samples the block's first pixel, so the middle lies (n - 1) / 2 pixels after it).
// Weights are integers, 2n - |2d - (n - 1)| at offset d, halved for an odd n; the
// divisor is their sum. Empty when the axis is not reduced at least twofold.
struct AxisKernel {
  std::vector<std::int16_t> weights;  // in memory order along the axis
  std::int16_t divisor = 1;
};

AxisKernel TriangleKernel(std::int64_t from, std::int64_t to) {
  AxisKernel k;
  const auto n = std::min<std::int64_t>(100, std::llround(static_cast<double>(from) / static_cast<double>(to)));
  if (n < 2) return k;
  const std::int64_t centre2 = n - 1;  // twice the centre's offset
  std::int64_t first = 0, last = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> taps;
  for (std::int64_t d = -2 * n; d <= 2 * n; ++d) {
    const std::int64_t w2 = 2 * n - std::abs(2 * d - centre2);
    if (w2 <= 0) continue;
    taps.emplace_back(d, n % 2 == 0 ? w2 : w2 / 2);
  }
  first = taps.front().first;
  last = taps.back().first;
  // The library lays element floor((k - 1) / 2) of a k-element kernel on the pixel:
  // pad with zeros so that element sits at offset 0.
  const std::int64_t before = std::max<std::int64_t>(-first, last - 1);
  const std::int64_t size = last <= before ? 2 * before + 1 : 2 * before + 2;
  k.weights.assign(static_cast<std::size_t>(size), 0);
  std::int64_t sum = 0;
  for (const auto& [d, w] : taps) {
    k.weights[static_cast<std::size_t>(d + before)] = static_cast<std::int16_t>(w);
    sum += w;
  }
  k.divisor = static_cast<std::int16_t>(sum);
  return k;
}

// Filters the image with the separable triangles for a reduction to nw x nh.
void SmoothForReduction(qvimage::Image& img, std::int64_t nw, std::int64_t nh) {
  const AxisKernel across = TriangleKernel(img.width(), nw);
  const AxisKernel down = TriangleKernel(img.rows(), nh);
  const qvimage::Channels rgb = qvimage::Channels::RGB();
  if (!across.weights.empty())
    img.Convolve(rgb, across.weights, static_cast<std::int16_t>(across.weights.size()), 1,
                 across.divisor, 0, 0);
  if (!down.weights.empty())
    img.Convolve(rgb, down.weights, 1, static_cast<std::int16_t>(down.weights.size()),
                 down.divisor, 0, 0);
}

// Flip (top to bottom) and flop (left to right) move whole rows or pixels; the
// library has no such operation, and none is needed: no value changes.
void FlipRows(qvimage::Image& img) {
  const std::uint32_t rows = img.rows();
  const std::size_t bytes = 3 * static_cast<std::size_t>(img.width());
  for (std::uint32_t a = 0, b = rows == 0 ? 0 : rows - 1; a < b; ++a, --b)
    std::swap_ranges(img.Row(a).data(), img.Row(a).data() + bytes, img.Row(b).data());
}

void FlopRows(qvimage::Image& img) {
  const std::uint32_t rows = img.rows();
  const std::size_t width = static_cast<std::size_t>(img.width());
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t* row = img.Row(r).data();
    for (std::size_t a = 0, b = width == 0 ? 0 : width - 1; a < b; ++a, --b)
      std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
  }
}

}  // namespace

qvimage::Channels ParseChannels(const std::string& text, const std::string& context,
                                bool allowLuminance) {
  if (text.empty()) Bad(context, "empty channel list");
  if (text[0] >= '0' && text[0] <= '9')
    return qvimage::Channels::FromMask(
        static_cast<std::uint16_t>(ParseInteger(text, 0, 0xFFFF, "channel mask", context, true)));
  if (text == "all" || text == "rgb") return qvimage::Channels::RGB();
  qvimage::Channels ch;
  for (char c : text) {
    switch (c) {
      case 'r': ch = ch | qvimage::Channel::Red; break;
      case 'g': ch = ch | qvimage::Channel::Green; break;
      case 'b': ch = ch | qvimage::Channel::Blue; break;
      case 'l':
        if (!allowLuminance)
          Bad(context, "channel 'l' (luminance) applies to threshold and stats only");
        ch = ch | qvimage::Channel::Luminance;
        break;
      default:
        Bad(context, std::string("unknown channel '") + c + "' (use r, g, b" +
                         (allowLuminance ? ", l" : "") + ", or a number)");
    }
  }
  return ch;
}

Kernel ParseKernel(const std::string& text, const std::string& context) {
  Kernel k;
  std::vector<std::vector<std::int16_t>> rows;
  std::string cleaned;
  bool comment = false;
  for (char c : text) {
    if (c == '#') comment = true;
    if (c == '\n') comment = false;
    if (!comment) cleaned += (c == '/' || c == ';') ? '\n' : c;
  }
  std::istringstream lines(cleaned);
  std::string line;
  while (std::getline(lines, line)) {
    // Commas separate weights: none may be left out ("1,,2", "1,2,").
    if (line.find(',') != std::string::npos) {
      std::size_t from = 0;
      while (true) {
        const std::size_t comma = line.find(',', from);
        const std::string piece = line.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (piece.find_first_not_of(" \t\r") == std::string::npos)
          Bad(context, "a kernel weight is missing between commas in '" + line + "'");
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    for (char& c : line)
      if (c == ',' || c == '\t' || c == '\r') c = ' ';
    std::istringstream cells(line);
    std::vector<std::int16_t> row;
    std::string cell;
    while (cells >> cell) row.push_back(ParseInt16(cell, "kernel weight", context));
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (rows.empty()) Bad(context, "the kernel has no weights");
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() != rows[0].size())
      Bad(context, "kernel row " + std::to_string(r + 1) + " has " +
                       std::to_string(rows[r].size()) + " weights, row 1 has " +
                       std::to_string(rows[0].size()));
  if (rows.size() > 32767 || rows[0].size() > 32767) Bad(context, "the kernel is too large");
  k.width = static_cast<std::int16_t>(rows[0].size());
  k.height = static_cast<std::int16_t>(rows.size());
  for (const auto& row : rows) k.weights.insert(k.weights.end(), row.begin(), row.end());
  return k;
}

std::vector<std::int16_t> KernelInMemoryOrder(const Kernel& kernel) {
  std::vector<std::int16_t> out;
  out.reserve(kernel.weights.size());
  const std::size_t w = static_cast<std::size_t>(kernel.width);
  for (std::size_t r = static_cast<std::size_t>(kernel.height); r-- > 0;)
    out.insert(out.end(), kernel.weights.begin() + static_cast<std::ptrdiff_t>(r * w),
               kernel.weights.begin() + static_cast<std::ptrdiff_t>((r + 1) * w));
  return out;
}

bool IsOperationWord(const std::string& word) {
  return CanonicalName(word.substr(0, word.find(':'))) != nullptr;
}

Operation ParseOperation(const std::string& word, const ChainLimits& limits) {
  std::vector<std::string> args = Split(word, ':');
  const std::string given = args.front();
  args.erase(args.begin());
  const char* canonical = CanonicalName(given);
  if (canonical == nullptr)
    throw UsageError("unknown operation '" + given + "' (see qvimage --help)");
  const std::string name = canonical;
  for (const std::string& a : args)
    if (a.empty()) Bad(word, "empty argument");
  Operation op;
  op.name = name;
  op.word = word;
  auto channelsAt = [&](std::size_t i, bool luminance, qvimage::Channels fallback) {
    return args.size() > i ? ParseChannels(args[i], word, luminance) : fallback;
  };
  const qvimage::Channels rgb = qvimage::Channels::RGB();

  if (name == "invert") {
    ExpectAtMost(args, 1, word);
    const auto ch = channelsAt(0, false, rgb);
    op.apply = [ch](qvimage::Image& img) { img.Invert(ch); };
  } else if (name == "posterize") {
    if (args.empty()) Bad(word, "needs the number of levels, e.g. posterize:4");
    ExpectAtMost(args, 2, word);
    const std::int16_t levels = ParseInt16(args[0], "levels", word, 2, 255);
    const auto ch = channelsAt(1, false, rgb);
    op.apply = [ch, levels](qvimage::Image& img) { img.Posterize(ch, levels); };
  } else if (name == "threshold") {
    ExpectAtMost(args, 2, word);
    const std::int16_t t =
        args.empty() ? std::int16_t{128} : ParseInt16(args[0], "threshold", word, 0, 255);
    const auto ch = channelsAt(1, true, qvimage::Channel::Luminance);
    op.apply = [ch, t](qvimage::Image& img) { img.Threshold(ch, t); };
  } else if (name == "swap") {
    qvimage::Channel first{}, second{};
    if (args.size() == 1 && args[0].size() == 2 &&
        !std::isdigit(static_cast<unsigned char>(args[0][0]))) {
      first = ParseOneChannel(args[0].substr(0, 1), word);
      second = ParseOneChannel(args[0].substr(1, 1), word);
    } else if (args.size() == 2) {
      first = ParseOneChannel(args[0], word);
      second = ParseOneChannel(args[1], word);
    } else {
      Bad(word, "needs two channels, e.g. swap:rb or swap:r:b");
    }
    if (first == second) Bad(word, "needs two different channels, e.g. swap:rb");
    op.apply = [first, second](qvimage::Image& img) { img.Swap(first, second); };
  } else if (name == "grey") {
    ExpectAtMost(args, 0, word);
    op.apply = [](qvimage::Image& img) { img.Desaturate(); };
  } else if (name == "levels") {
    ExpectAtMost(args, 0, word);
    op.apply = [](qvimage::Image& img) { img.AutoLevels(); };
  } else if (name == "gamma") {
    if (args.empty()) Bad(word, "needs the gamma, e.g. gamma:2.2 (1.0 leaves the image unchanged)");
    ExpectAtMost(args, 1, word);
    const double hundredths = ParseHundredths(args[0], word);
    // Outside this range the curve is all black or all white but for 0 and 255.
    if (!std::isfinite(hundredths) || hundredths < 1.0 || hundredths > 10000.0)
      Bad(word, "gamma must be from 0.01 to 100 (1.0 leaves the image unchanged), not " + args[0]);
    op.apply = [hundredths](qvimage::Image& img) { img.Gamma(hundredths); };
  } else if (name == "resize") {
    op.geometry = true;
    if (args.empty()) Bad(word, "needs a size, e.g. resize:640x480, resize:640 or resize:50%");
    ExpectAtMost(args, 2, word);
    const ResizeRequest request = ParseResize(args[0], word);
    qvimage::Interpolation mode = qvimage::Interpolation::Bilinear;
    bool smooth = false;
    if (args.size() > 1) {
      if (args[1] == "nearest")
        mode = qvimage::Interpolation::Nearest;
      else if (args[1] == "bilinear")
        mode = qvimage::Interpolation::Bilinear;
      else if (args[1] == "smooth")
        smooth = true;
      else
        Bad(word, "interpolation must be nearest, bilinear or smooth, not '" + args[1] + "'");
    }
    const std::uint64_t maxPixels = limits.maxPixels;
    op.resultSize = [request](std::uint64_t& iw, std::uint64_t& ih) {
      std::int64_t nw = 0, nh = 0;
      ResizedSize(request, static_cast<std::int64_t>(iw), static_cast<std::int64_t>(ih), nw, nh);
      iw = static_cast<std::uint64_t>(nw);
      ih = static_cast<std::uint64_t>(nh);
    };
    op.apply = [request, mode, smooth, word, maxPixels](qvimage::Image& img) {
      std::int64_t nw = 0, nh = 0;
      ResizedSize(request, img.width(), img.rows(), nw, nh);
      if (nw > 32767 || nh > 32767) Bad(word, "the new size exceeds 32767 pixels per side");
      if (static_cast<std::uint64_t>(nw * nh) > maxPixels)
        Bad(word, "the result of " + std::to_string(nw) + "x" + std::to_string(nh) + " = " +
                      std::to_string(nw * nh) + " pixels exceeds the limit of " +
                      std::to_string(maxPixels) + " (--max-pixels raises it)");
      if (request.shrinkOnly && nw == img.width() && nh == static_cast<std::int64_t>(img.rows()))
        return;  // already fits the box
      if (smooth) SmoothForReduction(img, nw, nh);
      img.Resample(static_cast<std::int16_t>(nw), static_cast<std::int16_t>(nh), mode);
    };
  } else if (name == "crop") {
    op.geometry = true;
    if (args.empty()) Bad(word, "needs a rectangle, e.g. crop:200x100+10+20 (WIDTHxHEIGHT+X+Y)");
    ExpectAtMost(args, 2, word);
    bool strict = false;
    if (args.size() == 2) {
      if (args[1] != "strict") Bad(word, "the only setting after the rectangle is strict, not '" + args[1] + "'");
      strict = true;
    }
    const std::string& geometry = args[0];
    const std::size_t plus = geometry.find_first_of("+");
    std::int32_t w = 0, h = 0;
    ParseSize(geometry.substr(0, plus), word, w, h);
    if (w == 0 || h == 0) Bad(word, "crop needs both a width and a height");
    std::int32_t x = 0, y = 0;
    if (plus != std::string::npos) {
      const std::vector<std::string> offsets = Split(geometry.substr(plus + 1), '+');
      if (offsets.size() != 2) Bad(word, "offset must be +X+Y, e.g. crop:200x100+10+20");
      x = static_cast<std::int32_t>(ParseInteger(offsets[0], 0, 32767, "x", word));
      y = static_cast<std::int32_t>(ParseInteger(offsets[1], 0, 32767, "y", word));
    }
    op.resultSize = [w, h](std::uint64_t& iw, std::uint64_t& ih) {
      iw = std::min<std::uint64_t>(iw, static_cast<std::uint64_t>(w));
      ih = std::min<std::uint64_t>(ih, static_cast<std::uint64_t>(h));
    };
    op.apply = [w, h, x, y, strict, word](qvimage::Image& img) {
      const std::int64_t iw = img.width(), ih = img.height();
      const std::string size = std::to_string(iw) + "x" + std::to_string(ih < 0 ? -ih : ih);
      if (ih <= 0 || x >= iw || y >= ih)
        throw UsageError(word + ": rectangle lies outside the " + size + " image");
      std::int64_t cw = w, ch = h;
      if (x + w > iw || y + h > ih) {
        if (strict) throw UsageError(word + ": rectangle reaches outside the " + size + " image");
        // Clipped to the picture, as other image tools do, and said so.
        cw = std::min<std::int64_t>(w, iw - x);
        ch = std::min<std::int64_t>(h, ih - y);
        if (!tAlphaPlane)
          std::fprintf(stderr, "qvimage: %s: clipped to %lldx%lld+%d+%d inside the %s image\n",
                     word.c_str(), static_cast<long long>(cw), static_cast<long long>(ch), x, y,
                     size.c_str());
      }
      // Picture rows run down from the top; memory rows run up from the bottom.
      QVIP_RECT rect{};
      rect.left = static_cast<std::int16_t>(x);
      rect.right = static_cast<std::int16_t>(x + cw - 1);
      rect.top = static_cast<std::int16_t>(ih - (y + ch));
      rect.bottom = static_cast<std::int16_t>(ih - 1 - y);
      img.Crop(rect);
    };
  } else if (name == "rotate") {
    op.geometry = true;
    ExpectAtMost(args, 1, word);
    int quarters = 1;
    if (!args.empty()) {
      const std::int64_t degrees = ParseInteger(args[0], -270, 270, "angle", word);
      if (degrees % 90 != 0 || degrees == 0)
        Bad(word, "angle must be 90, 180 or 270 (clockwise; -90 turns anticlockwise)");
      quarters = static_cast<int>(((degrees / 90) % 4 + 4) % 4);
    }
    if (quarters % 2 == 1) op.resultSize = [](std::uint64_t& iw, std::uint64_t& ih) { std::swap(iw, ih); };
    op.apply = [quarters](qvimage::Image& img) {
      for (int i = 0; i < quarters; ++i) img.Rotate90();
    };
  } else if (name == "convolve") {
    if (args.empty())
      Bad(word, "needs a kernel, e.g. convolve:0,-1,0/-1,5,-1/0,-1,0 or convolve:@kernel.txt");
    const Kernel kernel = args[0][0] == '@' ? ParseKernel(ReadKernelFile(args[0].substr(1)), word)
                                            : ParseKernel(args[0], word);
    const std::uint64_t weights = kernel.weights.size();
    if (weights > limits.maxKernelWeights)
      Bad(word, "the kernel of " + std::to_string(kernel.width) + "x" +
                    std::to_string(kernel.height) + " = " + std::to_string(weights) +
                    " weights exceeds the limit of " + std::to_string(limits.maxKernelWeights) +
                    " (--max-kernel raises it)");
    std::int64_t sum = 0, magnitude = 0;
    for (std::int16_t v : kernel.weights) {
      sum += v;
      magnitude += v < 0 ? -std::int64_t{v} : v;
    }
    // The library sums weight x value in 32 bits.
    if (magnitude * 255 > std::numeric_limits<std::int32_t>::max())
      Bad(word, "the weights' magnitudes add up to " + std::to_string(magnitude) +
                    "; at most 8421504 (so that 255 times it fits the filter's 32-bit sum)");
    bool divisorGiven = false;
    std::int16_t divisor = sum == 0 ? std::int16_t{1} : static_cast<std::int16_t>(
                                                            std::clamp<std::int64_t>(sum, -32768, 32767));
    std::int16_t bias = 0, threshold = 0;
    qvimage::Channels ch = rgb;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos) {
        ch = ParseChannels(a, word, false);
        continue;
      }
      const std::string key = a.substr(0, eq), value = a.substr(eq + 1);
      if (key == "div" || key == "divisor") {
        divisor = ParseInt16(value, "divisor", word);
        if (divisor == 0) Bad(word, "divisor must not be 0");
        divisorGiven = true;
      } else if (key == "bias") {
        bias = ParseInt16(value, "bias", word);
      } else if (key == "threshold" || key == "t") {
        threshold = ParseInt16(value, "threshold", word);
      } else {
        Bad(word, "unknown setting '" + key + "' (div, bias, threshold)");
      }
    }
    if (!divisorGiven && (sum < -32768 || sum > 32767))
      Bad(word, "the weights sum to " + std::to_string(sum) +
                    ", outside the divisor's range -32768 to 32767; give div=D");
    const std::vector<std::int16_t> memory = KernelInMemoryOrder(kernel);
    const std::int16_t kw = kernel.width, kh = kernel.height;
    op.apply = [memory, kw, kh, ch, divisor, bias, threshold](qvimage::Image& img) {
      img.Convolve(ch, memory, kw, kh, divisor, bias, threshold);
    };
  } else if (name == "blur") {
    ExpectAtMost(args, 1, word);
    const auto ch = channelsAt(0, false, rgb);
    op.apply = [ch](qvimage::Image& img) { img.Blur(ch); };
  } else if (name == "sharpen") {
    ExpectAtMost(args, 2, word);
    qvimage::SharpenStrength strength = qvimage::SharpenStrength::Normal;
    std::size_t next = 0;
    if (!args.empty() && (args[0] == "strong" || args[0] == "normal")) {
      strength =
          args[0] == "strong" ? qvimage::SharpenStrength::Strong : qvimage::SharpenStrength::Normal;
      next = 1;
    } else if (!args.empty() && args[0] != "all" && args[0] != "rgb" &&
               std::isalpha(static_cast<unsigned char>(args[0][0])) &&
               args[0].find_first_not_of("rgb") != std::string::npos) {
      Bad(word, "strength must be normal or strong, not '" + args[0] + "'");
    }
    ExpectAtMost(args, next + 1, word);
    const auto ch = channelsAt(next, false, rgb);
    op.apply = [ch, strength](qvimage::Image& img) { img.Sharpen(ch, strength); };
  } else if (name == "flip") {
    op.geometry = true;
    ExpectAtMost(args, 0, word);
    op.apply = [](qvimage::Image& img) { FlipRows(img); };
  } else if (name == "flop") {
    op.geometry = true;
    ExpectAtMost(args, 0, word);
    op.apply = [](qvimage::Image& img) { FlopRows(img); };
  } else if (name == "despeckle") {
    ExpectAtMost(args, 2, word);
    const std::int16_t t =
        args.empty() ? std::int16_t{32} : ParseInt16(args[0], "threshold", word, 0, 255);
    const auto ch = channelsAt(1, false, rgb);
    op.apply = [ch, t](qvimage::Image& img) { img.Despeckle(ch, t); };
  }
  return op;
}

void ApplyStep(const Operation& op, qvimage::Image& image, qvimage::Image* alpha) {
  op.apply(image);
  if (!op.geometry || alpha == nullptr || !*alpha) return;
  tAlphaPlane = true;
  try {
    op.apply(*alpha);
  } catch (...) {
    tAlphaPlane = false;
    throw;
  }
  tAlphaPlane = false;
}

std::vector<Operation> ParseChain(const std::vector<std::string>& words,
                                  const ChainLimits& limits) {
  std::vector<Operation> chain;
  chain.reserve(words.size());
  for (const std::string& w : words) chain.push_back(ParseOperation(w, limits));
  return chain;
}

std::uint64_t LargestResult(const std::vector<Operation>& chain, std::uint64_t width,
                            std::uint64_t height) {
  std::uint64_t largest = 0;
  for (const Operation& op : chain) {
    if (!op.resultSize) continue;
    op.resultSize(width, height);
    largest = std::max(largest, width * height);
  }
  return largest;
}

const char* OperationHelp() {
  return R"(Operations (applied left to right; CH is channel letters r, g, b, or a numeric mask
such as 5 or 0x5; the default is rgb):
  invert[:CH]                       negative
  posterize:LEVELS[:CH]             LEVELS evenly spread levels, 2..255
  threshold[:T[:CH]]                black below T, white from T (T 0..255, default 128);
                                    CH may be l for the luminance of each pixel (the
                                    default)
  swap:XY | swap:X:Y                exchange two channels, e.g. swap:rb
  grey | gray | desaturate          set each pixel to its luminance
  levels | autolevels               stretch the tonal range automatically
  gamma:G                           gamma G, 0.01..100 (1.0 unchanged, 2.2 lightens
                                    mid-tones); passed to the library as exactly G x 100
  resize:SIZE[:nearest|bilinear|smooth]
                                    new size (default bilinear): WxH exactly; W, Wx
                                    or xH keep the aspect ratio; P% scales both sides
                                    (50% halves them); WxH> shrinks to fit inside WxH
                                    keeping the aspect ratio and never enlarges.
                                    Bilinear and nearest sample points, so a large
                                    reduction aliases; smooth first filters each axis
                                    reduced n = round(old/new) >= 2 times with the
                                    integer triangle 1,3,..,2n-1,..,3,1 (n even) or
                                    1,2,..,n,..,2,1 (n odd) over the block each new
                                    pixel stands for (the library's convolution,
                                    divided by the weights' sum), then resamples
                                    bilinearly
  crop:WxH[+X+Y][:strict]           rectangle, X to the right and Y down from the
                                    top-left corner; a rectangle reaching past the
                                    edge is clipped to the picture with a note on
                                    standard error (strict refuses it)
  flip                              mirror top to bottom
  flop | mirror                     mirror left to right
  rotate[:90|180|270|-90]           clockwise quarter turns (default 90)
  convolve:KERNEL[:div=D][:bias=B][:threshold=T][:CH]
                                    integer kernel written top row first: rows split by
                                    '/', weights by ',' (e.g. 0,-1,0/-1,5,-1/0,-1,0), or
                                    @FILE with one row per line; D defaults to the sum
                                    of the weights (1 if it is 0); at most 1024 weights
                                    (--max-kernel). A weight weighs the
                                    pixel at its place as shown. For an even size the
                                    pixel under the kernel is the one just left of
                                    the middle column and just below the middle row.
  blur[:CH]                         3x3 box blur
  sharpen[:strong|normal][:CH]      3x3 sharpen (default normal)
  despeckle[:T[:CH]]                replace every value that differs by more than T
                                    (0..255, default 32) from the neighbour nearest its
                                    neighbours' mean: specks go, and so do lone 1-pixel
                                    lines and square corners; regular 1-pixel stripes
                                    can stay, a checker becomes diagonal stripes

Luminance (grey, threshold's l, stats l): the truncated BT.601 value
0.299 R + 0.587 G + 0.114 B, computed so that it runs from 0 to 254: a grey (v, v, v)
gives v - 1 for v > 0, white gives 254, and threshold:255 in luminance mode turns
white black. Existing results depend on this rule, so it is kept.
)";
}

}  // namespace qvtool
