// The platform layer on Windows: wide-character file names converted from UTF-8,
// file handles, and MoveFileExW to put a finished file in place.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "errors.h"
#include "platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace qvtool::platform {
namespace {

std::string Utf8(const wchar_t* text, int length) {
  if (length == 0) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// A UTF-8 name as the system's wide characters; false when it is not UTF-8.
bool Wide(const std::string& text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  const int chars =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (chars <= 0) return false;
  out.resize(static_cast<std::size_t>(chars));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), chars);
  return true;
}

std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = text != nullptr ? Utf8(text, static_cast<int>(length)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason.empty() ? "error " + std::to_string(error) : reason;
}
std::string SystemReason() { return Reason(::GetLastError()); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// At most this much per ReadFile or WriteFile call, whose sizes are 32-bit.
constexpr std::size_t kChunk = std::size_t{1} << 30;


// The temporary files being written, removed when the console interrupts the
// process (the handler runs on a thread of its own, so a lock is allowed).
std::mutex gTempLock;
std::set<std::wstring>& Temps() {
  static std::set<std::wstring>* temps = new std::set<std::wstring>;
  return *temps;
}
struct TempName {
  std::wstring name;
  explicit TempName(std::wstring n) : name(std::move(n)) {
    std::lock_guard<std::mutex> lock(gTempLock);
    Temps().insert(name);
  }
  ~TempName() {
    std::lock_guard<std::mutex> lock(gTempLock);
    Temps().erase(name);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  {
    std::lock_guard<std::mutex> lock(gTempLock);
    for (const std::wstring& name : Temps()) ::DeleteFileW(name.c_str());
  }
  // The POSIX statuses of the same interruptions: 130 for Ctrl-C, 143 otherwise.
  ::ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 130 : 143);
  return TRUE;
}

}  // namespace

const char* const kPathSeparators = "/\\";
bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string NameKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page, which cannot spell every name: the
  // wide command line can.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i)
    args.push_back(Utf8(wide[i], static_cast<int>(std::wcslen(wide[i]))));
  ::LocalFree(wide);
  return args;
}

InputFile::InputFile(const std::string& path) : path_(path), handle_(-1) {
  std::wstring name;
  if (!Wide(path, name)) throw InputError(path, "cannot open: the name is not UTF-8");
  Handle h(::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    const DWORD error = ::GetLastError();
    if (IsDirectory(name)) throw InputError(path, "is a directory");
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      throw InputError(path, "no such file");
    if (error == ERROR_ACCESS_DENIED) throw InputError(path, "permission denied");
    throw InputError(path, "cannot open: " + Reason(error));
  }
  // Consoles, NUL, COM ports and pipes are not files.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) throw InputError(path, "is not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0)
    throw InputError(path, "cannot read: " + SystemReason());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw InputError(path, "is a directory");
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  handle_ = reinterpret_cast<std::intptr_t>(h.release());
}

InputFile::~InputFile() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t InputFile::Read(std::uint8_t* data, std::size_t n) {
  DWORD got = 0;
  if (::ReadFile(reinterpret_cast<HANDLE>(handle_), data, static_cast<DWORD>(std::min(n, kChunk)),
                 &got, nullptr) == 0)
    throw InputError(path_, "read error: " + SystemReason());
  return got;
}

std::size_t ReadStandardInput(std::uint8_t* data, std::size_t n) {
  // Binary: text mode would turn CR LF into LF and stop at a Ctrl-Z byte.
  static const int mode = _setmode(_fileno(stdin), _O_BINARY);
  (void)mode;
  const int got = _read(_fileno(stdin), data, static_cast<unsigned>(std::min(n, kChunk)));
  if (got < 0) throw InputError("-", std::string("read error: ") + std::strerror(errno));
  return static_cast<std::size_t>(got);
}

void WriteStandardOutput(std::span<const std::uint8_t> bytes) {
  std::fflush(stdout);
  const int fd = _fileno(stdout);
  const int previous = _setmode(fd, _O_BINARY);
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const int n = _write(fd, bytes.data() + done,
                         static_cast<unsigned>(std::min(bytes.size() - done, kChunk)));
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (previous != -1) _setmode(fd, previous);
  if (error != 0)
    throw OutputError("standard output", std::string("write error: ") + std::strerror(error));
}

bool StandardOutputIsTerminal() {
  // _isatty alone also holds for NUL and other character devices: a console also
  // answers GetConsoleMode.
  DWORD mode = 0;
  return _isatty(_fileno(stdout)) != 0 &&
         ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StandardErrorShowsProgress() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (_isatty(_fileno(stderr)) == 0 || ::GetConsoleMode(h, &mode) == 0) return false;
  // The bar erases its line with an escape sequence, which a console shows as text
  // unless it is asked to act on it.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void SecureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2) continue;
    const int opened = ::_open("NUL", fd == 0 ? _O_RDONLY | _O_BINARY : _O_WRONLY | _O_BINARY);
    if (opened < 0) continue;
    if (opened != fd) {
      ::_dup2(opened, fd);
      ::_close(opened);
    }
  }
}

void InstallInterruptHandlers() { ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }

bool IsStandardInput(const std::string& path) {
  std::wstring name;
  if (!Wide(path, name)) return false;
  BY_HANDLE_FILE_INFORMATION in{}, out{};
  const HANDLE stdinHandle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (stdinHandle == INVALID_HANDLE_VALUE || stdinHandle == nullptr ||
      ::GetFileType(stdinHandle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(stdinHandle, &in) == 0)
    return false;
  Handle h(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid() && ::GetFileInformationByHandle(h.get(), &out) != 0 &&
         in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
         in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow;
}

void ReplaceContents(const std::string& path,
                     std::span<const std::span<const std::uint8_t>> pieces) {
  std::wstring target;
  if (!Wide(path, target)) throw OutputError(path, "cannot create: the name is not UTF-8");
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (replacing && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw OutputError(path, "is a directory");

  // The new file goes beside the target (a move within one volume is one step):
  // after the last separator, or after the drive of a name such as "C:out.bmp".
  std::size_t cut = path.find_last_of(kPathSeparators);
  if (cut != std::string::npos)
    ++cut;
  else if (path.size() >= 2 && path[1] == ':')
    cut = 2;
  else
    cut = 0;
  const std::string dir = cut == 0 ? std::string(".") : path.substr(0, cut);
  std::wstring prefix;
  Wide(path.substr(0, cut) + "." + path.substr(cut) + ".qvimage-", prefix);

  static std::atomic<unsigned> counter{0};
  std::wstring temp;
  Handle file(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  if (!file.valid())
    throw OutputError(path, "cannot create a file in " + dir + ": " + SystemReason());
  const TempName remembered(temp);

  bool ok = true;
  std::string why;
  for (const std::span<const std::uint8_t> bytes : pieces) {
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD n = 0;
      if (::WriteFile(file.get(), bytes.data() + done,
                      static_cast<DWORD>(std::min(bytes.size() - done, kChunk)), &n,
                      nullptr) == 0) {
        ok = false;
        why = "write error: " + SystemReason();
      } else {
        done += n;
      }
    }
  }
  // As on other systems: a file that replaces another reaches the disk before the
  // move, so that a crash leaves the old file or the new one.
  if (ok && replacing && ::FlushFileBuffers(file.get()) == 0) {
    ok = false;
    why = "write error: " + SystemReason();
  }
  if (::CloseHandle(file.release()) == 0 && ok) {
    ok = false;
    why = "write error: " + SystemReason();
  }
  if (ok && ::MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    ok = false;
    why = "cannot replace the file: " + SystemReason();
  }
  if (!ok) {
    ::DeleteFileW(temp.c_str());
    throw OutputError(path, why);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  // A file is its volume and its index there, whatever the spelling of its name.
  auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    std::wstring name;
    if (!Wide(path, name)) return false;
    Handle h(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return h.valid() && ::GetFileInformationByHandle(h.get(), &info) != 0;
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!identify(a, ia) || !identify(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::uint64_t PhysicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status) == 0) return 0;
  // A 32-bit process addresses far less than a large machine has.
  return std::min<std::uint64_t>(status.ullTotalPhys, status.ullTotalVirtual);
}

std::filesystem::path ExecutablePath() {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
}

std::string ShellWord(const std::string& text) {
  // Quotes keep spaces and the shells' special characters in one word; a Windows
  // file name cannot contain a quote itself.
  if (text.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\\/:._-") ==
      std::string::npos)
    return text;
  return "\"" + text + "\"";
}

}  // namespace qvtool::platform
