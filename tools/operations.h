// The operations of a chain: parsed from words such as "sharpen:strong" or
// "crop:200x100+10+20" and applied to an image through the library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvimage.hpp"

namespace qvtool {

struct Operation {
  std::string name;  // canonical name, the progress label
  std::string word;  // as the user wrote it
  std::function<void(qvimage::Image&)> apply;
  // Geometry moves pixels: it is applied to the alpha plane too, by the same call, so
  // that colour and alpha stay registered. Maps, tone and filters change colour only.
  bool geometry = false;
  // The size of the result for an input of the given size (geometry steps only).
  std::function<void(std::uint64_t& width, std::uint64_t& height)> resultSize;
};

// Applies one step to `image`, and a geometry step to `alpha` too where there is one.
void ApplyStep(const Operation& op, qvimage::Image& image, qvimage::Image* alpha);

// Bounds of what a chain may ask for, set by options: the weights of one kernel,
// and the pixels of any image a step produces (as --max-pixels bounds the inputs).
struct ChainLimits {
  std::uint64_t maxKernelWeights = 1024;
  std::uint64_t maxPixels = 64ull * 1024 * 1024;
};

// True when the word names an operation (the text before its first colon).
bool IsOperationWord(const std::string& word);
// Parses one word; throws a usage error naming the word and what is wrong.
Operation ParseOperation(const std::string& word, const ChainLimits& limits = {});
std::vector<Operation> ParseChain(const std::vector<std::string>& words,
                                  const ChainLimits& limits = {});
// The largest image (in pixels) the chain makes from a width x height input:
// what batch mode reserves beside the input for the steps' results.
std::uint64_t LargestResult(const std::vector<Operation>& chain, std::uint64_t width,
                            std::uint64_t height);

// Channel letters (r, g, b, and l where luminance is allowed) or a numeric mask.
qvimage::Channels ParseChannels(const std::string& text, const std::string& context,
                                bool allowLuminance);

// A kernel written top row first: rows separated by '/' or new lines, weights by
// commas or spaces; '#' starts a comment. Gives the weights top row first.
struct Kernel {
  std::int16_t width = 0;
  std::int16_t height = 0;
  std::vector<std::int16_t> weights;  // top row first, as written
};
Kernel ParseKernel(const std::string& text, const std::string& context);
// The same kernel in the library's memory order (bottom-up rows): rows reversed.
std::vector<std::int16_t> KernelInMemoryOrder(const Kernel& kernel);

// The help text that lists the operations.
const char* OperationHelp();

}  // namespace qvtool
