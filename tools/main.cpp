// qvimage: apply a chain of operations to an image file, or to many in parallel.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "image_io.h"
#include "operations.h"

namespace qvtool {
namespace {

constexpr const char* kVersion = "1.0.0";

const char* kUsage = R"(Usage:
  qvimage [OPTIONS] INPUT [OPERATION...] OUTPUT
  qvimage [OPTIONS] -o DIR INPUT... [OPERATION...]     (batch: many files in parallel)
  qvimage info FILE...
  qvimage stats [--channel r|g|b|l|rgbl] [--range A..B] [--json] [--plot PLOT.png] FILE
  qvimage demo [DIR]                                   (default DIR: ./demo)

Reads INPUT (BMP or PNG, told apart by content), applies the operations in the order
given and writes OUTPUT (format from its name: .png or .bmp, always 24-bit). Every
input becomes a 24-bit bottom-up image first. The output is written to a temporary
file beside it and renamed into place; an OUTPUT that names the input is refused.

Files: BMP with BITMAPINFOHEADER or V4/V5 headers, 1/4/8-bit with colour table,
16/24/32-bit, bottom-up or top-down, BI_RGB or BI_BITFIELDS; PNG of every colour
type and bit depth. Alpha (PNG alpha and transparency, the fourth byte of 32-bit
BMP) is dropped: the colour samples are kept as stored, not blended. 16-bit PNG
samples are scaled to 8 bits with rounding (v * 255 / 65535). Inputs are limited to
32767 pixels per side, 67,108,864 pixels (--max-pixels) and 512 MiB per file.

Options:
  -o, --outdir DIR    batch mode: write each result to DIR/NAME.EXT
  -j, --jobs N        batch mode: files processed at once (default: all cores)
  -f, --format F      batch mode: png or bmp (default: the input's own)
  -q, --quiet         no progress on stderr
      --max-pixels N  refuse inputs with more pixels than N
  -h, --help          this text
      --version       the version
  --                  everything after this is a file or an operation

)";

const char* kExitHelp = R"(
Exit status: 0 success; 1 an operation failed or the output could not be written;
2 usage error (unknown operation, bad argument, output naming the input);
3 an input file is missing, unreadable, not BMP or PNG, malformed, truncated or too
large. Batch mode gives the highest status of the files that failed.
)";

// A progress bar on stderr, fed by the library's row reports.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() { Clear(); }
  void Start(const std::string& label) {
    label_ = label;
    lastPercent_ = -1;
    pass_ = 1;
    lastRow_ = -1;
  }
  void Report(std::int32_t row, std::int32_t rows) {
    if (!enabled_ || rows <= 0) return;
    if (row < lastRow_) ++pass_;  // auto levels walks the rows twice
    lastRow_ = row;
    const int percent = static_cast<int>((static_cast<std::int64_t>(row) + 1) * 100 / rows);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string label = label_ + (pass_ > 1 ? " (pass " + std::to_string(pass_) + ")" : "");
    std::fprintf(stderr, "\r%-24.24s [%.*s%*s] %3d%%", label.c_str(), filled,
                 "##############################", kWidth - filled, "", percent);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::string label_;
  int lastPercent_ = -1;
  int pass_ = 1;
  std::int32_t lastRow_ = -1;
};

void ApplyChain(qvimage::Image& image, const std::vector<Operation>& chain, const std::string& file,
                ProgressBar* bar) {
  for (const Operation& op : chain) {
    if (bar != nullptr) bar->Start(op.word);
    try {
      op.apply(image);
    } catch (const qvimage::Error& e) {
      throw ToolError(kExitFailed, file + ": " + op.word + ": " + e.what());
    } catch (const ToolError& e) {
      throw ToolError(e.code(), file + ": " + e.what());
    }
    if (bar != nullptr) bar->Clear();
  }
}

struct Options {
  bool quiet = false;
  std::string outdir;
  bool batch = false;
  unsigned jobs = 0;
  std::string format;
  ReadLimits limits;
  std::vector<std::string> positional;
};

std::uint64_t ParseCount(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE || v == 0)
    throw UsageError(std::string(what) + " must be a positive whole number, not '" + text + "'");
  return v;
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::string {
      if (const std::size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0)
        return a.substr(eq + 1);
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };
    auto is = [&](const char* s, const char* l) {
      return a == s || a == l || (a.rfind(std::string(l) + "=", 0) == 0);
    };
    if (ended || a.empty() || a[0] != '-' || a == "-") {
      o.positional.push_back(a);
    } else if (a == "--") {
      ended = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (is("-o", "--outdir")) {
      o.outdir = value("--outdir");
      o.batch = true;
    } else if (is("-j", "--jobs")) {
      const std::uint64_t n = ParseCount(value("--jobs"), "--jobs");
      o.jobs = static_cast<unsigned>(std::min<std::uint64_t>(n, 1024));
    } else if (is("-f", "--format")) {
      o.format = value("--format");
      if (o.format != "png" && o.format != "bmp")
        throw UsageError("--format must be png or bmp, not '" + o.format + "'");
    } else if (is("", "--max-pixels")) {
      o.limits.maxPixels = ParseCount(value("--max-pixels"), "--max-pixels");
    } else {
      throw UsageError("unknown option '" + a + "' (see qvimage --help)");
    }
  }
  return o;
}

int RunSingle(const Options& o) {
  if (o.positional.size() < 2)
    throw UsageError("needs an input and an output file (see qvimage --help)");
  const std::string& input = o.positional.front();
  const std::string& output = o.positional.back();
  if (IsOperationWord(output))
    throw UsageError("the last argument '" + output +
                     "' is an operation; it must be the output file");
  const std::vector<std::string> words(o.positional.begin() + 1, o.positional.end() - 1);
  for (const std::string& w : words)
    if (!IsOperationWord(w)) throw UsageError("unknown operation '" + w + "' (see qvimage --help)");
  const std::vector<Operation> chain = ParseChain(words);
  const FileFormat format = FormatFromName(output);
  if (output == input || SameFile(output, input))
    throw UsageError(output + ": output would overwrite the input " + input);

  DecodedImage decoded = ReadImageFile(input, o.limits);
  ProgressBar bar(!o.quiet && ::isatty(STDERR_FILENO) == 1);
  {
    qvimage::ScopedProgress progress(
        [&bar](std::int32_t row, std::int32_t rows) { bar.Report(row, rows); });
    ApplyChain(decoded.image, chain, input, &bar);
  }
  WriteImageFile(output, decoded.image, format, {input});
  return kExitOk;
}

std::string Stem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

int RunBatch(const Options& o) {
  std::vector<std::string> inputs, words;
  for (const std::string& p : o.positional)
    (words.empty() && !IsOperationWord(p) ? inputs : words).push_back(p);
  if (inputs.empty()) throw UsageError("batch mode needs at least one input file");
  const std::vector<Operation> chain = ParseChain(words);

  std::error_code ec;
  std::filesystem::create_directories(o.outdir, ec);
  if (ec) throw OutputError(o.outdir, "cannot create the directory: " + ec.message());

  // Output names, decided up front so that two inputs never write one file.
  std::vector<std::string> outputs;
  std::map<std::string, std::string> claimed;
  for (const std::string& in : inputs) {
    std::string ext = o.format;
    if (ext.empty()) {
      std::string own = std::filesystem::path(in).extension().string();
      std::transform(own.begin(), own.end(), own.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      ext = own == ".bmp" || own == ".dib" ? "bmp" : "png";
    }
    const std::string out = (std::filesystem::path(o.outdir) / (Stem(in) + "." + ext)).string();
    if (auto [it, fresh] = claimed.emplace(out, in); !fresh)
      throw UsageError(in + " and " + it->second + " would both be written to " + out);
    outputs.push_back(out);
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned jobs =
      std::min<unsigned>(o.jobs == 0 ? cores : o.jobs, static_cast<unsigned>(inputs.size()));
  const bool showProgress = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<int> worst{kExitOk};
  std::mutex printLock;

  // The library's row callback is global, so no callback is installed here: each
  // worker reports whole files.
  auto worker = [&] {
    for (std::size_t i = next++; i < inputs.size(); i = next++) {
      int code = kExitOk;
      std::string message;
      try {
        DecodedImage decoded = ReadImageFile(inputs[i], o.limits);
        ApplyChain(decoded.image, chain, inputs[i], nullptr);
        WriteImageFile(outputs[i], decoded.image, FormatFromName(outputs[i]), inputs);
      } catch (const ToolError& e) {
        code = e.code();
        message = e.what();
      } catch (const std::exception& e) {
        code = kExitFailed;
        message = inputs[i] + ": " + e.what();
      }
      const std::size_t done = ++finished;
      std::lock_guard<std::mutex> guard(printLock);
      if (code != kExitOk) {
        std::fprintf(stderr, "qvimage: %s\n", message.c_str());
        int seen = worst.load();
        while (code > seen && !worst.compare_exchange_weak(seen, code)) {
        }
      } else if (showProgress) {
        std::fprintf(stderr, "[%zu/%zu] %s -> %s\n", done, inputs.size(), inputs[i].c_str(),
                     outputs[i].c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  return worst.load();
}

int RunInfo(const Options& o) {
  if (o.positional.size() < 2) throw UsageError("info needs a file");
  int worst = kExitOk;
  for (std::size_t i = 1; i < o.positional.size(); ++i) {
    try {
      const DecodedImage d = ReadImageFile(o.positional[i], o.limits);
      if (i > 1) std::fputs("\n", stdout);
      std::fputs(InfoText(o.positional[i], d.info).c_str(), stdout);
    } catch (const ToolError& e) {
      std::fprintf(stderr, "qvimage: %s\n", e.what());
      worst = std::max(worst, static_cast<int>(e.code()));
    }
  }
  return worst;
}

int RunStats(const std::vector<std::string>& args) {
  StatsOptions so;
  std::vector<std::string> rest;
  ReadLimits limits;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      return args[++i];
    };
    if (a == "--json") {
      so.json = true;
    } else if (a == "--channel" || a == "-c") {
      const std::string c = value("--channel");
      so.channels = c == "all" ? "rgbl" : c;
      if (so.channels.empty() || so.channels.find_first_not_of("rgbl") != std::string::npos)
        throw UsageError("--channel must be letters of r, g, b, l, not '" + c + "'");
    } else if (a == "--plot") {
      so.plot = value("--plot");
      FormatFromName(so.plot);
    } else if (a == "--range") {
      const std::string r = value("--range");
      const std::size_t dots = r.find("..");
      char* e1 = nullptr;
      char* e2 = nullptr;
      long first = -1, last = -1;
      if (dots != std::string::npos) {
        const std::string a1 = r.substr(0, dots), a2 = r.substr(dots + 2);
        first = std::strtol(a1.c_str(), &e1, 10);
        last = std::strtol(a2.c_str(), &e2, 10);
        if (a1.empty() || a2.empty() || *e1 != '\0' || *e2 != '\0') first = -1;
      }
      if (first < 0 || last > 255 || first > 255 || last < 0)
        throw UsageError("--range must be FIRST..LAST within 0..255, not '" + r + "'");
      so.first = static_cast<std::int16_t>(first);
      so.last = static_cast<std::int16_t>(last);
    } else if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("unknown stats option '" + a + "'");
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 1) throw UsageError("stats needs exactly one file");
  const DecodedImage d = ReadImageFile(rest[0], limits);
  if (!so.plot.empty()) {
    if (so.plot == rest[0] || SameFile(so.plot, rest[0]))
      throw UsageError(so.plot + ": output would overwrite the input");
    WriteImageFile(so.plot, HistogramPlot(d.image, so.channels), FormatFromName(so.plot),
                   {rest[0]});
  }
  std::fputs(StatsText(rest[0], d.image, so).c_str(), stdout);
  return kExitOk;
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(OperationHelp(), stdout);
      std::fputs(kExitHelp, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("qvimage %s\n", kVersion);
      return kExitOk;
    }
  }
  if (args[0] == "stats") return RunStats(std::vector<std::string>(args.begin() + 1, args.end()));
  const Options o = ParseOptions(args);
  if (!o.positional.empty() && !o.batch) {
    const std::string& command = o.positional[0];
    if (command == "info") return RunInfo(o);
    if (command == "demo") {
      if (o.positional.size() > 2) throw UsageError("demo takes at most one directory");
      const std::string dir = o.positional.size() == 2 ? o.positional[1] : "demo";
      const std::vector<std::string> files = RunDemo(dir, o.quiet);
      std::printf("qvimage demo: wrote %zu files; open %s/index.html\n", files.size(), dir.c_str());
      return kExitOk;
    }
  }
  return o.batch ? RunBatch(o) : RunSingle(o);
}

}  // namespace
}  // namespace qvtool

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return qvtool::Main(args);
  } catch (const qvtool::ToolError& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return e.code();
  } catch (const qvimage::Error& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return qvtool::kExitFailed;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qvimage: out of memory\n");
    return qvtool::kExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvimage: %s\n", e.what());
    return qvtool::kExitFailed;
  }
}
