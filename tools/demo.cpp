// The demo: a sample picture made by code, run through every operation, with a
// contact sheet (index.html) that shows each result beside the original and the
// command that reproduces it.
#include <cmath>
#include <filesystem>
#include <sstream>

#include "commands.h"
#include "errors.h"
#include "formats/format.h"
#include "operations.h"
#include "platform.h"

namespace qvtool {
namespace {

struct DemoEntry {
  const char* file;   // result file name without its extension
  const char* words;  // the chain, space-separated
  const char* what;
};

constexpr DemoEntry kEntries[] = {
    {"invert", "invert", "negative of all channels"},
    {"invert-red", "invert:r", "negative of the red channel only"},
    {"posterize", "posterize:4", "four levels per channel"},
    {"threshold", "threshold:128",
     "black and white by luminance (0 to 254: a grey (v, v, v) has luminance v - 1, white 254)"},
    {"threshold-green", "threshold:100:g", "green channel thresholded at 100"},
    {"swap", "swap:rb", "red and blue exchanged"},
    {"grey", "grey",
     "each pixel set to its luminance, the truncated 0.299 R + 0.587 G + 0.114 B, which runs "
     "from 0 to 254: a grey (v, v, v) becomes v - 1 and white becomes 254"},
    {"levels", "levels", "automatic levels"},
    {"gamma", "gamma:2.2", "gamma 2.2 (lighter mid-tones)"},
    {"gamma-dark", "gamma:0.5", "gamma 0.5 (darker mid-tones)"},
    {"resize", "resize:160x120:bilinear", "half size, interpolated"},
    {"resize-nearest", "resize:480x360:nearest", "one and a half times, nearest pixel"},
    {"resize-quarter", "resize:80x60", "a quarter of the size, bilinear: points are sampled, so "
     "the rings and stripes alias into false patterns"},
    {"resize-smooth", "resize:80x60:smooth", "a quarter of the size, smoothed first with the "
     "integer triangle 1,3,5,7,7,5,3,1 along each axis (the library's convolution), then "
     "bilinear: the rings fade to grey instead of aliasing"},
    {"crop", "crop:160x100+20+10", "160x100 rectangle 20 pixels from the left, 10 from the top"},
    {"rotate", "rotate", "quarter turn clockwise"},
    {"rotate-270", "rotate:270", "three quarter turns clockwise"},
    {"convolve", "convolve:1,2,1/0,0,0/-1,-2,-1:bias=128",
     "edge kernel: bright where the picture gets darker downwards"},
    {"blur", "blur", "3x3 box blur"},
    {"sharpen", "sharpen", "sharpen"},
    {"sharpen-strong", "sharpen:strong", "strong sharpen"},
    {"despeckle", "despeckle:40",
     "replaces every value that differs by more than 40 from the neighbour nearest its "
     "neighbours' mean: the isolated specks go, and so do lone 1-pixel lines (the arrowhead, "
     "the spaced-out vertical lines) and the corners of squares; regular 1-pixel stripes stay "
     "(each pixel takes a neighbour's value, its own colour), the checker becomes diagonal "
     "stripes and the finest rings turn grey"},
    {"chain", "levels sharpen:strong resize:240x180:bilinear", "a chain of three operations"},
};

void Set(qvimage::Image& img, std::int32_t x, std::int32_t y, std::uint8_t r, std::uint8_t g,
         std::uint8_t b) {
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return;
  std::uint8_t* p = img.Row(static_cast<std::uint32_t>(img.height() - 1 - y)).data() +
                    3 * static_cast<std::size_t>(x);
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

std::uint8_t Byte(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The statistics of each channel as an HTML table.
std::string StatsTable(const qvimage::Image& image, const std::string& channels) {
  std::ostringstream out;
  out << "<table class=\"stats\"><tr><th>channel</th><th>total</th><th>min</th><th>max</th>"
         "<th>mode</th><th>median</th><th>mean</th><th>std. dev.</th></tr>\n";
  for (char c : channels) {
    const QVIP_HISTOGRAMSTATS s = qvimage::Analyze(ChannelHistogram(image, c), 0, 255);
    char mean[32], dev[32];
    std::snprintf(mean, sizeof mean, "%.4f", s.hsMean);
    std::snprintf(dev, sizeof dev, "%.4f", s.hsStdDev);
    out << "<tr><td>" << (c == 'r' ? "red" : c == 'g' ? "green" : c == 'b' ? "blue" : "luminance")
        << "</td><td>" << s.hsTotal << "</td><td>" << s.hsMinimum << "</td><td>" << s.hsMaximum
        << "</td><td>" << s.hsMode << "</td><td>" << s.hsMedian << "</td><td>" << mean
        << "</td><td>" << dev << "</td></tr>\n";
  }
  out << "</table>";
  return out.str();
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFileAtomically(path, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// How the page's commands call the tool: this program's path as seen from the demo
// folder, quoted for a shell where needed.
std::string ToolCommand(const std::string& dir) {
  const std::filesystem::path self = platform::ExecutablePath();
  if (self.empty()) return "qvimage";
  std::error_code ec;
  std::filesystem::path shown =
      std::filesystem::relative(self, std::filesystem::absolute(platform::PathFromUtf8(dir)), ec);
  if (ec || shown.empty()) shown = self;
  std::string text = platform::Utf8FromPath(shown);
  if (text.find_first_of(platform::kPathSeparators) == std::string::npos)
    text = std::string(".") + static_cast<char>(std::filesystem::path::preferred_separator) + text;
  return platform::ShellWord(text);
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

qvimage::Image DemoPicture() {
  constexpr std::int32_t W = 320, H = 240;
  qvimage::Image img = qvimage::Image::Create(W, H);
  for (std::int32_t y = 0; y < H; ++y)
    for (std::int32_t x = 0; x < W; ++x) {
      // Background: a soft diagonal colour gradient, darker at the bottom right.
      Set(img, x, y, Byte(40 + 0.5 * x), Byte(60 + 0.6 * y), Byte(200 - 0.3 * x - 0.2 * y));
    }
  // Top band: grey ramp, then red, green and blue ramps.
  for (std::int32_t x = 0; x < W; ++x) {
    const std::uint8_t v = Byte(x * 255.0 / (W - 1));
    for (std::int32_t y = 0; y < 12; ++y) Set(img, x, y, v, v, v);
    for (std::int32_t y = 12; y < 20; ++y) Set(img, x, y, v, 0, 0);
    for (std::int32_t y = 20; y < 28; ++y) Set(img, x, y, 0, v, 0);
    for (std::int32_t y = 28; y < 36; ++y) Set(img, x, y, 0, 0, v);
  }
  // Colour patches: primaries, secondaries, white, black, two greys.
  const std::uint8_t patches[10][3] = {
      {255, 0, 0},   {0, 255, 0},     {0, 0, 255}, {255, 255, 0},   {0, 255, 255},
      {255, 0, 255}, {255, 255, 255}, {0, 0, 0},   {128, 128, 128}, {200, 120, 60}};
  for (int i = 0; i < 10; ++i)
    for (std::int32_t y = 44; y < 74; ++y)
      for (std::int32_t x = 8 + i * 31; x < 8 + i * 31 + 26; ++x)
        Set(img, x, y, patches[i][0], patches[i][1], patches[i][2]);
  // Fine lines: vertical lines of growing spacing, a horizontal grating and a checkerboard.
  for (std::int32_t y = 84; y < 140; ++y) {
    for (std::int32_t x = 8; x < 100; ++x) {
      const bool line = (x - 8) % (2 + (x - 8) / 16) == 0;
      const std::uint8_t v = line ? 0 : 255;
      Set(img, x, y, v, v, v);
    }
    for (std::int32_t x = 108; x < 170; ++x) {
      const std::uint8_t v = (y % 2 == 0) ? 20 : 235;
      Set(img, x, y, v, v, v);
    }
    for (std::int32_t x = 178; x < 240; ++x) {
      const std::uint8_t v = (((x / 4) + (y / 4)) % 2 == 0) ? 30 : 220;
      Set(img, x, y, v, 40, 255 - v);
    }
  }
  // Rings: detail at every orientation.
  for (std::int32_t y = 150; y < 232; ++y)
    for (std::int32_t x = 8; x < 120; ++x) {
      const double dx = x - 64.0, dy = y - 191.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      if (r < 40) {
        const std::uint8_t v = Byte(127.5 + 127.5 * std::cos(r * r / 18.0));
        Set(img, x, y, v, v, v);
      }
    }
  // An arrow pointing up and to the right, so turns and crops are easy to read.
  for (std::int32_t i = 0; i < 60; ++i)
    for (std::int32_t t = -2; t <= 2; ++t) {
      Set(img, 140 + i + t, 220 - i, 255, 220, 0);
      if (i < 18) {
        Set(img, 200 - i + t, 160, 255, 220, 0);
        Set(img, 200, 160 + i + t, 255, 220, 0);
      }
    }
  // A flat area with isolated specks for despeckle.
  for (std::int32_t y = 150; y < 232; ++y)
    for (std::int32_t x = 232; x < 312; ++x) Set(img, x, y, 90, 110, 130);
  const std::int32_t specks[][2] = {{240, 158}, {255, 170}, {270, 190}, {290, 160},
                                    {300, 220}, {250, 215}, {280, 205}};
  for (std::size_t i = 0; i < std::size(specks); ++i) {
    const std::uint8_t v = i % 2 == 0 ? 255 : 0;
    Set(img, specks[i][0], specks[i][1], v, v, v);
  }
  return img;
}

std::vector<std::string> RunDemo(const std::string& dir, bool quiet) {
  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUtf8(dir), ec);
  if (ec) throw OutputError(dir, "cannot create the directory: " + ec.message());
  std::vector<std::string> written;
  auto path = [&](const std::string& file) { return dir + "/" + file; };

  // PNG where this build writes it; browsers show BMP files too.
  const FileFormat format = DefaultOutputFormat();
  const std::string ext = std::string(".") + FormatOf(format).extensions.front();
  const std::string originalFile = "original" + ext;
  const qvimage::Image original = DemoPicture();
  WriteImageFile(path(originalFile), original, format, {});
  written.push_back(originalFile);

  const std::string tool = ToolCommand(dir);
  std::ostringstream rows;
  for (const DemoEntry& e : kEntries) {
    qvimage::Image img = original.Clone();
    for (const Operation& op : ParseChain(Words(e.words))) op.apply(img);
    const std::string file = std::string(e.file) + ext;
    // Written as the tool writes the same command's output (grey pictures as grey).
    WriteExtras extras;
    extras.grey = IsGrey(img);
    WriteImageFile(path(file), img, format, {}, {}, extras);
    written.push_back(file);
    const std::string command = tool + " " + originalFile + " " + std::string(e.words) + " " + file;
    rows << "<tr><td><b>" << Html(e.file) << "</b><br>" << Html(e.what) << "<br><code>"
         << Html(command) << "</code></td><td><img src=\"" << Html(originalFile)
         << "\" alt=\"original\"></td><td><img src=\""
         << Html(file) << "\" alt=\"" << Html(e.file) << "\"></td></tr>\n";
    if (!quiet) std::fprintf(stderr, "demo: %s\n", command.c_str());
  }

  // Histogram and its statistics, the tone family's measuring operations: the plot
  // beside the original, the table on a row of its own so that nothing is clipped.
  WriteText(path("histogram.svg"), HistogramSvg(original, "rgbl"));
  written.push_back("histogram.svg");
  rows << "<tr><td><b>stats</b><br>histogram statistics of each channel; channel l is the "
          "luminance as grey computes it (0 to 254)<br><code>"
       << Html(tool + " stats " + originalFile + " --plot histogram.svg") << "</code></td><td><img src=\""
       << Html(originalFile) << "\" alt=\"original\"></td><td><img "
          "src=\"histogram.svg\" alt=\"histograms of red, green, blue and luminance\"></td></tr>\n"
       << "<tr><td colspan=\"3\">" << StatsTable(original, "rgbl") << "</td></tr>\n";

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>qvimage demo</title>\n"
          "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
          "td{border:1px solid #ccc;padding:8px;vertical-align:top}code{background:#f4f4f4;"
          "overflow-wrap:anywhere}td:first-child{max-width:22em}img{image-rendering:pixelated}"
          "table.stats td,table.stats th{border:1px solid #ddd;padding:2px 8px;text-align:right}"
          "</style></head><body>\n"
          "<h1>qvimage demo</h1>\n<p>Each row shows the original picture and the result of the "
          "command beside it. "
          "Run the commands in this directory to reproduce the files (they call the tool "
          "by its path from here; installed, it is simply <code>qvimage</code>).</p>\n"
          "<table>\n<tr><th>operation</th><th>original</th><th>result</th></tr>\n"
       << rows.str() << "</table>\n</body></html>\n";
  WriteText(path("index.html"), html.str());
  written.push_back("index.html");
  return written;
}

}  // namespace qvtool
