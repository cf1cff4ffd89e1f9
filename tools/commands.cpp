// info and stats: what a file says about itself, and the histogram statistics of
// its channels as text, JSON or a picture.
#include "commands.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

std::string Format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

const char* ChannelName(char c) {
  switch (c) {
    case 'r': return "red";
    case 'g': return "green";
    case 'b': return "blue";
    default: return "luminance";
  }
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Picture row y (from the top) of a bottom-up image.
std::uint8_t* PicturePixel(qvimage::Image& img, std::int32_t x, std::int32_t y) {
  return img.Row(static_cast<std::uint32_t>(img.height() - 1 - y)).data() +
         3 * static_cast<std::size_t>(x);
}

}  // namespace

qvimage::Counts ChannelHistogram(const qvimage::Image& image, char channel) {
  switch (channel) {
    case 'r': return image.Histogram(qvimage::Channel::Red);
    case 'g': return image.Histogram(qvimage::Channel::Green);
    case 'b': return image.Histogram(qvimage::Channel::Blue);
    default: {
      qvimage::Image grey = image.Clone();
      grey.Desaturate();
      return grey.Histogram(qvimage::Channel::Blue);
    }
  }
}

std::string InfoText(const std::string& path, const SourceInfo& info, const Metadata& metadata) {
  std::ostringstream out;
  out << "file:         " << path << "\n";
  out << "size:         " << info.width << " x " << info.height << " pixels\n";
  out << "depth:        " << info.bitsPerPixel << (info.bitsPerPixel == 1 ? " bit" : " bits")
      << " per pixel\n";
  const ImageFormat& format = FormatOf(info.format);
  if (format.describe != nullptr) out << format.describe(info);
  out << "alpha:        "
      << (info.hasAlpha ? "present (kept where the output holds it, else composited onto the "
                          "background)"
                        : "none")
      << "\n";
  auto bytes = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
  if (!metadata.icc.empty()) {
    std::string space = metadata.icc.size() >= 20
                            ? std::string(reinterpret_cast<const char*>(metadata.icc.data()) + 16, 4)
                            : std::string("?");
    while (!space.empty() && space.back() == ' ') space.pop_back();
    out << "ICC profile:  " << bytes(metadata.icc.size()) << " (" << space << ")\n";
  }
  if (!metadata.exif.empty()) out << "EXIF:         " << bytes(metadata.exif.size()) << "\n";
  if (!metadata.xmp.empty()) out << "XMP:          " << bytes(metadata.xmp.size()) << "\n";
  if (metadata.empty()) out << "metadata:     none\n";
  return out.str();
}

std::string StatsText(const std::string& path, const qvimage::Image& image,
                      const StatsOptions& options) {
  std::ostringstream out;
  if (options.json) {
    out << "{\"file\": " << JsonString(path) << ", \"width\": " << image.width()
        << ", \"height\": " << image.rows() << ", \"first\": " << options.first
        << ", \"last\": " << options.last << ", \"channels\": {";
  } else {
    out << Format("%-10s %10s %5s %5s %5s %7s %12s %12s\n", "channel", "total", "min", "max",
                  "mode", "median", "mean", "stddev");
  }
  bool firstChannel = true;
  for (char c : options.channels) {
    const qvimage::Counts counts = ChannelHistogram(image, c);
    const QVIP_HISTOGRAMSTATS s = qvimage::Analyze(counts, options.first, options.last);
    if (options.json) {
      out << (firstChannel ? "" : ", ") << "\"" << c << "\": {"
          << Format("\"total\": %" PRIu32
                    ", \"minimum\": %d, \"maximum\": %d, \"mode\": %d, \"median\": %d, "
                    "\"mean\": %.17g, \"stddev\": %.17g, \"counts\": [",
                    s.hsTotal, s.hsMinimum, s.hsMaximum, s.hsMode, s.hsMedian, s.hsMean,
                    s.hsStdDev);
      for (std::size_t i = 0; i < counts.size(); ++i) out << (i ? "," : "") << counts[i];
      out << "]}";
    } else {
      out << Format("%-10s %10" PRIu32 " %5d %5d %5d %7d %12.4f %12.4f\n", ChannelName(c),
                    s.hsTotal, s.hsMinimum, s.hsMaximum, s.hsMode, s.hsMedian, s.hsMean,
                    s.hsStdDev);
    }
    firstChannel = false;
  }
  if (options.json) out << "}}\n";
  return out.str();
}

// The histograms as an SVG picture with axes, a scale and labels: one panel per
// channel, value 0..255 across, count up to the panel's peak.
std::string HistogramSvg(const qvimage::Image& image, const std::string& channels) {
  constexpr int kLeft = 60, kTop = 20, kW = 512, kH = 120, kGap = 50;
  const int height = kTop + static_cast<int>(channels.size()) * (kH + kGap);
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kLeft + kW + 20
      << "\" height=\"" << height << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  int panel = 0;
  for (char c : channels) {
    const qvimage::Counts counts = ChannelHistogram(image, c);
    std::uint32_t peak = 1;
    for (std::uint32_t v : counts) peak = std::max(peak, v);
    const int top = kTop + panel++ * (kH + kGap), bottom = top + kH;
    const char* colour = c == 'r' ? "#d22" : c == 'g' ? "#2a2" : c == 'b' ? "#24d" : "#555";
    const char* name = c == 'r' ? "red" : c == 'g' ? "green" : c == 'b' ? "blue" : "luminance";
    svg << "<text x=\"" << kLeft << "\" y=\"" << top - 6 << "\" font-weight=\"bold\">" << name
        << "</text>\n";
    for (int v = 0; v < 256; ++v) {
      const double h = static_cast<double>(counts[static_cast<std::size_t>(v)]) * kH / peak;
      if (h > 0)
        svg << "<rect x=\"" << kLeft + 2 * v << "\" y=\"" << bottom - h << "\" width=\"2\" height=\""
            << h << "\" fill=\"" << colour << "\"/>\n";
    }
    // Axes, ticks and their labels.
    svg << "<path d=\"M" << kLeft << " " << top << " V" << bottom << " H" << kLeft + kW
        << "\" stroke=\"black\" fill=\"none\"/>\n";
    for (int v : {0, 64, 128, 192, 255})
      svg << "<path d=\"M" << kLeft + 2 * v << " " << bottom << " v4\" stroke=\"black\"/><text x=\""
          << kLeft + 2 * v << "\" y=\"" << bottom + 15 << "\" text-anchor=\"middle\">" << v
          << "</text>\n";
    svg << "<text x=\"" << kLeft + kW / 2 << "\" y=\"" << bottom + 29
        << "\" text-anchor=\"middle\">value</text>\n";
    for (int k = 0; k <= 2; ++k)
      svg << "<path d=\"M" << kLeft - 4 << " " << bottom - k * kH / 2 << " h4\" stroke=\"black\"/>"
          << "<text x=\"" << kLeft - 6 << "\" y=\"" << bottom - k * kH / 2 + 4
          << "\" text-anchor=\"end\">" << peak / 2 * static_cast<std::uint32_t>(k) + (k == 2 ? peak % 2 : 0)
          << "</text>\n";
    svg << "<text x=\"12\" y=\"" << top + kH / 2 << "\" transform=\"rotate(-90 12 " << top + kH / 2
        << ")\" text-anchor=\"middle\">pixels</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

namespace {

// A 5 x 7 pixel font of the digits and the letters the plot's labels use; each row
// is five bits, the leftmost the highest.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}},
    {'c', {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}}, {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}}, {'g', {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E}},
    {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}}, {'l', {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'p', {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}}, {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}},
    {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
};
constexpr std::int32_t kGlyphAdvance = 6;

enum class Anchor { Start, Middle, End };

// Writes `text` in the plot's ink. (x, y) is where the SVG would put the text: the
// baseline's start, middle or end; `upward` turns it a quarter anticlockwise.
void DrawText(qvimage::Image& plot, std::int32_t x, std::int32_t y, const std::string& text,
              Anchor anchor, bool upward = false) {
  const auto length = static_cast<std::int32_t>(text.size()) * kGlyphAdvance - 1;
  const std::int32_t shift = anchor == Anchor::Start ? 0 : anchor == Anchor::Middle ? length / 2 : length;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = nullptr;
    for (const Glyph& g : kGlyphs)
      if (g.c == text[i]) glyph = &g;
    if (glyph == nullptr) continue;
    for (std::int32_t gy = 0; gy < 7; ++gy)
      for (std::int32_t gx = 0; gx < 5; ++gx) {
        if (((glyph->rows[gy] >> (4 - gx)) & 1) == 0) continue;
        const std::int32_t along = static_cast<std::int32_t>(i) * kGlyphAdvance + gx - shift;
        const std::int32_t px = upward ? x + gy - 7 : x + along;
        const std::int32_t py = upward ? y - along : y - 7 + gy;
        if (px < 0 || py < 0 || px >= plot.width() || py >= static_cast<std::int32_t>(plot.rows())) continue;
        std::uint8_t* p = PicturePixel(plot, px, py);
        p[0] = p[1] = p[2] = 0;
      }
  }
}

void FillRect(qvimage::Image& plot, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
              const std::uint8_t bgr[3]) {
  for (std::int32_t j = y; j < y + h; ++j)
    for (std::int32_t i = x; i < x + w; ++i) {
      if (i < 0 || j < 0 || i >= plot.width() || j >= static_cast<std::int32_t>(plot.rows())) continue;
      std::uint8_t* p = PicturePixel(plot, i, j);
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
    }
}

}  // namespace

// The same picture as HistogramSvg, drawn in pixels: a panel per channel with its
// name, the bars, both axes with ticks, the value scale and the count scale.
qvimage::Image HistogramPlot(const qvimage::Image& image, const std::string& channels) {
  constexpr std::int32_t kLeft = 60, kTop = 20, kW = 512, kH = 120, kGap = 50;
  const auto panels = static_cast<std::int32_t>(channels.size());
  const std::int32_t width = kLeft + kW + 20;
  const std::int32_t height = kTop + panels * (kH + kGap);
  qvimage::Image plot = qvimage::Image::Create(width, height);
  const std::uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  FillRect(plot, 0, 0, width, height, white);
  for (std::int32_t i = 0; i < panels; ++i) {
    const char c = channels[static_cast<std::size_t>(i)];
    const qvimage::Counts counts = ChannelHistogram(image, c);
    std::uint32_t peak = 1;
    for (std::uint32_t v : counts) peak = std::max(peak, v);
    // Blue, green, red of the bars, the SVG's colours.
    std::uint8_t bar[3] = {0x55, 0x55, 0x55};
    if (c == 'r') bar[0] = 0x22, bar[1] = 0x22, bar[2] = 0xDD;
    if (c == 'g') bar[0] = 0x22, bar[1] = 0xAA, bar[2] = 0x22;
    if (c == 'b') bar[0] = 0xDD, bar[1] = 0x44, bar[2] = 0x22;
    const char* name = c == 'r' ? "red" : c == 'g' ? "green" : c == 'b' ? "blue" : "luminance";
    const std::int32_t top = kTop + i * (kH + kGap), bottom = top + kH;
    DrawText(plot, kLeft, top - 6, name, Anchor::Start);
    for (std::int32_t v = 0; v < 256; ++v) {
      const std::uint32_t count = counts[static_cast<std::size_t>(v)];
      const auto length = static_cast<std::int32_t>((std::uint64_t{count} * kH + peak - 1) / peak);
      FillRect(plot, kLeft + 2 * v, bottom - length, 2, length, bar);
    }
    FillRect(plot, kLeft, top, 1, kH + 1, black);     // count axis
    FillRect(plot, kLeft, bottom, kW + 1, 1, black);  // value axis
    for (std::int32_t v : {0, 64, 128, 192, 255}) {
      FillRect(plot, kLeft + 2 * v, bottom, 1, 5, black);
      DrawText(plot, kLeft + 2 * v, bottom + 15, std::to_string(v), Anchor::Middle);
    }
    DrawText(plot, kLeft + kW / 2, bottom + 29, "value", Anchor::Middle);
    for (std::int32_t k = 0; k <= 2; ++k) {
      const std::int32_t y = bottom - k * kH / 2;
      FillRect(plot, kLeft - 4, y, 4, 1, black);
      const std::uint32_t label = peak / 2 * static_cast<std::uint32_t>(k) + (k == 2 ? peak % 2 : 0);
      DrawText(plot, kLeft - 6, y + 4, std::to_string(label), Anchor::End);
    }
    DrawText(plot, 12 + 4, top + kH / 2, "pixels", Anchor::Middle, true);
  }
  return plot;
}

}  // namespace qvtool
