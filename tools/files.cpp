// Files: standard input and output, reading with every check before the decoder sees a byte, writing through a
// temporary file beside the target that is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "errors.h"
#include "formats/format.h"
#include "image_io.h"

namespace qvtool {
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

// Standard input, read to its end but never past the file limit.
FileBytes ReadStandardInput(const ReadLimits& limits) {
  FileBytes bytes;
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError("-", "read error: " + SystemReason());
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limits.maxFileBytes)
      throw InputError("-", "standard input exceeds the limit of " +
                                std::to_string(limits.maxFileBytes) + " bytes");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (bytes.empty()) throw InputError("-", "standard input is empty");
  return bytes;
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OutputError(path, "write error: " + SystemReason());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

FileBytes ReadFileBytes(const std::string& path, const ReadLimits& limits) {
  if (path == "-") return ReadStandardInput(limits);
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
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) throw InputError(path, "empty file");
  if (size > limits.maxFileBytes)
    throw InputError(path, "file of " + std::to_string(size) + " bytes exceeds the limit of " +
                               std::to_string(limits.maxFileBytes));
  FileBytes bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError(path, "read error: " + SystemReason());
    }
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty()) throw InputError(path, "empty file");
  return bytes;
}

DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits) {
  const FileBytes bytes = ReadFileBytes(path, limits);
  return DecodeImage(bytes, path, limits);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[1] = {bytes};
  WriteFileAtomically(path, one);
}

void WriteFileAtomically(const std::string& path,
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

void WriteImageFile(const std::string& path, const qvimage::Image& image, FileFormat format,
                    const std::vector<std::string>& inputs, const WriteOptions& options) {
  if (path != "-")
    for (const std::string& input : inputs)
      if (path == input || SameFile(path, input))
        throw UsageError(path + ": output would overwrite the input " + input);
  std::vector<std::uint8_t> header;
  std::span<const std::uint8_t> pixels;
  if (path != "-" && format == FileFormat::Bmp && BmpPieces(image, header, pixels)) {
    const std::span<const std::uint8_t> pieces[2] = {header, pixels};
    WriteFileAtomically(path, pieces);
    return;
  }
  const std::vector<std::uint8_t> bytes = EncodeImage(image, format, options);
  if (path == "-") {
    WriteAll(STDOUT_FILENO, bytes, "standard output");
    return;
  }
  WriteFileAtomically(path, bytes);
}

}  // namespace qvtool
