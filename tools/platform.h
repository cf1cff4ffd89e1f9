// What the tool takes from the operating system, in one place: the command line,
// reading a regular file, replacing a file in one step, the standard streams,
// telling two names of one file apart, the machine's memory and the program's own
// path. platform_posix.cpp and platform_windows.cpp implement it; file names are
// UTF-8 strings on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qvtool::platform {

// The characters that end a directory's name in a path: "/" and, on Windows, "\".
extern const char* const kPathSeparators;
bool IsPathSeparator(char c);

// Two names of files in one directory are one name when their keys are equal:
// Windows ignores case (here: of ASCII letters).
std::string NameKey(const std::string& name);

// The arguments after the program's name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// A regular file open for reading. Opening refuses directories, devices and pipes
// (a pipe is not waited on) with an InputError naming the file.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes; 0 at the end of the file. Throws InputError.
  std::size_t Read(std::uint8_t* data, std::size_t n);

 private:
  std::string path_;
  std::intptr_t handle_;
  std::uint64_t size_ = 0;
};

// Standard input and output as bytes, never translated. ReadStandardInput gives 0 at
// the end and throws InputError; WriteStandardOutput writes everything or throws
// OutputError.
std::size_t ReadStandardInput(std::uint8_t* data, std::size_t n);
void WriteStandardOutput(std::span<const std::uint8_t> bytes);

bool StandardOutputIsTerminal();
// True when standard error is a terminal that can redraw a line in place (carriage
// return and erase to the end of the line).
bool StandardErrorShowsProgress();

// Opens the null device on each of standard input, output and error that is closed,
// so that no file the tool opens later takes their numbers.
void SecureStandardDescriptors();
// Interruption (Ctrl-C, SIGTERM, SIGHUP; a console's close on Windows) removes the
// temporary files being written, then ends the process with 128 + the signal's
// number (130, 143, 129).
void InstallInterruptHandlers();

// True when `path` names the file that standard input reads.
bool IsStandardInput(const std::string& path);

// Writes the pieces, one after another, to a new file beside `path` and puts it in
// place of `path` in one step, so a reader sees the old file or the new one and a
// failure leaves no partial output. A file that replaces another reaches the disk
// first and keeps its permissions (and owner and group where the process may set
// them); a symbolic link stays and its target is replaced. An existing FIFO or
// character device is written as a stream, never replaced; other special files are
// refused. Throws OutputError, also when `path` is a directory.
void ReplaceContents(const std::string& path,
                     std::span<const std::span<const std::uint8_t>> pieces);

// True when both paths name one existing file (through links or other spellings too).
bool SameFile(const std::string& a, const std::string& b);

// The machine's physical memory in bytes, as far as this process can address it;
// 0 when unknown.
std::uint64_t PhysicalMemory();

// This program's own file; empty when unknown.
std::filesystem::path ExecutablePath();

// A path as one word for the system's usual shell, quoted where it needs it.
std::string ShellWord(const std::string& text);

// Conversions between UTF-8 names and std::filesystem paths.
inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qvtool::platform
