// Running a chain over one file or many, and the info and stats commands.
#include "run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors.h"
#include "formats/format.h"
#include "platform.h"

namespace qvtool {
namespace {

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

// -v: one line per step with the time it took.
class StepLog {
 public:
  explicit StepLog(bool enabled) : enabled_(enabled) {}
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Done(const std::string& what) {
    if (!enabled_) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    std::fprintf(stderr, "qvimage: %s (%.1f ms)\n", what.c_str(), ms);
  }

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_{};
};

std::string Size(const qvimage::Image& img) {
  return std::to_string(img.width()) + "x" + std::to_string(img.rows());
}

// Alpha goes with the picture into outputs that hold it; for the others, and with
// --flatten, the colour is composited onto the background before any operation.
void PrepareAlpha(DecodedImage& decoded, FileFormat output, const Options& o) {
  if (decoded.alpha && (o.flatten || !FormatHoldsAlpha(output))) Flatten(decoded, o.background);
}

void ApplyChain(DecodedImage& decoded, const std::vector<Operation>& chain, const std::string& file,
                ProgressBar* bar, StepLog& log) {
  qvimage::Image& image = decoded.image;
  for (const Operation& op : chain) {
    if (bar != nullptr) bar->Start(op.word);
    log.Start();
    try {
      ApplyStep(op, image, &decoded.alpha);
    } catch (const qvimage::Error& e) {
      throw ToolError(kExitFailed, file + ": " + op.word + ": " + e.what());
    } catch (const ToolError& e) {
      throw ToolError(e.code(), file + ": " + e.what());
    }
    if (bar != nullptr) bar->Clear();
    log.Done(op.word + " -> " + Size(image));
  }
}

// A name that is neither an existing file nor shaped like one, given where an
// input belongs, is most likely a mistyped command.
bool ShapedLikeFile(const std::string& word) {
  return word.find('.') != std::string::npos ||
         word.find_first_of(platform::kPathSeparators) != std::string::npos;
}

bool Exists(const std::string& word) {
  std::error_code ec;
  return std::filesystem::exists(platform::PathFromUtf8(word), ec);
}

bool LooksLikeCommand(const std::string& word) {
  return word != "-" && !ShapedLikeFile(word) && !Exists(word);
}

bool LooksLikeFile(const std::string& word) { return ShapedLikeFile(word) || Exists(word); }

// The output and its format: a "png:" prefix, else --format, else the extension.
FileFormat OutputFormat(const Options& o, std::string& output) {
  FileFormat format{};
  std::string rest;
  if (SplitFormatPrefix(output, format, rest)) {
    output = rest;
    return format;
  }
  if (o.format) return *o.format;
  return FormatFromName(output);
}

std::string HumanSize(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  else if (bytes >= (1ull << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  else if (bytes >= (1ull << 10))
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / (1ull << 10));
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// The memory budget of the files at once. A file is admitted with its own bytes
// before it is read, and grows by what its picture needs once the header is known.
// A file that cannot fit even alone is refused. When every admitted file waits to
// grow, none could ever give memory back: the oldest goes ahead, past the budget by
// at most the bytes of the files the others hold.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  std::uint64_t total() const { return total_; }
  std::uint64_t Admit(std::uint64_t bytes, const std::string& file) {
    Refuse(bytes, file);
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return used_ + bytes <= total_; });
    used_ += bytes;
    ++running_;
    return nextTicket_++;
  }
  void Grow(std::uint64_t ticket, std::uint64_t held, std::uint64_t bytes, const std::string& file) {
    Refuse(held + bytes, file);
    std::unique_lock<std::mutex> lock(mutex_);
    --running_;
    waiting_.insert(ticket);
    freed_.notify_all();
    freed_.wait(lock, [&] {
      return used_ + bytes <= total_ || (running_ == 0 && *waiting_.begin() == ticket);
    });
    waiting_.erase(ticket);
    ++running_;
    used_ += bytes;
  }
  void Release(std::uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      used_ -= bytes;
      --running_;
    }
    freed_.notify_all();
  }

 private:
  void Refuse(std::uint64_t bytes, const std::string& file) const {
    if (bytes > total_)
      throw InputError(file, "needs about " + HumanSize(bytes) + ", more than the memory budget of " +
                                 HumanSize(total_) + " (--memory raises it)");
  }
  std::uint64_t total_;
  std::uint64_t used_ = 0;
  unsigned running_ = 0;  // admitted files not waiting to grow
  std::uint64_t nextTicket_ = 0;
  std::set<std::uint64_t> waiting_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

// One file's share of the budget, given back when the file is done.
class Reservation {
 public:
  explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
  ~Reservation() {
    if (admitted_) budget_->Release(bytes_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Before the file is read: its size as the system gives it (0 when unknown).
  void Admit(const std::string& file) {
    if (budget_ == nullptr) return;
    std::error_code ec;
    const std::uintmax_t size = file == "-" ? 0 : std::filesystem::file_size(platform::PathFromUtf8(file), ec);
    bytes_ = ec ? 0 : static_cast<std::uint64_t>(size);
    ticket_ = budget_->Admit(bytes_, file);
    admitted_ = true;
  }
  // Up to `total` bytes in all.
  void GrowTo(std::uint64_t total, const std::string& file) {
    if (budget_ == nullptr || total <= bytes_) return;
    budget_->Grow(ticket_, bytes_, total - bytes_, file);
    bytes_ = total;
  }

 private:
  MemoryBudget* budget_;
  bool admitted_ = false;
  std::uint64_t ticket_ = 0;
  std::uint64_t bytes_ = 0;
};

// Reads and decodes one input within a reservation.
DecodedImage ReadWithin(const std::string& input, const ReadLimits& base, Reservation& reservation,
                        const std::vector<Operation>& chain) {
  reservation.Admit(input);
  ReadLimits limits = base;
  const FileBytes bytes = ReadFileBytes(input, limits);
  reservation.GrowTo(bytes.size(), input);
  limits.reserve = [&](std::uint64_t w, std::uint64_t h, std::uint64_t decoderBytes) {
    reservation.GrowTo(FileMemoryCost(bytes.size(), w, h, chain, decoderBytes), input);
  };
  DecodedImage decoded = DecodeImage(bytes, input, limits);
  WarnOfDamage(input, decoded);
  return decoded;
}

}  // namespace

std::uint64_t DefaultMemoryBudget() {
  const std::uint64_t memory = platform::PhysicalMemory();
  return memory == 0 ? 2ull << 30 : memory / 2;
}

std::uint64_t FileMemoryCost(std::uint64_t fileBytes, std::uint64_t width, std::uint64_t height,
                             const std::vector<Operation>& chain, std::uint64_t decoderBytes) {
  return fileBytes + decoderBytes + 6 * width * height + 6 * LargestResult(chain, width, height);
}

void WarnOfDamage(const std::string& file, const DecodedImage& decoded) {
  if (!decoded.damage.empty())
    std::fprintf(stderr, "qvimage: warning: %s: %s; accepted with --lenient, the decoder filled in what is missing\n",
                 file.c_str(), decoded.damage.c_str());
}

int RunSingle(const Options& o) {
  const std::vector<std::string>& p = o.positional;
  if (p.empty()) throw UsageError("needs an input and an output file (see qvimage --help)");
  if (LooksLikeCommand(p.front()))
    throw UsageError("unknown command '" + p.front() +
                     "' (commands: info, stats, demo; or give an input file)");
  if (p.size() < 2) throw UsageError("needs an output file after " + p.front());
  const std::string& input = p.front();
  std::string output = p.back();
  if (IsOperationWord(output))
    throw UsageError("the last argument '" + output +
                     "' is an operation; it must be the output file");
  const std::vector<std::string> words(p.begin() + 1, p.end() - 1);
  for (const std::string& w : words)
    if (!IsOperationWord(w)) {
      if (LooksLikeFile(w))
        throw UsageError("'" + w + "' is not an operation: one input and one output are " +
                         "taken (for many files use -o DIR)");
      throw UsageError("unknown operation '" + w + "' (see qvimage --help)");
    }
  const std::vector<Operation> chain = ParseChain(words, o.chain);
  const FileFormat format = OutputFormat(o, output);
  if (output == "-" && platform::StandardOutputIsTerminal())
    throw UsageError("standard output is a terminal: redirect it or name an output file");
  // "-" as the output is standard output, never a file of that name.
  if (input != "-" && output != "-" && (output == input || SameFile(output, input)))
    throw UsageError(output + ": output would overwrite the input " + input);
  if (input == "-" && output != "-" && platform::IsStandardInput(output))
    throw UsageError(output + ": output would overwrite the input (standard input)");

  StepLog log(o.verbose);
  log.Start();
  // One file against the memory budget when one is given: refused if it cannot fit.
  MemoryBudget budget(o.memory);
  Reservation reservation(o.memory != 0 ? &budget : nullptr);
  DecodedImage decoded = ReadWithin(input, o.limits, reservation, chain);
  log.Done("read " + input + " (" + FormatName(decoded.info.format) + ", " + Size(decoded.image) +
           ")");
  ProgressBar bar(!o.quiet && o.progress == ProgressStyle::Auto &&
                  platform::StandardErrorShowsProgress());
  // One image: every core works on it unless told otherwise.
  qvimage::SetThreads(static_cast<int>(o.threads));
  {
    qvimage::ScopedProgress progress(
        [&bar](std::int32_t row, std::int32_t rows) { bar.Report(row, rows); });
    PrepareAlpha(decoded, format, o);
    ApplyChain(decoded, chain, input, &bar, log);
  }
  log.Start();
  const WriteExtras extras = ExtrasFor(decoded, o.write, format);
  WriteImageFile(output, decoded.image, format, {input}, o.write, extras);
  log.Done("wrote " + output + " (" + FormatName(format) + ")");
  return kExitOk;
}

int RunBatch(const Options& o) {
  std::vector<std::string> inputs, words;
  for (const std::string& p : o.positional)
    (words.empty() && !IsOperationWord(p) ? inputs : words).push_back(p);
  if (inputs.empty()) throw UsageError("batch mode needs at least one input file");
  // One input and an -o that is neither an existing directory nor written as one
  // (with a trailing separator): the user named the output file, as other image
  // tools read -o, and no directory is made.
  if (inputs.size() == 1) {
    std::error_code dirError;
    const bool asDirectory =
        std::string_view(platform::kPathSeparators).find(o.outdir.back()) != std::string_view::npos;
    if (!asDirectory && !std::filesystem::is_directory(platform::PathFromUtf8(o.outdir), dirError)) {
      FileFormat format{};
      std::string rest;
      bool named = o.format.has_value() || SplitFormatPrefix(o.outdir, format, rest);
      if (!named) {
        try {
          FormatFromName(o.outdir);
          named = true;
        } catch (const ToolError&) {
        }
      }
      if (!named)
        throw UsageError("-o " + o.outdir + ": no such directory, and not a file name with an " +
                         "image extension (end it with / to create the directory, or name the " +
                         "output file, e.g. " + o.outdir + ".png)");
      Options single = o;
      single.outdir.clear();
      single.positional = inputs;
      single.positional.insert(single.positional.end(), words.begin(), words.end());
      single.positional.push_back(o.outdir);
      return RunSingle(single);
    }
  }
  for (const std::string& in : inputs)
    if (in == "-") throw UsageError("batch mode reads files, not standard input");
  const std::vector<Operation> chain = ParseChain(words, o.chain);

  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUtf8(o.outdir), ec);
  if (ec) throw OutputError(o.outdir, "cannot create the directory: " + ec.message());

  // Output names, decided up front so that two inputs never write one file.
  std::vector<std::string> outputs;
  std::vector<FileFormat> formats;
  std::map<std::string, std::string> claimed;
  for (const std::string& in : inputs) {
    FileFormat format = DefaultOutputFormat();
    if (o.format) {
      format = *o.format;
    } else {
      // The input's own format where it can be written, else the default.
      try {
        format = FormatFromName(in);
      } catch (const ToolError&) {
        format = DefaultOutputFormat();
      }
    }
    const std::string ext = FormatOf(format).extensions.front();
    std::filesystem::path name = platform::PathFromUtf8(in).stem();
    name += "." + ext;
    const std::string out = platform::Utf8FromPath(platform::PathFromUtf8(o.outdir) / name);
    if (auto [it, fresh] = claimed.emplace(platform::NameKey(out), in); !fresh)
      throw UsageError(in + " and " + it->second + " would both be written to " + out);
    outputs.push_back(out);
    formats.push_back(format);
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned jobs =
      std::min<unsigned>(o.jobs == 0 ? cores : o.jobs, static_cast<unsigned>(inputs.size()));
  // The files at once share the cores: each image gets its part of them.
  qvimage::SetThreads(static_cast<int>(o.threads != 0 ? o.threads : std::max(1u, cores / jobs)));
  const bool lines = !o.quiet && o.progress != ProgressStyle::None;
  MemoryBudget budget(o.memory != 0 ? o.memory : DefaultMemoryBudget());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<int> worst{kExitOk};
  std::mutex printLock;
  const std::size_t total = inputs.size();

  // The library's row callback serves one thread, so no callback is installed
  // here: each worker reports whole files.
  auto worker = [&] {
    for (std::size_t i = next++; i < total; i = next++) {
      int code = kExitOk;
      std::string message;
      try {
        StepLog log(o.verbose);
        Reservation reservation(&budget);
        log.Start();
        DecodedImage decoded = ReadWithin(inputs[i], o.limits, reservation, chain);
        log.Done("read " + inputs[i] + " (" + FormatName(decoded.info.format) + ", " +
                 Size(decoded.image) + ")");
        PrepareAlpha(decoded, formats[i], o);
        ApplyChain(decoded, chain, inputs[i], nullptr, log);
        log.Start();
        const WriteExtras extras = ExtrasFor(decoded, o.write, formats[i]);
        WriteImageFile(outputs[i], decoded.image, formats[i], inputs, o.write, extras);
        log.Done("wrote " + outputs[i]);
      } catch (const ToolError& e) {
        code = e.code();
        message = e.what();
      } catch (const std::bad_alloc&) {
        code = kExitFailed;
        message = inputs[i] + ": out of memory";
      } catch (const std::exception& e) {
        code = kExitFailed;
        message = inputs[i] + ": " + e.what();
      }
      std::lock_guard<std::mutex> guard(printLock);
      const std::size_t done = ++finished;
      if (code != kExitOk) {
        ++failed;
        // The message starts with the file's name.
        std::fprintf(stderr, "[%zu/%zu] %s\n", done, total, message.c_str());
        int seen = worst.load();
        while (code > seen && !worst.compare_exchange_weak(seen, code)) {
        }
      } else if (lines) {
        std::fprintf(stderr, "[%zu/%zu] %s -> %s\n", done, total, inputs[i].c_str(),
                     outputs[i].c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  if (lines || failed > 0)
    std::fprintf(stderr, "qvimage: %zu written, %zu failed\n", total - failed.load(),
                 failed.load());
  return worst.load();
}

int RunInfo(const Options& o) {
  if (o.positional.empty()) throw UsageError("info needs a file");
  int worst = kExitOk;
  for (std::size_t i = 0; i < o.positional.size(); ++i) {
    try {
      const DecodedImage d = ReadImageFile(o.positional[i], o.limits);
      WarnOfDamage(o.positional[i], d);
      if (i > 0) std::fputs("\n", stdout);
      std::fputs(InfoText(o.positional[i], d.info, d.metadata).c_str(), stdout);
    } catch (const ToolError& e) {
      std::fprintf(stderr, "qvimage: %s\n", e.what());
      worst = std::max(worst, static_cast<int>(e.code()));
    } catch (const std::bad_alloc&) {
      // One file that cannot be held does not stop the others.
      std::fprintf(stderr, "qvimage: %s: out of memory\n", o.positional[i].c_str());
      worst = std::max(worst, static_cast<int>(kExitFailed));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qvimage: %s: %s\n", o.positional[i].c_str(), e.what());
      worst = std::max(worst, static_cast<int>(kExitFailed));
    }
  }
  return worst;
}

int RunStats(const Options& o) {
  if (o.positional.size() != 1) throw UsageError("stats needs exactly one file");
  const std::string& file = o.positional[0];
  std::string plot = o.stats.plot;
  FileFormat plotFormat = FileFormat::Png;
  const bool svg = plot.size() > 4 && plot.compare(plot.size() - 4, 4, ".svg") == 0;
  if (!plot.empty()) {
    if (!svg) plotFormat = OutputFormat(o, plot);
    if (plot != "-" && (file == "-" ? platform::IsStandardInput(plot)
                                    : plot == file || SameFile(plot, file)))
      throw UsageError(plot + ": output would overwrite the input " + file);
  }
  StepLog log(o.verbose);
  log.Start();
  const DecodedImage d = ReadImageFile(file, o.limits);
  WarnOfDamage(file, d);
  log.Done("read " + file);
  if (svg) {
    const std::string text = HistogramSvg(d.image, o.stats.channels);
    WriteFileAtomically(plot, std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } else if (!plot.empty()) {
    WriteImageFile(plot, HistogramPlot(d.image, o.stats.channels), plotFormat, {file});
  }
  std::fputs(StatsText(file, d.image, o.stats).c_str(), stdout);
  return kExitOk;
}

int RunDemoCommand(const Options& o) {
  if (o.positional.size() > 1) throw UsageError("demo takes at most one directory");
  const std::string dir = o.positional.size() == 1 ? o.positional[0] : "demo";
  const std::vector<std::string> files = RunDemo(dir, o.quiet);
  std::printf("qvimage demo: wrote %zu files; open %s/index.html\n", files.size(), dir.c_str());
  return kExitOk;
}

}  // namespace qvtool
