// Helpers of the tool's tests: running the binary, a scratch directory, small
// pictures addressed in picture coordinates, and file fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_io.h"
#include "qvimage.hpp"
#include "tool_emulator.h"

extern char** environ;

namespace tooltest {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The words that start the tool: its path, behind the emulator that runs the tests
// in a cross build (a child process of a test would not start a target binary on
// its own).
inline std::vector<std::string> ToolCommand() {
  std::vector<std::string> words = QVIMAGE_TOOL_EMULATOR;
  words.push_back(QVIMAGE_TOOL_PATH);
  return words;
}
inline bool ToolRunsUnderEmulator() { return ToolCommand().size() > 1; }

// In a child process: becomes the tool (behind the emulator in a cross build) with
// `args`; status 127 when it cannot be started.
[[noreturn]] inline void ExecTool(const std::vector<std::string>& args) {
  std::vector<std::string> store = ToolCommand();
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Whether a run's memory can be limited and measured: not under the address
// sanitizer (its shadow memory needs the address space) nor an emulator (whose
// address space and resident memory are its own).
inline bool MemoryMeasured() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return !ToolRunsUnderEmulator();
#endif
}

struct Limited {
  int status = -1;
  long peakKiB = 0;
  std::string err;
};

// Runs the tool with its address space capped at `limitBytes` where MemoryMeasured(),
// standard error into `errFile` and standard output into `outFile` (kept as it is
// when empty), and reports its status, peak resident memory and standard error.
inline Limited RunLimited(const std::vector<std::string>& args, const std::string& errFile,
                          std::uint64_t limitBytes, const std::string& outFile = "") {
  Limited result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (MemoryMeasured()) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = limitBytes;
      ::setrlimit(RLIMIT_AS, &limit);
    }
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    if (!outFile.empty()) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
    }
    ExecTool(args);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#if defined(__APPLE__)
  result.peakKiB = usage.ru_maxrss / 1024;  // bytes there, KiB elsewhere
#else
  result.peakKiB = usage.ru_maxrss;
#endif
  result.err = Slurp(errFile);
  return result;
}

// What a shell command line that starts the target binary must begin with: the
// emulator's words, quoted, and a space; nothing in a native build.
inline std::string ShellEmulatorPrefix() {
  std::string prefix;
  const std::vector<std::string> words = QVIMAGE_TOOL_EMULATOR;
  for (const std::string& word : words) {
    prefix += '\'';
    for (const char c : word) prefix += c == '\'' ? std::string("'\\''") : std::string(1, c);
    prefix += "' ";
  }
  return prefix;
}

// Runs the tool with `args`, stdout and stderr to files, stdin from `input` (a file;
// /dev/null when empty).
inline Run RunTool(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& input = "") {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("qvtool-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string outPath = dir + "/out", errPath = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argvStore;
  if (!cwd.empty()) {
    // posix_spawn has no portable chdir action: go through the shell's cd.
    argvStore = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
  }
  const std::vector<std::string> tool = ToolCommand();
  argvStore.insert(argvStore.end(), tool.begin(), tool.end());
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Run run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = Slurp(outPath);
  run.err = Slurp(errPath);
  return run;
}

// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvtool-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// Picture coordinates: x to the right, y down from the top-left corner.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

inline Rgb PixelAt(const qvimage::Image& img, std::int32_t x, std::int32_t y) {
  const std::uint32_t memRow = img.height() > 0 ? static_cast<std::uint32_t>(img.height() - 1 - y)
                                                : static_cast<std::uint32_t>(y);
  const std::uint8_t* p = img.Row(memRow).data() + 3 * static_cast<std::size_t>(x);
  return Rgb{p[2], p[1], p[0]};
}
inline void SetPixel(qvimage::Image& img, std::int32_t x, std::int32_t y, Rgb c) {
  std::uint8_t* p = img.Row(static_cast<std::uint32_t>(img.height() - 1 - y)).data() +
                    3 * static_cast<std::size_t>(x);
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

// A picture with no symmetry: every pixel differs from every other one.
inline qvimage::Image AsymmetricPicture(std::int32_t w, std::int32_t h, std::uint32_t seed = 1) {
  qvimage::Image img = qvimage::Image::Create(w, h);
  std::uint32_t s = seed;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      SetPixel(img, x, y,
               Rgb{static_cast<std::uint8_t>(10 * x + 3 * y), static_cast<std::uint8_t>(20 * y + x),
                   static_cast<std::uint8_t>(s >> 24)});
    }
  return img;
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string s = Slurp(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
inline qvimage::Image ReadPicture(const std::string& path) {
  return qvtool::ReadImageFile(path, qvtool::ReadLimits{}).image;
}

inline void ExpectSamePixels(const qvimage::Image& a, const qvimage::Image& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.rows(), b.rows());
  for (std::int32_t y = 0; y < static_cast<std::int32_t>(a.rows()); ++y)
    for (std::int32_t x = 0; x < a.width(); ++x)
      ASSERT_EQ(PixelAt(a, x, y), PixelAt(b, x, y)) << "at x " << x << ", y " << y;
}

// The JPEG with an EXIF segment carrying `orientation`, big- or little-endian.
inline std::vector<std::uint8_t> WithExifOrientation(const std::vector<std::uint8_t>& jpeg,
                                                     int orientation, bool little) {
  std::vector<std::uint8_t> tiff = little ? std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                                                      0x12, 0x01, 3, 0, 1, 0, 0, 0}
                                          : std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                                                      0x01, 0x12, 0, 3, 0, 0, 0, 1};
  const auto o = static_cast<std::uint8_t>(orientation);
  if (little) tiff.insert(tiff.end(), {o, 0, 0, 0, 0, 0, 0, 0});
  else tiff.insert(tiff.end(), {0, o, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
  app1[3] = static_cast<std::uint8_t>(app1.size() - 2);
  // After the start-of-image marker.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.reserve(jpeg.size() + app1.size());
  for (std::uint8_t b : app1) out.push_back(b);
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

}  // namespace tooltest
