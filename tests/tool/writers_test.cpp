// The writers take the picture's samples top row first from the library's conversion:
// a bottom-up and a top-down block of one picture give the same file, lossless files
// read back with their colour, grey and alpha exactly, and PAM (P7) files of every
// layout and maximum value read as the other Netpbm files do.
#include <cstring>

#include "errors.h"
#include "formats/format.h"
#include "tool_support.h"

namespace {

using tooltest::Rgb;

// The same picture held top-down: rows in the other order, a negative height.
qvimage::Image TopDown(const qvimage::Image& bottomUp) {
  qvimage::Image img = bottomUp.Clone();
  const std::int32_t height = -bottomUp.height();
  std::memcpy(static_cast<std::uint8_t*>(img.get()) + 8, &height, sizeof height);
  const std::uint32_t rows = bottomUp.rows();
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto src = bottomUp.Row(rows - 1 - r);
    std::memcpy(img.Row(r).data(), src.data(), src.size());
  }
  return img;
}

qvimage::Image GreyPicture(std::int32_t w, std::int32_t h, std::uint32_t seed) {
  qvimage::Image img = tooltest::AsymmetricPicture(w, h, seed);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      const std::uint8_t v = tooltest::PixelAt(img, x, y).b;
      tooltest::SetPixel(img, x, y, {v, v, v});
    }
  return img;
}

bool Writes(qvtool::FileFormat format) { return qvtool::FormatOf(format).write != nullptr; }

qvtool::DecodedImage Decode(const std::vector<std::uint8_t>& bytes) {
  return qvtool::DecodeImage(bytes, "test", qvtool::ReadLimits{});
}

const qvtool::FileFormat kWritten[] = {qvtool::FileFormat::Bmp, qvtool::FileFormat::Png,
                                       qvtool::FileFormat::Jpeg, qvtool::FileFormat::Tiff,
                                       qvtool::FileFormat::Webp, qvtool::FileFormat::Ppm,
                                       qvtool::FileFormat::Pgm, qvtool::FileFormat::Pam};

TEST(Writers, ABottomUpAndATopDownBlockOfOnePictureGiveTheSameFile) {
  // Widths with and without fill bytes; one row; grey and alpha where they apply.
  const struct {
    std::int32_t w, h;
    bool grey, alpha;
  } pictures[] = {{1, 1, false, false}, {19, 11, false, false}, {20, 7, true, false},
                  {5, 9, false, true},  {6, 1, true, true},     {33, 4, false, true},
                  // Rows enough for several of the bands the writers convert at a time.
                  {301, 1000, false, true}, {250, 900, true, false}};
  for (const auto& p : pictures) {
    const qvimage::Image up = p.grey ? GreyPicture(p.w, p.h, 3) : tooltest::AsymmetricPicture(p.w, p.h, 3);
    const qvimage::Image alphaUp = GreyPicture(p.w, p.h, 9);
    const qvimage::Image down = TopDown(up), alphaDown = TopDown(alphaUp);
    for (const qvtool::FileFormat format : kWritten) {
      if (!Writes(format) || (format == qvtool::FileFormat::Pgm && !p.grey)) continue;
      SCOPED_TRACE(std::string(qvtool::FormatName(format)) + " " + std::to_string(p.w) + "x" +
                   std::to_string(p.h) + (p.grey ? " grey" : "") + (p.alpha ? " alpha" : ""));
      qvtool::WriteExtras extras;
      extras.grey = p.grey;
      extras.alpha = p.alpha ? &alphaUp : nullptr;
      const std::vector<std::uint8_t> fromUp = qvtool::EncodeImage(up, format, {}, extras);
      extras.alpha = p.alpha ? &alphaDown : nullptr;
      EXPECT_EQ(qvtool::EncodeImage(down, format, {}, extras), fromUp);
    }
  }
}

TEST(Writers, LosslessFilesReadBackWithTheirColourGreyAndAlpha) {
  // Rows enough for several bands.
  const qvimage::Image colour = tooltest::AsymmetricPicture(301, 600, 5);
  const qvimage::Image grey = GreyPicture(301, 600, 5);
  const qvimage::Image alpha = GreyPicture(301, 600, 11);
  const struct {
    qvtool::FileFormat format;
    qvtool::WriteOptions options;
  } formats[] = {{qvtool::FileFormat::Png, {}},   {qvtool::FileFormat::Png, {90, 0, false}},
                 {qvtool::FileFormat::Png, {90, 9, false}},
                 {qvtool::FileFormat::Tiff, {}},  {qvtool::FileFormat::Webp, {90, 1, true}},
                 {qvtool::FileFormat::Pam, {}}};
  for (const auto& f : formats) {
    if (!Writes(f.format)) continue;
    for (const bool isGrey : {false, true})
      for (const bool withAlpha : {false, true}) {
        if (f.format == qvtool::FileFormat::Webp && isGrey) continue;  // WebP has no grey form
        SCOPED_TRACE(std::string(qvtool::FormatName(f.format)) + (isGrey ? " grey" : "") +
                     (withAlpha ? " alpha" : ""));
        qvtool::WriteExtras extras;
        extras.grey = isGrey;
        extras.alpha = withAlpha ? &alpha : nullptr;
        const qvimage::Image& picture = isGrey ? grey : colour;
        const qvtool::DecodedImage d = Decode(qvtool::EncodeImage(picture, f.format, f.options, extras));
        EXPECT_EQ(d.info.format, f.format);
        if (f.format != qvtool::FileFormat::Webp) {
          EXPECT_EQ(d.info.channels, (isGrey ? 1u : 3u) + (withAlpha ? 1u : 0u));
        }
        tooltest::ExpectSamePixels(d.image, picture);
        ASSERT_EQ(static_cast<bool>(d.alpha), withAlpha);
        if (withAlpha) tooltest::ExpectSamePixels(d.alpha, alpha);
      }
  }
}

TEST(Writers, PgmNamesTheFirstPixelThatHasColour) {
  qvimage::Image img = GreyPicture(4, 3, 2);
  tooltest::SetPixel(img, 2, 1, {1, 2, 3});
  tooltest::SetPixel(img, 3, 2, {1, 2, 3});
  for (const qvimage::Image* picture : {&img}) {
    const qvimage::Image down = TopDown(*picture);
    for (const qvimage::Image* each : {picture, &down}) {
      try {
        qvtool::EncodeImage(*each, qvtool::FileFormat::Pgm);
        ADD_FAILURE() << "a colour picture was written as PGM";
      } catch (const qvtool::ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("pixel (2, 1) has colour"), std::string::npos) << e.what();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// PAM

std::vector<std::uint8_t> Pam(const std::string& header, const std::string& samples) {
  std::string all = "P7\n" + header + "ENDHDR\n" + samples;
  return {all.begin(), all.end()};
}

TEST(Pam, EveryLayoutAndMaximumValueReadsToEightBits) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
    std::vector<Rgb> pixels;           // one row
    std::vector<std::uint8_t> alpha;   // empty: no alpha plane
  } cases[] = {
      {"RGB", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n", "\x01\x02\x03\xFA\xFB\xFC"),
       {{1, 2, 3}, {250, 251, 252}}, {}},
      {"grey, comments and spacing", Pam("# made by hand\n  WIDTH   2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n"
                                         "TUPLTYPE GRAYSCALE\n", "\x10\xF0"),
       {{16, 16, 16}, {240, 240, 240}}, {}},
      {"RGB with alpha", Pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n", "\x05\x06\x07\x80"),
       {{5, 6, 7}}, {128}},
      {"grey with alpha", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n",
                              std::string("\x20\x00\x40\xFF", 4)),
       {{32, 32, 32}, {64, 64, 64}}, {0, 255}},
      {"16-bit RGB, rounded", Pam("WIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\n",
                                  std::string("\x80\x80\x00\x80\xFF\xFF", 6)),
       {{128, 0, 255}}, {}},
      {"black and white", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n",
                              std::string("\x00\x01", 2)),
       {{0, 0, 0}, {255, 255, 255}}, {}},
      {"no tuple type, maximum 1000", Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1000\n", "\x01\xF4"),
       {{128, 128, 128}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qvtool::DecodedImage d = Decode(c.file);
    EXPECT_EQ(d.info.format, qvtool::FileFormat::Pam);
    ASSERT_EQ(d.image.width(), static_cast<std::int32_t>(c.pixels.size()));
    for (std::size_t x = 0; x < c.pixels.size(); ++x)
      EXPECT_EQ(tooltest::PixelAt(d.image, static_cast<std::int32_t>(x), 0), c.pixels[x]) << x;
    ASSERT_EQ(static_cast<bool>(d.alpha), !c.alpha.empty());
    EXPECT_EQ(d.info.hasAlpha, !c.alpha.empty());
    for (std::size_t x = 0; x < c.alpha.size(); ++x)
      EXPECT_EQ(tooltest::PixelAt(d.alpha, static_cast<std::int32_t>(x), 0).r, c.alpha[x]) << x;
  }
}

TEST(Pam, ShortOrDamagedFilesAreRefusedBeforePixelsAreTaken) {
  const struct {
    std::vector<std::uint8_t> file;
    const char* reason;
  } cases[] = {
      {Pam("WIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", "abcdefghi"),
       "truncated PAM file: 12 bytes of pixels expected, 9 present"},
      {Pam("WIDTH 30000\nHEIGHT 30000\nDEPTH 4\nMAXVAL 255\n", "abc"), "truncated PAM file"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 15\n", "\x10"), "PAM sample 16 exceeds the maximum value 15"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 0\n", "x"), "maximum value is 0"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 70000\n", "x"), "maximum value is 70000"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\n", "abcde"), "PAM depth 5"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n", "abcd"), "tuple type 'CMYK'"},
      {Pam("WIDTH 1\nHEIGHT 1\nMAXVAL 255\n", "a"), "DEPTH is missing"},
      {Pam("WIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR 3\n", "a"), "unknown field 'COLOUR'"},
      {Pam("WIDTH x\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "a"), "PAM width is not a number"},
      {Pam("WIDTH 0\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", ""), "has no pixels"},
      {{'P', '7', '\n', 'W', 'I', 'D'}, "ENDHDR is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      Decode(c.file);
      ADD_FAILURE() << "accepted";
    } catch (const qvtool::ToolError& e) {
      EXPECT_EQ(e.code(), qvtool::kExitBadInput);
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(Pam, TheToolWritesAndReadsItWithAlpha) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(7, 5, 4);
  const qvimage::Image alpha = GreyPicture(7, 5, 6);
  qvtool::WriteExtras extras;
  extras.alpha = &alpha;
  tooltest::WriteBytes(dir / "in.pam", qvtool::EncodeImage(picture, qvtool::FileFormat::Pam, {}, extras));
  const tooltest::Run run = tooltest::RunTool({"-q", dir / "in.pam", "rotate", "pam:" + (dir / "out")});
  ASSERT_EQ(run.status, 0) << run.err;
  const qvtool::DecodedImage d = Decode(tooltest::ReadBytes(dir / "out"));
  qvimage::Image turned = picture.Clone(), turnedAlpha = alpha.Clone();
  turned.Rotate90();
  turnedAlpha.Rotate90();
  tooltest::ExpectSamePixels(d.image, turned);
  ASSERT_TRUE(d.alpha);
  tooltest::ExpectSamePixels(d.alpha, turnedAlpha);
  const tooltest::Run info = tooltest::RunTool({"info", dir / "in.pam"});
  EXPECT_NE(info.out.find("format:       Netpbm, PAM (P7)"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("alpha:        present"), std::string::npos) << info.out;
}

TEST(StandardOutput, IsNeverTakenForAFileNamedDash) {
  // "-" as the output is standard output, also where the input is a file named "-".
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "-", qvtool::EncodeBmp(tooltest::AsymmetricPicture(3, 2)));
  const tooltest::Run run = tooltest::RunTool({"--format", "pam", "--", dir / "-", "-"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("P7\nWIDTH 3\nHEIGHT 2\n", 0), 0u) << run.out;
}

}  // namespace
