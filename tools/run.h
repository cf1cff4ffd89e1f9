// The commands of the tool, each given the parsed command line. main() only picks one.
#pragma once

#include "image_io.h"
#include "options.h"

namespace qvtool {

// INPUT [OPERATION...] OUTPUT, or with --outdir many inputs in parallel.
int RunSingle(const Options& o);
int RunBatch(const Options& o);
int RunInfo(const Options& o);
int RunStats(const Options& o);
int RunDemoCommand(const Options& o);

// The memory budget of batch mode: 0 in the options means half the physical memory.
std::uint64_t DefaultMemoryBudget();
// What batch mode reserves for one file: its bytes, the reader's own buffers
// (`decoderBytes`: rows, tiles, planes, coefficients, as the format and its sample
// layout need them), 6 bytes per input pixel (the image and a filter's work copy)
// and 6 per pixel of the largest image a step makes (that image and its encoded
// form).
std::uint64_t FileMemoryCost(std::uint64_t fileBytes, std::uint64_t width, std::uint64_t height,
                             const std::vector<Operation>& chain, std::uint64_t decoderBytes = 0);
// Prints the note of a file accepted with --lenient.
void WarnOfDamage(const std::string& file, const DecodedImage& decoded);

}  // namespace qvtool
