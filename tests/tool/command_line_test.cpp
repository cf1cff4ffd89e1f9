// The command line as a user meets it: usage mistakes each give one line and status
// 2; one option parser for every command; standard input and output; verbose steps;
// batch memory budgets; kernel files opened as carefully as images; and a hostile
// PNG that must not make the tool take memory it declares but does not have.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "bmp_fixtures.h"
#include "formats/format.h"
#include "run.h"
#include "tool_support.h"

namespace {

std::vector<std::uint8_t> SmallPng() { return qvtool::EncodePng(tooltest::AsymmetricPicture(6, 5)); }

struct Mistake {
  const char* what;
  std::vector<std::string> args;  // "@" is replaced by the scratch directory
  int status;
  const char* message;
};

TEST(Mistakes, EachGivesOneLineNamingWhatIsWrong) {
  const Mistake cases[] = {
      {"no arguments", {}, 2, "usage: qvimage [OPTIONS] INPUT [OPERATION...] OUTPUT"},
      {"mistyped command", {"infoo", "@/in.png"}, 2,
       "unknown command 'infoo' (commands: info, stats, demo; or give an input file)"},
      {"a third file", {"@/in.png", "@/out.png", "@/extra.png"}, 2,
       "'@/out.png' is not an operation: one input and one output are taken"},
      {"no output", {"@/in.png"}, 2, "needs an output file after @/in.png"},
      {"range out of order", {"stats", "--range", "10..5", "@/in.png"}, 2,
       "--range 10..5 is not in order"},
      {"range beyond a byte", {"stats", "--range=0..300", "@/in.png"}, 2,
       "--range must be FIRST..LAST with 0 <= FIRST <= LAST <= 255"},
      {"channel letter", {"stats", "--channel=x", "@/in.png"}, 2, "--channel must be letters"},
      {"option of another command", {"info", "--quality=5", "@/in.png"}, 2,
       "--quality does not apply to info"},
      {"stats option elsewhere", {"--plot=p.png", "@/in.png", "@/out.png"}, 2,
       "--plot applies to stats only"},
      {"flag with a value", {"--lossless=yes", "@/in.png", "@/out.png"}, 2,
       "--lossless takes no value"},
      {"standard output without a format", {"@/in.png", "invert", "-"}, 2,
       "cannot tell the output format of standard output (give --format or png:-)"},
      {"format prefix without a file", {"@/in.png", "png:"}, 2, "'png:' names a format but no file"},
      {"pixel limit", {"--max-pixels=10", "@/in.png", "@/out.png"}, 3,
       "6x5 = 30 pixels exceeds the limit of 10 (--max-pixels raises it)"},
      {"stats pixel limit", {"stats", "--max-pixels", "10", "@/in.png"}, 3, "--max-pixels raises it"},
      {"tiny memory budget", {"--memory=100", "-o", "@/out/", "@/in.png"}, 3,
       "more than the memory budget of 100 bytes (--memory raises it)"},
      {"memory budget of one file", {"--memory=100", "@/in.png", "@/out.png"}, 3,
       "more than the memory budget of 100 bytes (--memory raises it)"},
      {"memory size", {"--memory=lots", "-o", "@/out", "@/in.png"}, 2,
       "--memory must be a size such as 512M or 2G"},
  };
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.png", SmallPng());
  auto expand = [&](std::string s) {
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path());
    return s;
  };
  for (const Mistake& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const tooltest::Run run = tooltest::RunTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
    // Batch mode adds its summary line to the file's own.
    const auto lines = std::count(run.err.begin(), run.err.end(), '\n');
    const bool batch = args.size() > 1 && args[1] == "-o";
    EXPECT_EQ(lines, batch && c.status != 2 ? 2 : 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  }
}

TEST(Options, VersionComesFromTheProjectAndLongAndShortFormsAgree) {
  for (const char* flag : {"-V", "--version"}) {
    const tooltest::Run run = tooltest::RunTool({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("qvimage ") + QVIMAGE_VERSION + "\n");
  }
  const tooltest::Run help = tooltest::RunTool({"--help"});
  EXPECT_NE(help.out.find("Luminance"), std::string::npos) << "the luminance rule is in --help";
  EXPECT_NE(help.out.find("white gives 254"), std::string::npos);
}

TEST(Options, StatsTakesOptionsWithEqualsSignsAndTheCommonLimits) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.png", SmallPng());
  const tooltest::Run red = tooltest::RunTool({"stats", "--channel=r", "--range=0..255",
                                               "--max-pixels=30", dir / "in.png"});
  EXPECT_EQ(red.status, 0) << red.err;
  EXPECT_NE(red.out.find("red"), std::string::npos);
  EXPECT_EQ(red.out.find("green"), std::string::npos) << red.out;
  const tooltest::Run json = tooltest::RunTool({"stats", "-cg", "--json", dir / "in.png"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"g\": {"), std::string::npos) << json.out;
}

TEST(Options, ShortOptionsCombineAndVerboseTimesEachStep) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "a.png", SmallPng());
  tooltest::WriteBytes(dir / "b.png", SmallPng());
  const tooltest::Run quiet =
      tooltest::RunTool({"-qj2", "-o", dir / "out", dir / "a.png", dir / "b.png", "invert"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "-q keeps batch mode silent";
  EXPECT_TRUE(std::filesystem::exists(dir / "out/b.png"));

  const tooltest::Run verbose =
      tooltest::RunTool({"-v", dir / "a.png", "invert", "blur", dir / "v.bmp"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  std::istringstream lines(verbose.err);
  std::vector<std::string> steps;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" ms)"), std::string::npos) << line;
    steps.push_back(line.substr(0, line.find(" (")));
  }
  ASSERT_EQ(steps.size(), 4u) << verbose.err;
  EXPECT_EQ(steps[0], "qvimage: read " + (dir / "a.png"));
  EXPECT_EQ(steps[1], "qvimage: invert -> 6x5");
  EXPECT_EQ(steps[2], "qvimage: blur -> 6x5");
  EXPECT_EQ(steps[3], "qvimage: wrote " + (dir / "v.bmp"));
}

TEST(Info, SaysBitInTheSingularAndDescribesEveryFormat) {
  tooltest::ScratchDir dir;
  const std::vector<std::uint8_t> table = {0, 0, 0, 0, 255, 255, 255, 0};
  tooltest::WriteBytes(dir / "one.bmp",
                       tooltest::MakeBmpFile(40, 3, 1, 1, 0, table, {0xA0, 0, 0, 0}));
  const tooltest::Run run = tooltest::RunTool({"info", dir / "one.bmp"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("depth:        1 bit per pixel\n"), std::string::npos) << run.out;
  for (const qvtool::ImageFormat& f : qvtool::Formats()) {
    if (f.write == nullptr || f.id == qvtool::FileFormat::Pgm) continue;  // PGM: grey pictures only
    SCOPED_TRACE(f.name);
    const std::string path = dir / (std::string("x.") + f.extensions.front());
    tooltest::WriteBytes(path, qvtool::EncodeImage(tooltest::AsymmetricPicture(5, 4), f.id));
    const tooltest::Run info = tooltest::RunTool({"info", path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("size:         5 x 4 pixels"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("format:       "), std::string::npos) << info.out;
  }
}

// ---------------------------------------------------------------------------

TEST(Pipes, StandardInputToStandardOutputInTheNamedFormat) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(7, 4);
  tooltest::WriteBytes(dir / "in.bmp", qvtool::EncodeBmp(picture));
  qvimage::Image inverted = picture.Clone();
  inverted.Invert(qvimage::Channels::RGB());
  const struct {
    std::vector<std::string> args;
    const char* magic;  // the output's first bytes
  } cases[] = {
      {{"-", "invert", "png:-"}, "\x89PNG"},
      {{"--format=bmp", "-", "invert", "-"}, "BM"},
      {{"-f", "png", "-", "invert", "-"}, "\x89PNG"},
      {{"-", "invert", "BMP:-"}, "BM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const tooltest::Run run = tooltest::RunTool(c.args, "", dir / "in.bmp");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(c.magic, 0), 0u);
    const std::vector<std::uint8_t> bytes(run.out.begin(), run.out.end());
    tooltest::ExpectSamePixels(qvtool::DecodeImage(bytes, "out", {}).image, inverted);
  }
  // A prefix names the format of a file too, whatever its extension.
  ASSERT_EQ(tooltest::RunTool({dir / "in.bmp", "png:" + (dir / "out.dat")}).status, 0);
  EXPECT_EQ(tooltest::Slurp(dir / "out.dat").rfind("\x89PNG", 0), 0u);
  const tooltest::Run info = tooltest::RunTool({"info", "-"}, "", dir / "in.bmp");
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("file:         -\n"), std::string::npos) << info.out;
  const tooltest::Run empty = tooltest::RunTool({"-", "out.png"});
  EXPECT_EQ(empty.status, 3);
  EXPECT_EQ(empty.err, "qvimage: -: standard input is empty\n");
}

// ---------------------------------------------------------------------------

TEST(KernelFiles, AreOpenedLikeImageInputs) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.png", SmallPng());
  ::mkfifo((dir / "fifo").c_str(), 0644);  // would block a blocking open for ever
  std::filesystem::create_directory(dir / "folder");
  tooltest::WriteBytes(dir / "big.txt", std::vector<std::uint8_t>((1u << 20) + 1, '1'));
  tooltest::WriteBytes(dir / "k.txt", {'0', ' ', '1', '\n', '0', ' ', '0', '\n'});
  const struct {
    const char* file;
    int status;
    const char* message;
  } cases[] = {
      {"fifo", 2, "fifo: is not a regular file"},
      {"folder", 2, "folder: is a directory"},
      {"big.txt", 2, "exceeds the limit of 1048576"},
      {"missing.txt", 2, "missing.txt: no such file"},
      {"k.txt", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const tooltest::Run run =
        tooltest::RunTool({dir / "in.png", "convolve:@" + (dir / c.file), dir / "out.png"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// ---------------------------------------------------------------------------

TEST(BatchMemory, FilesWaitForTheirShareOfTheBudgetAndAllAreWritten) {
  // A budget of about one and a half files for four workers: they must take turns,
  // not deadlock or fail.
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(200, 100);
  std::vector<std::string> args{"-j4", "--progress=plain", "-o", dir / "out"};
  for (int i = 0; i < 8; ++i) {
    const std::string name = dir / ("f" + std::to_string(i) + ".png");
    tooltest::WriteBytes(name, qvtool::EncodePng(picture));
    args.push_back(name);
  }
  const std::uint64_t one = qvtool::FileMemoryCost(std::filesystem::file_size(args.back()), 200,
                                                   100, {});
  args.insert(args.begin(), "--memory=" + std::to_string(one * 3 / 2));
  const tooltest::Run run = tooltest::RunTool(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("qvimage: 8 written, 0 failed"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 9) << run.err;
}

// ---------------------------------------------------------------------------

TEST(HostilePng, ADeclaredHugeChunkIsRefusedWithoutTakingItsMemory) {
  // 41 bytes: signature, IHDR of 1 x 1, and a tEXt header declaring 2^31 - 1 bytes.
  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::uint8_t ihdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1,
                               8, 2, 0,  0, 0,   0x90, 0x77, 0x53, 0xDE};
  file.insert(file.end(), ihdr, ihdr + sizeof ihdr);
  const std::uint8_t text[] = {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'};
  file.insert(file.end(), text, text + sizeof text);
  ASSERT_EQ(file.size(), 41u);
  tooltest::ScratchDir dir;
  std::vector<std::string> batch{"-j4", "-o", dir / "out"};
  for (int i = 0; i < 4; ++i) {
    tooltest::WriteBytes(dir / ("bomb" + std::to_string(i) + ".png"), file);
    batch.push_back(dir / ("bomb" + std::to_string(i) + ".png"));
  }
  const bool kMeasured = tooltest::MemoryMeasured();
  const std::uint64_t limit = 256ull << 20;
  const tooltest::Limited one = tooltest::RunLimited({dir / "bomb0.png", dir / "out.png"}, dir / "err1", limit);
  EXPECT_EQ(one.status, 3);
  EXPECT_NE(one.err.find("the tEXt chunk declares 2147483647 bytes"), std::string::npos) << one.err;
  const tooltest::Limited four = tooltest::RunLimited(batch, dir / "err4", limit);
  EXPECT_EQ(four.status, 3);
  EXPECT_NE(four.err.find("0 written, 4 failed"), std::string::npos) << four.err;
  if (kMeasured) {
    EXPECT_LT(one.peakKiB, 16 * 1024) << "peak resident memory in KiB";
    EXPECT_LT(four.peakKiB, 16 * 1024) << "peak resident memory in KiB, four files at once";
  }
}

}  // namespace

// The thread count never changes a byte: one image and batch mode, each at one
// thread, at eight, and at the default.
TEST(Options, ThreadsChangeNoByte) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", qvtool::EncodeBmp(tooltest::AsymmetricPicture(640, 360)));
  const std::vector<std::string> chain = {"levels", "sharpen:strong", "despeckle",
                                          "resize:900x500:bilinear", "grey"};
  auto single = [&](std::vector<std::string> options, const std::string& out) {
    std::vector<std::string> args = std::move(options);
    args.push_back(dir / "in.bmp");
    args.insert(args.end(), chain.begin(), chain.end());
    args.push_back(dir / out);
    const tooltest::Run run = tooltest::RunTool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return tooltest::ReadBytes(dir / out);
  };
  const std::vector<std::uint8_t> one = single({"-t", "1"}, "one.bmp");
  EXPECT_EQ(single({"--threads=8"}, "eight.bmp"), one);
  EXPECT_EQ(single({}, "default.bmp"), one);

  std::vector<std::string> batch = {"-q", "-j", "2", "-o", dir / "batch/", dir / "in.bmp"};
  batch.insert(batch.end(), chain.begin(), chain.end());
  const tooltest::Run run = tooltest::RunTool(batch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tooltest::ReadBytes(dir / "batch/in.bmp"), one);

  const tooltest::Run zero = tooltest::RunTool({"-t", "0", dir / "in.bmp", dir / "z.bmp"});
  EXPECT_EQ(zero.status, 2) << "a thread count is 1 or more";
}
