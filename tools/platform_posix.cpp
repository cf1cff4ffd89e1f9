// The platform layer on POSIX systems: file descriptors, mkstemp and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

#include "errors.h"
#include "platform.h"

namespace qvtool::platform {
namespace {

std::string SystemReason() { return std::strerror(errno); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

const char* const kPathSeparators = "/";
bool IsPathSeparator(char c) { return c == '/'; }

std::string NameKey(const std::string& name) { return name; }

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

InputFile::InputFile(const std::string& path) : path_(path), handle_(-1) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw InputError(path, "no such file");
    if (errno == EACCES) throw InputError(path, "permission denied");
    throw InputError(path, "cannot open: " + SystemReason());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw InputError(path, "cannot read: " + SystemReason());
  if (S_ISDIR(st.st_mode)) throw InputError(path, "is a directory");
  if (!S_ISREG(st.st_mode)) throw InputError(path, "is not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
  handle_ = fd.release();
}

InputFile::~InputFile() { ::close(static_cast<int>(handle_)); }

std::size_t InputFile::Read(std::uint8_t* data, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(static_cast<int>(handle_), data, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw InputError(path_, "read error: " + SystemReason());
  }
}

std::size_t ReadStandardInput(std::uint8_t* data, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, data, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw InputError("-", "read error: " + SystemReason());
  }
}

void WriteStandardOutput(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OutputError("standard output", "write error: " + SystemReason());
    }
    done += static_cast<std::size_t>(n);
  }
}

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StandardErrorShowsProgress() { return ::isatty(STDERR_FILENO) == 1; }

void ReplaceContents(const std::string& path,
                     std::span<const std::span<const std::uint8_t>> pieces) {
  struct stat st {};
  const bool replacing = ::stat(path.c_str(), &st) == 0;
  if (replacing && S_ISDIR(st.st_mode)) throw OutputError(path, "is a directory");
  const std::size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".qvimage-XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  FileDescriptor fd(::mkstemp(pattern.data()));
  if (fd.get() < 0)
    throw OutputError(path, "cannot create a file in " + dir + ": " + SystemReason());
  temp.assign(pattern.data());

  bool ok = true;
  std::string why;
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        why = "write error: " + SystemReason();
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
  }
  // A new file gets the usual permissions (mkstemp makes it private).
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  if (ok && ::fchmod(fd.get(), 0666 & ~mask) != 0) {
    ok = false;
    why = "cannot set permissions: " + SystemReason();
  }
  // A file that replaces another reaches the disk before the rename, so that a crash
  // leaves the old file or the new one, never an empty one. A new name has nothing
  // to lose and skips the wait.
  if (ok && replacing && ::fsync(fd.get()) != 0) {
    ok = false;
    why = "write error: " + SystemReason();
  }
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    why = "write error: " + SystemReason();
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    why = "cannot replace the file: " + SystemReason();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    throw OutputError(path, why);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // fails, giving the size it needs
  std::vector<char> name(size + 1u, '\0');
  if (::_NSGetExecutablePath(name.data(), &size) != 0) return {};
  std::filesystem::path self = std::filesystem::canonical(name.data(), ec);
#else
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::filesystem::path() : self;
}

std::string ShellWord(const std::string& text) {
  if (text.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace qvtool::platform
