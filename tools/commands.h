// The tool's commands besides the chain: info, stats (with its histogram plot), demo.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "image_io.h"
#include "qvimage.hpp"

namespace qvtool {

// One channel's histogram: 'r', 'g', 'b' count the library's histogram of that
// byte; 'l' counts the luminance of each pixel as desaturate computes it.
qvimage::Counts ChannelHistogram(const qvimage::Image& image, char channel);

std::string InfoText(const std::string& path, const SourceInfo& info, const Metadata& metadata = {});

struct StatsOptions {
  std::string channels = "rgbl";
  bool json = false;
  std::string plot;  // PNG file for the histogram picture
  std::int16_t first = 0, last = 255;
};
std::string StatsText(const std::string& path, const qvimage::Image& image,
                      const StatsOptions& options);
// The histograms as an SVG drawing with axes, a scale and labels, one panel per
// channel (`stats --plot FILE.svg`, the demo page).
std::string HistogramSvg(const qvimage::Image& image, const std::string& channels);
// A picture of the histograms, one panel per channel.
qvimage::Image HistogramPlot(const qvimage::Image& image, const std::string& channels);

// Writes the demo picture, one PNG per operation and index.html into `dir`.
// Returns the files it wrote, index.html last.
std::vector<std::string> RunDemo(const std::string& dir, bool quiet);
// The built-in sample picture.
qvimage::Image DemoPicture();

}  // namespace qvtool
