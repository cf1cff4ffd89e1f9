// qvimage.exe as a Windows user meets it: each case starts the program beside this
// one with CreateProcessW in a folder of its own, with standard input, output and
// error in files, and checks the status, the messages and the files it leaves. The
// pictures are small BMP files made here, so every expected byte is known.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A 3 x 2 24-bit bottom-up BMP whose pixel bytes include CR, LF and Ctrl-Z, and whose
// negatives do too: a stream translated as text would change them.
const std::uint8_t kPixels[2][9] = {
    {0x0D, 0x0A, 0x1A, 0xF2, 0xF5, 0xE5, 0x00, 0x80, 0xFF},
    {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x0A, 0x0D},
};

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// The file, with each pixel byte passed through `f`.
template <typename F>
Bytes SmallBmp(F f) {
  constexpr std::uint32_t kStride = 12, kOffset = 54;
  Bytes b(kOffset + 2 * kStride, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, kOffset);
  Put32(b, 14, 40);
  Put32(b, 18, 3);
  Put32(b, 22, 2);
  b[26] = 1;
  b[28] = 24;
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t i = 0; i < 9; ++i) b[kOffset + y * kStride + i] = f(kPixels[y][i]);
  return b;
}
Bytes Original() {
  return SmallBmp([](std::uint8_t v) { return v; });
}
Bytes Negative() {
  return SmallBmp([](std::uint8_t v) { return static_cast<std::uint8_t>(255 - v); });
}

// The pixel array of a 24-bit BMP file (from its stated offset), as the test compares
// pictures and not the header fields a writer may fill differently.
Bytes PixelArray(const Bytes& file) {
  if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return {};
  const std::size_t at = Get32(file, 10);
  if (at > file.size()) return {};
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
}

Bytes Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::string Text(const fs::path& p) {
  const Bytes b = Slurp(p);
  return std::string(b.begin(), b.end());
}
void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string Utf8(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

fs::path Tool() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / L"qvimage.exe";
}

struct Outcome {
  DWORD status = 0xFFFFFFFF;
  std::string out, err;
  Bytes outBytes;
};

class ToolHost : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, temp);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(temp) / (L"qvimage-tool-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             fs::path(test->name()).wstring());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / L"io");
    WriteBytes(dir_ / L"in.bmp", Original());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts qvimage.exe in the case's folder with `args`, each one quoted, and `input`
  // as standard input.
  Outcome Start(const std::vector<std::wstring>& args, const Bytes& input = {}) {
    const fs::path io = dir_ / L"io";
    WriteBytes(io / L"stdin", input);
    std::wstring line = L"\"" + Tool().wstring() + L"\"";
    for (const std::wstring& a : args) line += L" \"" + a + L"\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const wchar_t* name, bool write) {
      return ::CreateFileW((io / name).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = open(L"stdin", false);
    si.hStdOutput = open(L"stdout", true);
    si.hStdError = open(L"stderr", true);
    PROCESS_INFORMATION pi{};
    Outcome run;
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir_.c_str(),
                         &si, &pi) != 0) {
      ::WaitForSingleObject(pi.hProcess, 60000);
      ::GetExitCodeProcess(pi.hProcess, &run.status);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    } else {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    }
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) ::CloseHandle(h);
    run.outBytes = Slurp(io / L"stdout");
    run.out.assign(run.outBytes.begin(), run.outBytes.end());
    run.err = Text(io / L"stderr");
    return run;
  }

  // The names in the case's folder (the stream files aside).
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != L"io") names.push_back(e.path().filename().wstring());
    return names;
  }

  fs::path dir_;
};

TEST_F(ToolHost, InvertRoundTripThroughFilesWithEitherSeparator) {
  fs::create_directories(dir_ / L"sub");
  const Outcome first = Start({L"in.bmp", L"invert", L"sub\\neg.bmp"});
  ASSERT_EQ(first.status, 0u) << first.err;
  EXPECT_EQ(PixelArray(Slurp(dir_ / L"sub" / L"neg.bmp")), PixelArray(Negative()));
  const Outcome back = Start({L"sub/neg.bmp", L"invert", L".\\sub\\back.bmp"});
  ASSERT_EQ(back.status, 0u) << back.err;
  EXPECT_EQ(PixelArray(Slurp(dir_ / L"sub" / L"back.bmp")), PixelArray(Original()));
  EXPECT_EQ(Slurp(dir_ / L"in.bmp"), Original());
}

TEST_F(ToolHost, ReplacesAnExistingOutputAndLeavesNoTemporaryFile) {
  WriteBytes(dir_ / L"out.bmp", Bytes(5000, 'x'));
  const Outcome run = Start({L"in.bmp", L"invert", L"out.bmp"});
  ASSERT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(PixelArray(Slurp(dir_ / L"out.bmp")), PixelArray(Negative()));
  EXPECT_EQ(Names().size(), 2u);  // in.bmp, out.bmp
}

TEST_F(ToolHost, StandardStreamsCarryBytesUntranslated) {
  const Outcome run = Start({L"-", L"invert", L"bmp:-"}, Original());
  ASSERT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(PixelArray(run.outBytes), PixelArray(Negative()));
  const Outcome file = Start({L"in.bmp", L"invert", L"file.bmp"});
  ASSERT_EQ(file.status, 0u) << file.err;
  EXPECT_EQ(run.outBytes, Slurp(dir_ / L"file.bmp"));
}

TEST_F(ToolHost, InfoAndUtf8FileNames) {
  const std::wstring name = L"Bild \u00e4\u20ac\u65e5.bmp";
  WriteBytes(dir_ / name, Original());
  const Outcome described = Start({L"info", name});
  ASSERT_EQ(described.status, 0u) << described.err;
  EXPECT_NE(described.out.find(Utf8(name)), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("3 x 2"), std::string::npos) << described.out;
  const std::wstring result = L"\u00fcber \u00df.bmp";
  const Outcome run = Start({name, L"invert", result});
  ASSERT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(PixelArray(Slurp(dir_ / result)), PixelArray(Negative()));
}

// Every other spelling of the input is refused as the output, and the input stays.
TEST_F(ToolHost, OutputThatIsTheInputUnderAnotherNameIsRefused) {
  fs::create_directories(dir_ / L"sub");
  const bool linked =
      ::CreateHardLinkW((dir_ / L"link.bmp").c_str(), (dir_ / L"in.bmp").c_str(), nullptr) != 0;
  std::vector<std::wstring> names = {L".\\in.bmp", L"sub\\..\\in.bmp", L"IN.BMP",
                                     (dir_ / L"in.bmp").wstring()};
  if (linked) names.push_back(L"link.bmp");
  for (const std::wstring& output : names) {
    const Outcome run = Start({L"in.bmp", L"invert", output});
    EXPECT_EQ(run.status, 2u) << Utf8(output) << ": " << run.err;
    EXPECT_NE(run.err.find("would overwrite the input"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Slurp(dir_ / L"in.bmp"), Original());
}

struct Refusal {
  std::vector<std::wstring> args;
  DWORD status;
  const char* message;
};

TEST_F(ToolHost, RefusalsNameTheCauseWithTheirStatus) {
  fs::create_directories(dir_ / L"folder");
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.resize(64);
  WriteBytes(dir_ / L"picture.png", png);
  const Refusal cases[] = {
      {{L"missing.bmp", L"invert", L"out.bmp"}, 3, "missing.bmp: no such file"},
      {{L"folder", L"invert", L"out.bmp"}, 3, "folder: is a directory"},
      {{L"\\\\.\\NUL", L"invert", L"out.bmp"}, 3, "NUL: is not a regular file"},
      {{L"picture.png", L"invert", L"out.bmp"}, 3, "built without png support"},
      {{L"in.bmp", L"invert", L"out.png"}, 2, "built without png support"},
      {{L"in.bmp", L"invert", L"bmp:folder"}, 1, "folder: is a directory"},
  };
  for (const Refusal& c : cases) {
    const Outcome run = Start(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / L"out.bmp"));
  EXPECT_FALSE(fs::exists(dir_ / L"out.png"));
  EXPECT_EQ(Names().size(), 3u);  // in.bmp, folder, picture.png
}

TEST_F(ToolHost, BatchWritesEachFileAndRefusesNamesThatDifferInCaseOnly) {
  fs::create_directories(dir_ / L"a");
  fs::create_directories(dir_ / L"b");
  WriteBytes(dir_ / L"a" / L"Pic.bmp", Original());
  WriteBytes(dir_ / L"b" / L"pic.bmp", Negative());
  const Outcome clash = Start({L"-q", L"-o", L"out", L"a\\Pic.bmp", L"b\\pic.bmp", L"invert"});
  EXPECT_EQ(clash.status, 2u) << clash.err;
  EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;

  const Outcome run = Start({L"-q", L"-o", L"out", L"a\\Pic.bmp", L"in.bmp", L"invert"});
  ASSERT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(PixelArray(Slurp(dir_ / L"out" / L"Pic.bmp")), PixelArray(Negative()));
  EXPECT_EQ(PixelArray(Slurp(dir_ / L"out" / L"in.bmp")), PixelArray(Negative()));
}

TEST_F(ToolHost, DemoWritesBmpPicturesAndAPageThatShowsThem) {
  const Outcome run = Start({L"-q", L"demo", L"demo"});
  ASSERT_EQ(run.status, 0u) << run.err;
  const std::string page = Text(dir_ / L"demo" / L"index.html");
  EXPECT_NE(page.find("src=\"original.bmp\""), std::string::npos);
  EXPECT_NE(page.find("qvimage.exe"), std::string::npos);
  EXPECT_NE(page.find(" original.bmp invert invert.bmp"), std::string::npos);
  EXPECT_EQ(page.find(".png"), std::string::npos);
  const Outcome info = Start({L"info", L"demo\\invert.bmp"});
  ASSERT_EQ(info.status, 0u) << info.err;
  EXPECT_NE(info.out.find("320 x 240"), std::string::npos) << info.out;
}

}  // namespace
