// The command line: one parser for every command. Long options take their value as
// --opt=value or as the next word; short ones combine (-qj4, -o DIR); "--" ends the
// options. An option that does not apply to the command is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "image_io.h"
#include "operations.h"

namespace qvtool {

enum class Command { Run, Info, Stats, Demo };
enum class ProgressStyle { Auto, Plain, None };

struct Options {
  Command command = Command::Run;
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool verbose = false;
  ProgressStyle progress = ProgressStyle::Auto;
  std::string outdir;  // batch mode when set
  unsigned jobs = 0;   // 0: one per core
  unsigned threads = 0;  // per image; 0: all cores for one image, shared in batch mode
  std::optional<FileFormat> format;
  std::uint64_t memory = 0;  // batch memory budget in bytes; 0: the default
  ReadLimits limits;
  ChainLimits chain;
  WriteOptions write;
  // Alpha: composited onto `background` before the operations where the output
  // cannot hold it, or always with --flatten.
  bool flatten = false;
  std::uint8_t background[3] = {255, 255, 255};  // blue, green, red
  StatsOptions stats;
  std::vector<std::string> positional;  // the command word removed
};

// Throws a usage error naming the word at fault.
Options ParseArguments(const std::vector<std::string>& args);

// "512M", "2G", "1048576": a byte count with an optional binary suffix (K, M, G, T).
std::uint64_t ParseByteSize(const std::string& text, const std::string& option);

}  // namespace qvtool
