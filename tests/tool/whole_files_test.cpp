// Whole files only: every sample file of every format, cut at many points, is
// refused (status 3) or gives exactly the pixels of the whole file; files built to
// take memory or time are refused before they cost it; orientations are applied
// as EXIF's are.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "errors.h"
#include "formats/format.h"
#include "sample_files.h"

namespace {

using tooltest::SampleFile;

qvtool::ReadLimits Limits(bool lenient = false) {
  qvtool::ReadLimits limits;
  limits.lenient = lenient;
  return limits;
}

// The cut points of a file: every length for a small one, else ~200 spread over
// it and every one of the last 24 bytes.
std::vector<std::size_t> CutPoints(std::size_t size) {
  std::vector<std::size_t> cuts;
  if (size <= 700) {
    for (std::size_t n = 1; n < size; ++n) cuts.push_back(n);
    return cuts;
  }
  for (std::size_t i = 1; i < 200; ++i) cuts.push_back(size * i / 200);
  for (std::size_t n = size - 24; n < size; ++n) cuts.push_back(n);
  return cuts;
}

TEST(SampleFiles, WriteThemOutAsFuzzSeedsWhenAsked) {
  const char* dir = std::getenv("QVTOOL_SEED_DIR");
  for (const SampleFile& f : tooltest::SampleFiles()) {
    ASSERT_FALSE(f.bytes.empty()) << f.name;
    SCOPED_TRACE(f.name);
    // Every sample decodes: the sweep below compares against it.
    EXPECT_NO_THROW(qvtool::DecodeImage(f.bytes, f.name, Limits()));
    if (dir != nullptr) tooltest::WriteBytes(std::string(dir) + "/" + f.name, f.bytes);
  }
}

TEST(Truncation, EveryCutIsRefusedOrGivesTheSamePixels) {
  std::size_t cuts = 0, refused = 0;
  for (const SampleFile& f : tooltest::SampleFiles()) {
    SCOPED_TRACE(f.name);
    const qvtool::DecodedImage whole = qvtool::DecodeImage(f.bytes, f.name, Limits());
    for (const std::size_t n : CutPoints(f.bytes.size())) {
      SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(f.bytes.size()) + " bytes");
      const std::vector<std::uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      ++cuts;
      try {
        const qvtool::DecodedImage d = qvtool::DecodeImage(cut, f.name, Limits());
        tooltest::ExpectSamePixels(d.image, whole.image);
        if (testing::Test::HasFailure()) return;
      } catch (const qvtool::ToolError& e) {
        ++refused;
        ASSERT_EQ(e.code(), qvtool::kExitBadInput) << e.what();
        ASSERT_EQ(std::string(e.what()).rfind(f.name + ": ", 0), 0u) << e.what();
      }
    }
  }
  EXPECT_GT(refused, cuts / 2) << "most cuts lose pixels";
}

TEST(Truncation, LenientAcceptsACutFileWithANoteAndStrictRefusesIt) {
  struct Case {
    const char* sample;
    const char* refusal;  // part of the strict refusal
  };
  const Case cases[] = {
      {"bmp_rle8", "end-of-bitmap"},
#ifdef QVTOOL_HAVE_JPEG
      {"jpeg_444", "JPEG"},
      {"jpeg_progressive", "JPEG"},
#endif
  };
  const std::vector<SampleFile> files = tooltest::SampleFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const auto it = std::find_if(files.begin(), files.end(),
                                 [&](const SampleFile& f) { return f.name == c.sample; });
    ASSERT_NE(it, files.end());
    std::vector<std::uint8_t> cut = it->bytes;
    if (std::string(c.sample) == "bmp_rle8") {
      cut.resize(cut.size() - 2);  // no end of bitmap
    } else {
      // Halfway through the coded data after the last start of scan.
      std::size_t sos = 0;
      for (std::size_t i = 0; i + 1 < cut.size(); ++i)
        if (cut[i] == 0xFF && cut[i + 1] == 0xDA) sos = i;
      cut.resize(sos + (cut.size() - sos) / 2);
    }
    try {
      qvtool::DecodeImage(cut, "cut", Limits());
      ADD_FAILURE() << "a cut file decoded";
    } catch (const qvtool::ToolError& e) {
      EXPECT_EQ(e.code(), qvtool::kExitBadInput);
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("--lenient"), std::string::npos) << e.what();
    }
    const qvtool::DecodedImage d = qvtool::DecodeImage(cut, "cut", Limits(true));
    EXPECT_FALSE(d.damage.empty());
    EXPECT_GT(d.image.width(), 0);
  }
}

#ifdef QVTOOL_HAVE_TIFF
TEST(TiffPalette, AColourMapCutOffIsDamageNotGrey) {
  tooltest::TiffRecipe recipe;
  recipe.spp = 1;
  recipe.photometric = PHOTOMETRIC_PALETTE;
  std::vector<std::uint8_t> file = tooltest::MakeTiff(recipe);
  ASSERT_FALSE(file.empty());
  // The colour map is the largest block libtiff writes after the directory's
  // entries; point its entry past the end of the file.
  auto u = [&](std::size_t at) { return std::uint32_t{file[at]}; };
  const std::uint32_t ifd = u(4) | (u(5) << 8) | (u(6) << 16) | (u(7) << 24);
  const std::uint32_t entries = u(ifd) | (u(ifd + 1) << 8);
  bool found = false;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    if ((u(at) | (u(at + 1) << 8)) == 320) {
      tooltest::PutLe(file, at + 8, static_cast<std::uint32_t>(file.size() + 100), 4);
      found = true;
    }
  }
  ASSERT_TRUE(found);
  try {
    qvtool::DecodeImage(file, "p.tif", Limits());
    ADD_FAILURE() << "a palette picture without its colour map decoded";
  } catch (const qvtool::ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("ColorMap"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(qvtool::DecodeImage(file, "p.tif", Limits(true)).damage.empty());
}

// Orientations 1..8 against Pillow's exif_transpose of the same picture: the stored
// samples (as a PNG) given each orientation as their EXIF tag. (Pillow's own TIFF
// reader already flips some orientations when it loads a file, so the TIFF file
// itself is not the reference.)
TEST(TiffOrientation, EveryOrientationMatchesPillowsExifTranspose) {
  // The system's Python is the one Debian's Pillow belongs to.
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (python.empty() &&
        std::system((std::string(candidate) + " -c 'import PIL.ImageOps' 2>/dev/null").c_str()) == 0)
      python = candidate;
  if (python.empty()) GTEST_SKIP() << "python3 with Pillow is not installed";
  tooltest::ScratchDir dir;
  // Chunky and planar RGB (read directly) and CMYK (through libtiff's conversion).
  for (const int layout : {0, 1, 2}) {
    tooltest::TiffRecipe recipe;
    recipe.w = 7;
    recipe.h = 5;
    recipe.planar = layout == 1 ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
    if (layout == 2) {
      recipe.spp = 4;
      recipe.photometric = PHOTOMETRIC_SEPARATED;
    }
    const char* names[] = {"", ", planar", ", CMYK"};
    const std::string stored = dir / "stored.png";
    tooltest::WriteBytes(stored, qvtool::EncodePng(
                                     qvtool::DecodeImage(tooltest::MakeTiff(recipe), "s", Limits()).image));
    // Pillow gives each orientation's picture in one run: o1.png .. o8.png.
    const std::string script =
        python + " -c 'import sys; from PIL import Image, ImageOps\n"
        "for o in range(1, 9):\n"
        "  s = Image.open(sys.argv[1]); s.getexif()[274] = o\n"
        "  ImageOps.exif_transpose(s).convert(\"RGB\").save(sys.argv[2] + \"/o%d.png\" % o)' " +
        stored + " " + dir.path();
    ASSERT_EQ(std::system(script.c_str()), 0);
    for (std::uint16_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE("orientation " + std::to_string(o) + names[layout]);
      recipe.orientation = o;
      const qvtool::DecodedImage ours = qvtool::DecodeImage(tooltest::MakeTiff(recipe), "o.tif", Limits());
      EXPECT_EQ(ours.info.orientation, o);
      tooltest::ExpectSamePixels(ours.image, tooltest::ReadPicture(dir / ("o" + std::to_string(o) + ".png")));
    }
  }
}
#endif

#ifdef QVTOOL_HAVE_JPEG
TEST(JpegOrientation, ExifIsFoundAfterAnXmpSegment) {
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  std::vector<std::uint8_t> xmpSegment(xmp.begin(), xmp.end());
  xmpSegment.push_back(0);
  xmpSegment.insert(xmpSegment.end(), 40, ' ');
  tooltest::JpegRecipe recipe;
  recipe.app1 = {xmpSegment, tooltest::ExifOrientationSegment(6)};
  const qvtool::DecodedImage d = qvtool::DecodeImage(tooltest::MakeJpeg(recipe), "x.jpg", Limits());
  EXPECT_EQ(d.info.orientation, 6);
  EXPECT_EQ(d.image.width(), 16);
  EXPECT_EQ(d.image.rows(), 24u);
}
#endif

}  // namespace
