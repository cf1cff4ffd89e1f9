// The option table and its parser.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "errors.h"

namespace qvtool {
namespace {

enum Applies : unsigned {
  kRun = 1,
  kInfo = 2,
  kStats = 4,
  kDemo = 8,
  kAll = kRun | kInfo | kStats | kDemo,
};

struct OptionEntry {
  char shortName;  // 0: none
  const char* longName;
  bool takesValue;
  unsigned applies;
};

constexpr OptionEntry kOptions[] = {
    {'h', "help", false, kAll},
    {'V', "version", false, kAll},
    {'q', "quiet", false, kAll},
    {'v', "verbose", false, kRun | kStats},
    {0, "progress", true, kRun},
    {'o', "outdir", true, kRun},
    {'j', "jobs", true, kRun},
    {'t', "threads", true, kRun},
    {'f', "format", true, kRun},
    {0, "memory", true, kRun},
    {0, "max-pixels", true, kRun | kInfo | kStats},
    {0, "max-kernel", true, kRun},
    {0, "max-work", true, kRun | kInfo | kStats},
    {0, "lenient", false, kRun | kInfo | kStats},
    {0, "quality", true, kRun},
    {0, "png-compression", true, kRun},
    {0, "lossless", false, kRun},
    {0, "flatten", false, kRun},
    {0, "background", true, kRun},
    {0, "strip", false, kRun},
    {0, "colour", false, kRun},
    {0, "color", false, kRun},
    {'c', "channel", true, kStats},
    {0, "range", true, kStats},
    {0, "json", false, kStats},
    {0, "plot", true, kStats},
};

const char* CommandName(Command c) {
  switch (c) {
    case Command::Info: return "info";
    case Command::Stats: return "stats";
    case Command::Demo: return "demo";
    default: return "this command";
  }
}

unsigned CommandBit(Command c) {
  switch (c) {
    case Command::Info: return kInfo;
    case Command::Stats: return kStats;
    case Command::Demo: return kDemo;
    default: return kRun;
  }
}

std::uint64_t ParseWhole(const std::string& text, const std::string& option, std::uint64_t lo,
                         std::uint64_t hi) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
  if (!digits || *end != '\0' || errno == ERANGE || v < lo || v > hi)
    throw UsageError(option + " must be a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not '" + text + "'");
  return v;
}

void ParseRange(const std::string& r, StatsOptions& so) {
  const std::size_t dots = r.find("..");
  const std::string bad = "--range must be FIRST..LAST with 0 <= FIRST <= LAST <= 255, not '" + r + "'";
  if (dots == std::string::npos) throw UsageError(bad);
  const std::string a = r.substr(0, dots), b = r.substr(dots + 2);
  auto number = [&](const std::string& t) -> long {
    char* end = nullptr;
    if (t.empty() || !(t[0] >= '0' && t[0] <= '9')) throw UsageError(bad);
    const long v = std::strtol(t.c_str(), &end, 10);
    if (*end != '\0' || v > 255) throw UsageError(bad);
    return v;
  };
  const long first = number(a), last = number(b);
  if (first > last) throw UsageError("--range " + r + " is not in order: FIRST must not exceed LAST");
  so.first = static_cast<std::int16_t>(first);
  so.last = static_cast<std::int16_t>(last);
}

// A colour as a name, #RRGGBB or R,G,B; stored blue, green, red.
void ParseColour(const std::string& text, std::uint8_t bgr[3]) {
  static const struct {
    const char* name;
    std::uint8_t r, g, b;
  } kNames[] = {{"white", 255, 255, 255}, {"black", 0, 0, 0},     {"grey", 128, 128, 128},
                {"gray", 128, 128, 128},  {"red", 255, 0, 0},     {"green", 0, 128, 0},
                {"blue", 0, 0, 255},      {"yellow", 255, 255, 0}, {"cyan", 0, 255, 255},
                {"magenta", 255, 0, 255}};
  for (const auto& n : kNames)
    if (text == n.name) {
      bgr[0] = n.b, bgr[1] = n.g, bgr[2] = n.r;
      return;
    }
  const std::string bad = "--background must be a colour name (white, black, grey, red, ...), "
                          "#RRGGBB or R,G,B, not '" + text + "'";
  unsigned rgb[3] = {0, 0, 0};
  if (text.size() == 7 && text[0] == '#') {
    for (int i = 0; i < 3; ++i) {
      const std::string hex = text.substr(1 + 2 * static_cast<std::size_t>(i), 2);
      char* end = nullptr;
      if (!std::isxdigit(static_cast<unsigned char>(hex[0])) || !std::isxdigit(static_cast<unsigned char>(hex[1])))
        throw UsageError(bad);
      rgb[i] = static_cast<unsigned>(std::strtoul(hex.c_str(), &end, 16));
    }
  } else {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t comma = text.find(',', at);
      if ((i < 2) != (comma != std::string::npos)) throw UsageError(bad);
      rgb[i] = static_cast<unsigned>(ParseWhole(text.substr(at, comma - at), "--background", 0, 255));
      at = comma + 1;
    }
  }
  bgr[0] = static_cast<std::uint8_t>(rgb[2]);
  bgr[1] = static_cast<std::uint8_t>(rgb[1]);
  bgr[2] = static_cast<std::uint8_t>(rgb[0]);
}

void Apply(Options& o, const OptionEntry& entry, const std::string& value) {
  const std::string name = std::string("--") + entry.longName;
  const std::string opt = entry.longName;
  if (opt == "help") o.help = true;
  else if (opt == "version") o.version = true;
  else if (opt == "quiet") o.quiet = true;
  else if (opt == "verbose") o.verbose = true;
  else if (opt == "progress") {
    if (value == "auto") o.progress = ProgressStyle::Auto;
    else if (value == "plain") o.progress = ProgressStyle::Plain;
    else if (value == "none") o.progress = ProgressStyle::None;
    else throw UsageError("--progress must be auto, plain or none, not '" + value + "'");
  } else if (opt == "outdir") {
    if (value.empty()) throw UsageError("--outdir needs a directory");
    o.outdir = value;
  } else if (opt == "jobs") o.jobs = static_cast<unsigned>(ParseWhole(value, name, 1, 1024));
  else if (opt == "threads") o.threads = static_cast<unsigned>(ParseWhole(value, name, 1, 1024));
  else if (opt == "format") o.format = FormatFromWord(value);
  else if (opt == "memory") o.memory = ParseByteSize(value, name);
  else if (opt == "max-pixels") {
    o.limits.maxPixels = ParseWhole(value, name, 1, 1ull << 40);
    o.chain.maxPixels = o.limits.maxPixels;
  } else if (opt == "max-work") o.limits.maxWork = ParseWhole(value, name, 1, 1ull << 50);
  else if (opt == "lenient") o.limits.lenient = true;
  else if (opt == "max-kernel") o.chain.maxKernelWeights = ParseWhole(value, name, 1, 1ull << 30);
  else if (opt == "quality") o.write.quality = static_cast<int>(ParseWhole(value, name, 1, 100));
  else if (opt == "png-compression")
    o.write.pngCompression = static_cast<int>(ParseWhole(value, name, 0, 9));
  else if (opt == "lossless") o.write.lossless = true;
  else if (opt == "flatten") o.flatten = true;
  else if (opt == "background") ParseColour(value, o.background);
  else if (opt == "strip") o.write.strip = true;
  else if (opt == "colour" || opt == "color") o.write.colour = true;
  else if (opt == "channel") {
    const std::string c = value == "all" ? "rgbl" : value;
    if (c.empty() || c.find_first_not_of("rgbl") != std::string::npos)
      throw UsageError("--channel must be letters of r, g, b, l (or all), not '" + value + "'");
    o.stats.channels = c;
  } else if (opt == "range") ParseRange(value, o.stats);
  else if (opt == "json") o.stats.json = true;
  else if (opt == "plot") {
    if (value.empty()) throw UsageError("--plot needs a file name");
    o.stats.plot = value;
  }
}

}  // namespace

std::uint64_t ParseByteSize(const std::string& text, const std::string& option) {
  std::string digits = text;
  std::uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': unit = 1ull << 10; break;
      case 'm': case 'M': unit = 1ull << 20; break;
      case 'g': case 'G': unit = 1ull << 30; break;
      case 't': case 'T': unit = 1ull << 40; break;
      default: break;
    }
    if (unit != 1) digits.pop_back();
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
  if (digits.empty() || !(digits[0] >= '0' && digits[0] <= '9') || *end != '\0' ||
      errno == ERANGE || v == 0 || v > (1ull << 50) / unit)
    throw UsageError(option + " must be a size such as 512M or 2G, not '" + text + "'");
  return v * unit;
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options o;
  struct Seen {
    const OptionEntry* entry;
    std::string value;
    std::string as;  // as written, for the message
  };
  std::vector<Seen> seen;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (ended || a.size() < 2 || a[0] != '-') {
      o.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      ended = true;
      continue;
    }
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionEntry* entry = nullptr;
      for (const OptionEntry& s : kOptions)
        if (name == s.longName) entry = &s;
      if (entry == nullptr) throw UsageError("unknown option '" + a + "' (see qvimage --help)");
      std::string value;
      if (entry->takesValue) {
        if (eq != std::string::npos) value = a.substr(eq + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else throw UsageError("--" + name + " needs a value");
      } else if (eq != std::string::npos) {
        throw UsageError("--" + name + " takes no value");
      }
      seen.push_back({entry, value, "--" + name});
      continue;
    }
    // One or more short options: -q, -qj4, -j 4, -o DIR.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const OptionEntry* entry = nullptr;
      for (const OptionEntry& s : kOptions)
        if (s.shortName != 0 && s.shortName == a[k]) entry = &s;
      if (entry == nullptr)
        throw UsageError("unknown option '-" + std::string(1, a[k]) + "' (see qvimage --help)");
      std::string value;
      if (entry->takesValue) {
        if (k + 1 < a.size()) value = a.substr(k + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else throw UsageError(std::string("-") + a[k] + " needs a value");
        seen.push_back({entry, value, std::string("-") + a[k]});
        break;
      }
      seen.push_back({entry, value, std::string("-") + a[k]});
    }
  }
  if (!o.positional.empty() && o.positional[0] != "-") {
    const std::string& first = o.positional[0];
    if (first == "info") o.command = Command::Info;
    else if (first == "stats") o.command = Command::Stats;
    else if (first == "demo") o.command = Command::Demo;
    if (o.command != Command::Run) o.positional.erase(o.positional.begin());
  }
  for (const Seen& s : seen) {
    if ((s.entry->applies & CommandBit(o.command)) == 0)
      throw UsageError(s.as + (o.command == Command::Run
                                   ? std::string(" applies to ") +
                                         ((s.entry->applies & kStats) ? "stats" : "other commands") +
                                         " only"
                                   : std::string(" does not apply to ") + CommandName(o.command)));
    Apply(o, *s.entry, s.value);
  }
  return o;
}

}  // namespace qvtool
