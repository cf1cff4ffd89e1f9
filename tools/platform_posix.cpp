// The platform layer on POSIX systems: file descriptors, mkstemp and rename.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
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

// The temporary files being written, for the interrupt handler, which may only
// read them: a slot is 0 (free), 1 (being filled or emptied) or 2 (a name).
constexpr int kTempSlots = 256;
struct TempSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
TempSlot gTemps[kTempSlots];

void OnInterrupt(int signal) {
  for (TempSlot& slot : gTemps)
    if (slot.state.load() == 2) ::unlink(slot.path);
  ::_exit(128 + signal);
}

// Signals held off while a temporary file is created and named in a slot, so an
// interruption never finds a file it does not know.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~HoldSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t saved_;
};

// A temporary file's name in a slot for as long as the object lives.
class TempName {
 public:
  TempName() = default;
  ~TempName() { Forget(); }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  void Remember(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (TempSlot& candidate : gTemps) {
      int expected = 0;
      if (candidate.state.compare_exchange_strong(expected, 1)) {
        std::memcpy(candidate.path, path.c_str(), path.size() + 1);
        candidate.state.store(2);
        slot_ = &candidate;
        return;
      }
    }
  }
  void Forget() {
    if (slot_ == nullptr) return;
    slot_->state.store(1);
    slot_->state.store(0);
    slot_ = nullptr;
  }

 private:
  TempSlot* slot_ = nullptr;
};

std::string Directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// The file a name finally stands for: symbolic links followed (the last one may
// dangle: its target is then the file to create).
std::string FollowLinks(const std::string& path) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size() - 1);
    if (n < 0) return at;
    const std::string to(target.data(), static_cast<std::size_t>(n));
    at = to.starts_with('/') ? to : Directory(at) + "/" + to;
  }
  throw OutputError(path, "too many levels of symbolic links");
}

// Writes everything to a descriptor open for writing; false with `why` on failure.
bool WriteAll(int fd, std::span<const std::span<const std::uint8_t>> pieces, std::string& why) {
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        why = "write error: " + SystemReason();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

// An existing FIFO or character device, written in place as a stream.
void WriteStream(const std::string& path, const std::string& target, bool fifo,
                 std::span<const std::span<const std::uint8_t>> pieces) {
  // O_NONBLOCK: a FIFO nobody reads is refused rather than waited on.
  FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (fifo && errno == ENXIO) throw OutputError(path, "is a FIFO that nobody reads");
    throw OutputError(path, "cannot open: " + SystemReason());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string why;
  if (!WriteAll(fd.get(), pieces, why)) throw OutputError(path, why);
  if (::close(fd.release()) != 0) throw OutputError(path, "write error: " + SystemReason());
}

}  // namespace

void SecureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) ::_exit(126);
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller ignores (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

bool IsStandardInput(const std::string& path) {
  struct stat in {}, out{};
  if (::fstat(STDIN_FILENO, &in) != 0 || ::stat(path.c_str(), &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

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
  // What the name stands for, links followed (/dev/stdout and its kind included).
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw OutputError(path, "is a directory");
  if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
    return WriteStream(path, path, S_ISFIFO(st.st_mode), pieces);
  if (exists && !S_ISREG(st.st_mode))
    throw OutputError(path, "is not a regular file (a socket or block device); it is left alone");
  // A regular file, or none yet: the file to replace or create is the last link's
  // target, beside which the temporary file goes.
  const std::string target = FollowLinks(path);
  const bool replacing = exists && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::string dir = Directory(target);
  const std::size_t slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // "." + base + ".qvimage-XXXXXX" must stay within the directory's name limit.
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  constexpr std::size_t kAdded = 1 + 16;
  if (base.size() + kAdded > most) base.resize(most > kAdded ? most - kAdded : 0);
  std::string temp = dir + "/." + base + ".qvimage-XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  TempName remembered;
  int created = -1;
  {
    HoldSignals hold;
    created = ::mkstemp(pattern.data());
    if (created >= 0) remembered.Remember(pattern.data());
  }
  FileDescriptor fd(created);
  if (fd.get() < 0)
    throw OutputError(path, "cannot create a file in " + dir + ": " + SystemReason());
  temp.assign(pattern.data());

  std::string why;
  bool ok = WriteAll(fd.get(), pieces, why);
  // A new file gets the usual permissions (mkstemp makes it private); one that
  // replaces another keeps that file's mode, owner and group. Where the owner or
  // group cannot be kept, the permissions the old group had are dropped rather than
  // given to another group.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  mode_t mode = 0666 & ~mask;
  if (replacing) {
    mode = st.st_mode & 07777;
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      if (::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0) mode &= ~static_cast<mode_t>(S_IRWXG);
    }
  }
  if (ok && ::fchmod(fd.get(), mode) != 0) {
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
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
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
