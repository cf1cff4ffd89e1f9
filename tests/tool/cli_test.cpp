// The command line: bad files and bad arguments give one line naming what is wrong
// and their documented status, leaving no output behind; batch mode goes on past a
// bad file; the demo writes every file its contact sheet lists.
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "tool_support.h"

namespace {

std::vector<std::uint8_t> GoodBmp() { return qvtool::EncodeBmp(tooltest::AsymmetricPicture(4, 3)); }
std::vector<std::uint8_t> GoodPng() { return qvtool::EncodePng(tooltest::AsymmetricPicture(4, 3)); }

std::vector<std::uint8_t> With32(std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> b, std::size_t n) {
  b.resize(n);
  return b;
}

struct BadFile {
  const char* name;
  std::function<void(const std::string&)> make;  // writes the file at the path
  const char* message;                           // expected in stderr
};

TEST(BadInput, EachGivesOneLineNamingTheFileAndStatusThree) {
  const BadFile cases[] = {
      {"missing.bmp", [](const std::string&) {}, "no such file"},
      {"empty.bmp", [](const std::string& p) { tooltest::WriteBytes(p, {}); }, "empty file"},
      {"directory.bmp", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is a directory"},
      {"fifo.bmp", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file"},
      {"text.bmp",
       [](const std::string& p) {
         tooltest::WriteBytes(p, {'h', 'e', 'l', 'l', 'o', '\n'});
       },
       "not an image file this tool reads"},
      {"header-only.bmp", [](const std::string& p) { tooltest::WriteBytes(p, Cut(GoodBmp(), 20)); },
       "truncated BMP"},
      {"short-rows.bmp", [](const std::string& p) { tooltest::WriteBytes(p, Cut(GoodBmp(), 60)); },
       "truncated BMP"},
      {"huge.bmp",
       [](const std::string& p) {
         tooltest::WriteBytes(p, With32(With32(GoodBmp(), 18, 30000), 22, 30000));
       },
       "exceeds the limit of 67108864 (--max-pixels raises it)"},
      {"wide.bmp",
       [](const std::string& p) { tooltest::WriteBytes(p, With32(GoodBmp(), 18, 40000)); },
       "per side"},
      {"odd-header.bmp",
       [](const std::string& p) { tooltest::WriteBytes(p, With32(GoodBmp(), 14, 64)); },
       "unsupported BMP info header"},
      {"rle24.bmp", [](const std::string& p) { tooltest::WriteBytes(p, With32(GoodBmp(), 30, 1)); },
       "BI_RLE8 needs 8 bits per pixel"},
      {"no-iend.png",
       [](const std::string& p) { tooltest::WriteBytes(p, Cut(GoodPng(), GoodPng().size() - 12)); },
       "the IEND chunk is missing"},
      {"cut.png", [](const std::string& p) { tooltest::WriteBytes(p, Cut(GoodPng(), 40)); },
       "truncated PNG"},
      {"signature.png", [](const std::string& p) { tooltest::WriteBytes(p, Cut(GoodPng(), 5)); },
       "PNG signature"},
      {"crc.png",
       [](const std::string& p) {
         std::vector<std::uint8_t> b = GoodPng();
         b[20] ^= 0xFF;  // inside IHDR: its CRC no longer matches
         tooltest::WriteBytes(p, b);
       },
       "malformed PNG"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    tooltest::ScratchDir dir;
    const std::string input = dir / c.name;
    c.make(input);
    const tooltest::Run run = tooltest::RunTool({input, "invert", dir / "out.png"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "qvimage: " + input + ": " + run.err.substr(run.err.find(": ", 9) + 2))
        << "names the file";
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  }
}

// "convolve:" and a square kernel of equal weights.
std::string BigKernel(int side, int weight) {
  std::string k = "convolve:";
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c)
      k += std::to_string(weight) + (c + 1 < side ? "," : r + 1 < side ? "/" : "");
  return k;
}

TEST(BadArguments, EachGivesOneLineNamingTheArgumentAndStatusTwo) {
  const struct {
    std::vector<std::string> words;
    const char* output;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, "out.png", "unknown operation 'frobnicate'"},
      {{"posterize:1"}, "out.png", "posterize:1: levels must be from 2 to 255"},
      {{"posterize"}, "out.png", "needs the number of levels"},
      {{"threshold:abc"}, "out.png", "threshold must be a whole number"},
      {{"threshold:40000"}, "out.png", "threshold must be from 0 to 255, not 40000"},
      {{"threshold:300"}, "out.png", "threshold:300: threshold must be from 0 to 255"},
      {{"threshold:-5"}, "out.png", "threshold:-5: threshold must be from 0 to 255"},
      {{"despeckle:-5"}, "out.png", "despeckle:-5: threshold must be from 0 to 255"},
      {{"despeckle:256:r"}, "out.png", "threshold must be from 0 to 255"},
      {{"gamma:0"}, "out.png", "gamma:0: gamma must be from 0.01 to 100"},
      {{"gamma:0.001"}, "out.png", "gamma must be from 0.01 to 100"},
      {{"gamma:-1"}, "out.png", "gamma must be from 0.01 to 100"},
      {{"gamma:101"}, "out.png", "gamma must be from 0.01 to 100"},
      {{"sharpen:extreme"}, "out.png", "strength must be normal or strong, not 'extreme'"},
      {{"convolve:30000,30000"}, "out.png", "sum to 60000, outside the divisor's range"},
      {{"--max-kernel=400", BigKernel(17, 32767) + ":div=1"}, "out.png",
       "fits the filter's 32-bit sum"},
      {{"--max-kernel=4", "convolve:1,1,1/1,1,1"}, "out.png",
       "3x2 = 6 weights exceeds the limit of 4 (--max-kernel raises it)"},
      {{"resize:32000x32000"}, "out.png", "exceeds the limit of 67108864 (--max-pixels raises it)"},
      {{"--max-pixels=100", "resize:20x20"}, "out.png", "400 pixels exceeds the limit of 100"},
      {{"--quality=0"}, "out.jpg", "--quality must be a whole number from 1 to 100, not '0'"},
      {{"--png-compression", "10"}, "out.png", "--png-compression must be a whole number from 0 to 9"},
      {{"--progress=fancy"}, "out.png", "--progress must be auto, plain or none"},
      {{"--format=gif"}, "out.png", "qvimage reads gif files but does not write them"},
      {{"--json"}, "out.png", "--json applies to stats only"},
      {{"-x"}, "out.png", "unknown option '-x'"},
      {{"-j0"}, "out.png", "--jobs must be a whole number from 1 to 1024, not '0'"},
      {{"invert:rgx"}, "out.png", "unknown channel 'x'"},
      {{"invert:l"}, "out.png", "applies to threshold and stats only"},
      {{"swap:rq"}, "out.png", "is not one channel"},
      {{"swap:r"}, "out.png", "needs two channels"},
      {{"swap:rr"}, "out.png", "swap:rr: needs two different channels"},
      {{"swap:g:g"}, "out.png", "needs two different channels"},
      {{"rotate:0"}, "out.png", "rotate:0: angle must be 90, 180 or 270"},
      {{"rotate:-0"}, "out.png", "angle must be a whole number, not '-0'"},
      {{"rotate:+90"}, "out.png", "angle must be a whole number, not '+90'"},
      {{"threshold:+7"}, "out.png", "threshold must be a whole number, not '+7'"},
      {{"convolve:1,,2"}, "out.png", "a kernel weight is missing between commas in '1,,2'"},
      {{"convolve:1,2,/3,4,5"}, "out.png", "a kernel weight is missing"},
      {{"convolve:@no-such-kernel.txt"}, "out.png", "kernel file no-such-kernel.txt: no such file"},
      {{"--max-work=0"}, "out.png", "--max-work must be a whole number"},
      {{"gamma:fast"}, "out.png", "gamma must be a decimal number"},
      {{"resize:0x10"}, "out.png", "width must be from 1 to 32767"},
      {{"resize:half"}, "out.png", "width must be a whole number"},
      {{"resize:0%"}, "out.png", "scale must be a positive percentage"},
      {{"resize:-5%"}, "out.png", "scale must be a positive percentage"},
      {{"flip:r"}, "out.png", "too many arguments"},
      {{"resize:10x10:cubic"}, "out.png", "interpolation must be nearest, bilinear or smooth"},
      {{"crop:3x3+2"}, "out.png", "offset must be +X+Y"},
      {{"rotate:45"}, "out.png", "angle must be 90, 180 or 270"},
      {{"convolve:1,2/3"}, "out.png", "kernel row 2 has 1 weights, row 1 has 2"},
      {{"convolve:1,1:div=0"}, "out.png", "divisor must not be 0"},
      {{"convolve:1:speed=2"}, "out.png", "unknown setting 'speed'"},
      {{"blur:rg:extra"}, "out.png", "too many arguments"},
      {{"invert"}, "out.gif", "qvimage reads gif files but does not write them"},
      {{"invert"}, "out.xyz", "cannot tell the output format"},
      {{"invert"}, "invert", "is an operation; it must be the output file"},
      {{"--bogus"}, "out.png", "unknown option '--bogus'"},
  };
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", GoodBmp());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    std::vector<std::string> args{dir / "in.bmp"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // A bare operation name in the output's place is taken as a mistake, not a file.
    const std::string output = c.output;
    args.push_back(output == "invert" || output == "-" ? output : dir / output);
    const tooltest::Run run = tooltest::RunTool(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.bmp"})
      << "no output and no temporary file left";
}

// A rectangle reaching past the edge is clipped to the picture (as other image tools
// do) with a note; `strict` refuses it, and a rectangle wholly outside is refused.
TEST(Crop, PastTheEdgeIsClippedUnlessStrict) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", GoodBmp());
  const tooltest::Run inside = tooltest::RunTool({dir / "in.bmp", "crop:2x3+2+0", dir / "inside.bmp"});
  ASSERT_EQ(inside.status, 0) << inside.err;

  const tooltest::Run clipped = tooltest::RunTool({dir / "in.bmp", "crop:3x9+2+0", dir / "out.bmp"});
  EXPECT_EQ(clipped.status, 0) << clipped.err;
  EXPECT_NE(clipped.err.find("crop:3x9+2+0: clipped to 2x3+2+0 inside the 4x3 image"),
            std::string::npos)
      << clipped.err;
  EXPECT_EQ(tooltest::ReadBytes(dir / "out.bmp"), tooltest::ReadBytes(dir / "inside.bmp"));

  const struct {
    const char* word;
    const char* message;
  } refused[] = {
      {"crop:3x3+2+0:strict", "crop:3x3+2+0:strict: rectangle reaches outside the 4x3 image"},
      {"crop:2x2+4+0", "crop:2x2+4+0: rectangle lies outside the 4x3 image"},
      {"crop:2x2+0+3", "crop:2x2+0+3: rectangle lies outside the 4x3 image"},
      {"crop:2x2+0+0:loose", "the only setting after the rectangle is strict"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.word);
    const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", c.word, dir / "refused.bmp"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.bmp"));
  }
}

TEST(Output, NamingTheInputDirectlyOrThroughALinkIsRefused) {
  tooltest::ScratchDir dir;
  const std::vector<std::uint8_t> original = GoodBmp();
  tooltest::WriteBytes(dir / "in.bmp", original);
  std::filesystem::create_symlink(dir / "in.bmp", dir / "link.bmp");
  std::filesystem::create_hard_link(dir / "in.bmp", dir / "hard.bmp");
  for (const std::string& out :
       {dir / "in.bmp", dir / "link.bmp", dir / "hard.bmp", dir.path() + "/./in.bmp"}) {
    const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", "invert", out});
    EXPECT_EQ(run.status, 2) << out;
    EXPECT_NE(run.err.find("would overwrite the input"), std::string::npos) << run.err;
  }
  EXPECT_EQ(tooltest::ReadBytes(dir / "in.bmp"), original);
}

TEST(Output, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", GoodBmp());
  tooltest::WriteBytes(dir / "out.bmp", std::vector<std::uint8_t>(100000, 7));
  const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", "invert", dir / "out.bmp"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no progress bar when stderr is not a terminal";
  qvimage::Image expected = tooltest::AsymmetricPicture(4, 3);
  expected.Invert(qvimage::Channels::RGB());
  tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "out.bmp"), expected);
  EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

// -o with one input: a name that is not an existing directory is the output file
// (never a new directory); an existing directory, or a name ending in a separator,
// keeps batch mode; a name that is neither is refused with a hint.
TEST(Output, DashOWithOneInputNamesTheFileUnlessADirectoryIsMeant) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", GoodBmp());
  std::filesystem::create_directory(dir / "existing");
  qvimage::Image inverted = tooltest::AsymmetricPicture(4, 3);
  inverted.Invert(qvimage::Channels::RGB());
  const struct {
    std::string target;
    int status;
    std::string written;  // the file that must hold the result, or "" for none
    const char* message;
  } cases[] = {
      {dir / "out.bmp", 0, dir / "out.bmp", ""},
      {"bmp:" + (dir / "named.dat"), 0, dir / "named.dat", ""},
      {dir / "existing", 0, dir / "existing/in.bmp", ""},
      {dir / "made/", 0, dir / "made/in.bmp", ""},
      {dir / "plain", 2, "", "no such directory, and not a file name with an image extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const tooltest::Run run =
        tooltest::RunTool({"-q", "-o", c.target, dir / "in.bmp", "invert"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (!c.written.empty())
      tooltest::ExpectSamePixels(tooltest::ReadPicture(c.written), inverted);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out.bmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "plain"));
}

TEST(Output, UnwritableDirectoryFailsWithStatusOne) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", GoodBmp());
  const tooltest::Run run =
      tooltest::RunTool({dir / "in.bmp", "invert", dir / "no/such/dir/out.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("out.png: cannot create a file in"), std::string::npos) << run.err;
}

TEST(Help, ListsEveryOperationAndTheExitStatuses) {
  const tooltest::Run run = tooltest::RunTool({"--help"});
  ASSERT_EQ(run.status, 0);
  for (const char* word : {"invert", "posterize", "threshold", "swap",       "grey",   "desaturate",
                           "levels", "gamma",     "resize",    "crop",       "rotate", "convolve",
                           "blur",   "sharpen",   "despeckle", "stats",      "info",   "demo",
                           "--jobs", "Alpha",     "16-bit",    "Exit status"})
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  EXPECT_EQ(tooltest::RunTool({}).status, 2);
}

// ---------------------------------------------------------------------------

TEST(Batch, ABadFileIsReportedAndTheOthersAreStillWritten) {
  tooltest::ScratchDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 6; ++i) {
    const std::string name = dir / ("good" + std::to_string(i) + (i % 2 ? ".png" : ".bmp"));
    tooltest::WriteBytes(
        name,
        i % 2
            ? qvtool::EncodePng(tooltest::AsymmetricPicture(5, 4, static_cast<std::uint32_t>(i)))
            : qvtool::EncodeBmp(tooltest::AsymmetricPicture(5, 4, static_cast<std::uint32_t>(i))));
    inputs.push_back(name);
    if (i == 2) {
      tooltest::WriteBytes(dir / "bad.bmp", Cut(GoodBmp(), 30));
      inputs.push_back(dir / "bad.bmp");
    }
  }
  std::vector<std::string> args{"-j", "3", "-o", dir / "out"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.push_back("invert:g");
  args.push_back("swap:rb");
  const tooltest::Run run = tooltest::RunTool(args);
  EXPECT_EQ(run.status, 3);
  // Standard error is no terminal here: one numbered line per file and a summary.
  std::istringstream lines(run.err);
  std::set<std::string> numbers;
  std::string line, last;
  while (std::getline(lines, line)) {
    last = line;
    if (line.rfind("qvimage: ", 0) == 0) continue;
    const std::size_t close = line.find("] ");
    ASSERT_EQ(line[0], '[') << line;
    ASSERT_NE(close, std::string::npos) << line;
    numbers.insert(line.substr(0, close + 1));
    const std::string rest = line.substr(close + 2);
    if (rest.rfind(dir / "bad.bmp", 0) == 0)
      EXPECT_EQ(rest, (dir / "bad.bmp") + ": truncated BMP: the BITMAPINFOHEADER is incomplete");
    else
      EXPECT_NE(rest.find(" -> " + (dir / "out/")), std::string::npos) << rest;
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"[1/7]", "[2/7]", "[3/7]", "[4/7]", "[5/7]", "[6/7]",
                                            "[7/7]"}));
  EXPECT_EQ(last, "qvimage: 6 written, 1 failed");
  for (int i = 0; i < 6; ++i) {
    const std::string out = dir / ("out/good" + std::to_string(i) + (i % 2 ? ".png" : ".bmp"));
    qvimage::Image expected = tooltest::AsymmetricPicture(5, 4, static_cast<std::uint32_t>(i));
    expected.Invert(qvimage::Channel::Green);
    expected.Swap(qvimage::Channel::Red, qvimage::Channel::Blue);
    tooltest::ExpectSamePixels(tooltest::ReadPicture(out), expected);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out/bad.bmp"));
}

TEST(Batch, FormatOptionAndCollidingNames) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "a.bmp", GoodBmp());
  tooltest::WriteBytes(dir / "a.png", GoodPng());
  const tooltest::Run collide =
      tooltest::RunTool({"-o", dir / "out", "--format", "png", dir / "a.bmp", dir / "a.png"});
  EXPECT_EQ(collide.status, 2);
  EXPECT_NE(collide.err.find("would both be written to"), std::string::npos) << collide.err;
  const tooltest::Run ok =
      tooltest::RunTool({"--outdir=" + (dir / "out"), "-f", "png", dir / "a.bmp", "invert"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out/a.png"));
}

// ---------------------------------------------------------------------------

TEST(Stats, TextAndJsonAgreeWithTheLibrary) {
  tooltest::ScratchDir dir;
  // Two pixels: red 200 and 100; luminance is what desaturate makes of them.
  qvimage::Image img = qvimage::Image::Create(2, 1);
  tooltest::SetPixel(img, 0, 0, tooltest::Rgb{200, 0, 0});
  tooltest::SetPixel(img, 1, 0, tooltest::Rgb{100, 0, 0});
  tooltest::WriteBytes(dir / "in.png", qvtool::EncodePng(img));
  const tooltest::Run json =
      tooltest::RunTool({"stats", "--json", "--channel", "rl", dir / "in.png"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"r\": {\"total\": 2, \"minimum\": 100, \"maximum\": 200, \"mode\": "
                          "100, \"median\": 100, "
                          "\"mean\": 150, \"stddev\": 70.710678118654755"),
            std::string::npos)
      << json.out;
  // luminance: 0.299 × 200 = 59.8 → 59, 0.299 × 100 = 29.9 → 29.
  EXPECT_NE(json.out.find("\"l\": {\"total\": 2, \"minimum\": 29, \"maximum\": 59"),
            std::string::npos)
      << json.out;
  const tooltest::Run plot = tooltest::RunTool({"stats", "--plot", dir / "h.png", dir / "in.png"});
  ASSERT_EQ(plot.status, 0) << plot.err;
  EXPECT_NE(plot.out.find("red"), std::string::npos);
  EXPECT_NE(plot.out.find("luminance"), std::string::npos);
  // As PNG the plot is the SVG's picture in pixels: one 170-pixel panel per channel,
  // the value axis and its ticks, and ink where each label stands.
  ASSERT_EQ(tooltest::RunTool({"stats", "-cr", "--plot=" + (dir / "r.png"), dir / "in.png"}).status, 0);
  const qvimage::Image png = tooltest::ReadPicture(dir / "r.png");
  ASSERT_EQ(png.width(), 592);
  ASSERT_EQ(png.rows(), 190u);
  const tooltest::Rgb black{0, 0, 0};
  for (std::int32_t x = 60; x <= 572; x += 8) EXPECT_EQ(tooltest::PixelAt(png, x, 140), black) << x;
  auto inked = [&](std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    for (std::int32_t y = y0; y <= y1; ++y)
      for (std::int32_t x = x0; x <= x1; ++x)
        if (tooltest::PixelAt(png, x, y) == black) return true;
    return false;
  };
  EXPECT_TRUE(inked(60, 7, 78, 14)) << "the channel's name above the panel";
  EXPECT_TRUE(inked(57, 148, 63, 155)) << "the value 0 under the axis";
  EXPECT_TRUE(inked(560, 148, 580, 155)) << "the value 255 under the axis";
  EXPECT_TRUE(inked(300, 162, 340, 169)) << "the word value";
  EXPECT_TRUE(inked(40, 17, 54, 24)) << "the peak count left of the axis";
  EXPECT_TRUE(inked(9, 60, 16, 100)) << "the word pixels, turned";
  EXPECT_FALSE(inked(100, 0, 590, 5)) << "nothing above the name";
  // As SVG the plot carries its axes, scale and labels: the peak count of red is 1.
  ASSERT_EQ(tooltest::RunTool({"stats", "-cr", "--plot=" + (dir / "h.svg"), dir / "in.png"}).status, 0);
  const std::string svg = tooltest::Slurp(dir / "h.svg");
  for (const char* label : {"<svg", ">red</text>", ">value</text>", ">pixels</text>", ">255</text>",
                            "text-anchor=\"end\">1</text>"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST(Demo, WritesEveryFileItsContactSheetLists) {
  tooltest::ScratchDir dir;
  const tooltest::Run run = tooltest::RunTool({"demo", "-q", dir / "demo"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string html = tooltest::Slurp(dir / "demo/index.html");
  // Every picture the sheet shows exists and decodes.
  std::set<std::string> listed;
  for (std::size_t at = html.find("src=\""); at != std::string::npos;
       at = html.find("src=\"", at + 1)) {
    const std::size_t begin = at + 5;
    listed.insert(html.substr(begin, html.find('"', begin) - begin));
  }
  EXPECT_GE(listed.size(), 2u);
  for (const std::string& file : listed) {
    SCOPED_TRACE(file);
    if (file.ends_with(".svg")) {
      EXPECT_NE(tooltest::Slurp(dir / ("demo/" + file)).find("</svg>"), std::string::npos);
      continue;
    }
    const qvimage::Image img = tooltest::ReadPicture(dir / ("demo/" + file));
    EXPECT_GT(img.width(), 0);
  }
  // Every command shown, run as shown from the demo folder, reproduces its file.
  int checked = 0;
  for (std::size_t at = html.find("<code>"); at != std::string::npos;
       at = html.find("<code>", at + 1)) {
    const std::size_t begin = at + 6;
    std::string command = html.substr(begin, html.find("</code>", begin) - begin);
    if (command.find(" original.png ") == std::string::npos) continue;
    const std::string file = command.substr(command.rfind(' ') + 1);
    const std::string again = "again" + file.substr(file.rfind('.'));
    command = command.substr(0, command.rfind(' ')) + " " + again + " >/dev/null";
    SCOPED_TRACE(command);
    ASSERT_EQ(std::system(("cd '" + (dir / "demo") + "' && " + tooltest::ShellEmulatorPrefix() +
                           command + " 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(tooltest::ReadBytes(dir / ("demo/" + again)),
              tooltest::ReadBytes(dir / ("demo/" + file)))
        << file;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
