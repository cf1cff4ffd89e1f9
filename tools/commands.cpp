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

std::string InfoText(const std::string& path, const SourceInfo& info) {
  std::ostringstream out;
  out << "file:         " << path << "\n";
  out << "size:         " << info.width << " x " << info.height << " pixels\n";
  out << "depth:        " << info.bitsPerPixel << (info.bitsPerPixel == 1 ? " bit" : " bits")
      << " per pixel\n";
  const ImageFormat& format = FormatOf(info.format);
  if (format.describe != nullptr) out << format.describe(info);
  out << "alpha:        " << (info.hasAlpha ? "present (dropped when read)" : "none") << "\n";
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

qvimage::Image HistogramPlot(const qvimage::Image& image, const std::string& channels) {
  constexpr std::int32_t kPanelW = 256, kPanelH = 100, kMargin = 4;
  const auto panels = static_cast<std::int32_t>(channels.size());
  const std::int32_t width = kPanelW + 2 * kMargin;
  const std::int32_t height = panels * (kPanelH + kMargin) + kMargin;
  qvimage::Image plot = qvimage::Image::Create(width, height);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* p = PicturePixel(plot, x, y);
      p[0] = p[1] = p[2] = 255;
    }
  for (std::int32_t i = 0; i < panels; ++i) {
    const char c = channels[static_cast<std::size_t>(i)];
    const qvimage::Counts counts = ChannelHistogram(image, c);
    std::uint32_t peak = 1;
    for (std::uint32_t v : counts) peak = std::max(peak, v);
    // Blue, green, red of the bars.
    std::uint8_t bar[3] = {60, 60, 60};
    if (c == 'r') bar[0] = 40, bar[1] = 40, bar[2] = 210;
    if (c == 'g') bar[0] = 40, bar[1] = 170, bar[2] = 40;
    if (c == 'b') bar[0] = 210, bar[1] = 60, bar[2] = 40;
    const std::int32_t top = kMargin + i * (kPanelH + kMargin);
    for (std::int32_t x = 0; x < kPanelW; ++x) {
      const std::uint32_t count = counts[static_cast<std::size_t>(x)];
      const auto length =
          static_cast<std::int32_t>((std::uint64_t{count} * kPanelH + peak - 1) / peak);
      for (std::int32_t y = 0; y < kPanelH; ++y) {
        std::uint8_t* p = PicturePixel(plot, kMargin + x, top + y);
        const bool filled = y >= kPanelH - length;
        for (int k = 0; k < 3; ++k) p[k] = filled ? bar[k] : 235;
      }
    }
  }
  return plot;
}

}  // namespace qvtool
