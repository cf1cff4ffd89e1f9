// Files written by other programs decode to the pixels those programs read back
// from them. The files are made at test time by ImageMagick, Pillow and OpenCV,
// each test skipped where its program is missing. JPEG is decoded with the
// accurate integer IDCT and smooth chroma upsampling, the defaults those programs
// use too, so JPEG pixels match exactly; 16-bit samples and TIFF palettes follow
// the tool's rule (v x 255 / 65535 rounded; palette entries by their high byte),
// which ImageMagick's own rounding can miss by one.
#include <cstdlib>
#include <fstream>

#include "commands.h"
#include "formats/format.h"
#include "tool_support.h"

namespace {

bool Succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A PPM (P6, 8-bit) as an image.
qvimage::Image ReadPpm(const std::string& path) {
  const std::string s = tooltest::Slurp(path);
  std::size_t at = 0;
  auto token = [&]() {
    while (at < s.size() && (std::isspace(static_cast<unsigned char>(s[at])) || s[at] == '#')) {
      if (s[at] == '#') at = s.find('\n', at);
      ++at;
    }
    const std::size_t start = at;
    while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    return s.substr(start, at - start);
  };
  if (token() != "P6") return qvimage::Image();
  const int w = std::stoi(token()), h = std::stoi(token());
  token();
  ++at;
  qvimage::Image img = qvimage::Image::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, at += 3)
      tooltest::SetPixel(img, x, y,
                         {static_cast<std::uint8_t>(s[at]), static_cast<std::uint8_t>(s[at + 1]),
                          static_cast<std::uint8_t>(s[at + 2])});
  return img;
}

int LargestDifference(const qvimage::Image& a, const qvimage::Image& b) {
  if (a.width() != b.width() || a.rows() != b.rows()) return 1000;
  int worst = 0;
  for (std::int32_t y = 0; y < static_cast<std::int32_t>(a.rows()); ++y)
    for (std::int32_t x = 0; x < a.width(); ++x) {
      const tooltest::Rgb p = tooltest::PixelAt(a, x, y), q = tooltest::PixelAt(b, x, y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

struct Written {
  std::string file;       // written by the program
  std::string reference;  // the program's own reading of it, as PPM or PNG
  int tolerance;
};

// True when this build has the reader of the file's format.
bool Readable(const std::string& path) {
  const std::vector<std::uint8_t> bytes = tooltest::ReadBytes(path);
  for (const qvtool::ImageFormat& f : qvtool::Formats())
    if (f.sniff(bytes)) return f.read != nullptr;
  return true;
}

void ExpectSameAsTheProgram(const std::vector<Written>& files) {
  for (const Written& w : files) {
    SCOPED_TRACE(w.file);
    ASSERT_TRUE(std::filesystem::exists(w.file));
    if (!Readable(w.file)) continue;  // built without that format's library
    const qvimage::Image ours = tooltest::ReadPicture(w.file);
    const qvimage::Image theirs = w.reference.ends_with(".ppm") ? ReadPpm(w.reference)
                                                                : tooltest::ReadPicture(w.reference);
    EXPECT_LE(LargestDifference(ours, theirs), w.tolerance);
  }
}

std::string Python() {
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (Succeeds(std::string(candidate) + " -c 'import PIL'")) return candidate;
  return "";
}

class OtherPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    tooltest::WriteBytes(dir_ / "source.png", qvtool::EncodePng(qvtool::DemoPicture()));
  }
  tooltest::ScratchDir dir_;
};

TEST_F(OtherPrograms, ImageMagickFiles) {
  const std::string convert = "/usr/bin/convert";
  if (!Succeeds(convert + " -version")) GTEST_SKIP() << "ImageMagick is not installed";
  const struct {
    const char* name;
    const char* options;
    int tolerance;
  } cases[] = {
      {"q85.jpg", "-quality 85", 0},
      {"q95-444.jpg", "-quality 95 -sampling-factor 4:4:4", 0},
      {"progressive.jpg", "-interlace plane", 0},
      {"grey.jpg", "-colorspace gray", 0},
      {"cmyk.jpg", "-colorspace cmyk", 0},
      {"lzw.tif", "-compress lzw", 0},
      {"zip-tiles.tif", "-compress zip -define tiff:tile-geometry=16x16", 0},
      {"planar.tif", "-compress lzw -interlace plane", 0},
      {"jpeg.tif", "-compress jpeg", 0},
      {"palette.tif", "-type palette", 1},
      {"rgb16.tif", "-depth 16", 1},
      {"grey16.tif", "-colorspace gray -depth 16", 1},
      {"lossy.webp", "-quality 80", 0},
      {"lossless.webp", "-define webp:lossless=true", 0},
      {"rle8.bmp", "-type palette -compress rle", 0},
      {"palette16.bmp", "-type palette -colors 16", 0},
      {"plain.ppm", "-compress none", 0},
      {"deep.ppm", "-depth 16", 1},
      {"grey.pgm", "-colorspace gray", 0},
      {"bits.pbm", "-threshold 50%", 0},
      {"interlaced.gif", "-interlace gif", 0},
  };
  std::vector<Written> files;
  for (const auto& c : cases) {
    const std::string file = dir_ / c.name;
    const std::string out = (std::string(c.name).ends_with(".bmp") ? "bmp3:" : "") + file;
    ASSERT_TRUE(Succeeds(convert + " " + (dir_ / "source.png") + " " + c.options + " " + out)) << c.name;
    ASSERT_TRUE(Succeeds(convert + " " + file + " -depth 8 ppm:" + file + ".ppm")) << c.name;
    files.push_back({file, file + ".ppm", c.tolerance});
  }
  ExpectSameAsTheProgram(files);
}

TEST_F(OtherPrograms, PillowFiles) {
  const std::string python = Python();
  if (python.empty()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  const std::string script = R"(
import sys
from PIL import Image, ImageOps
d = sys.argv[1]
src = Image.open(d + '/source.png').convert('RGB')
def save(name, image, **kw):
    image.save(d + '/' + name, **kw)
    ImageOps.exif_transpose(Image.open(d + '/' + name)).convert('RGB').save(d + '/' + name + '.png')
save('q75.jpg', src)
save('q90-444.jpg', src, quality=90, subsampling=0)
save('progressive.jpg', src, progressive=True)
save('grey.jpg', src.convert('L'))
exif = Image.Exif()
for orientation in (3, 6, 8):
    exif[0x0112] = orientation
    save('exif%d.jpg' % orientation, src, exif=exif.tobytes())
save('lzw.tif', src, compression='tiff_lzw')
save('deflate.tif', src, compression='tiff_adobe_deflate')
save('packbits.tif', src, compression='packbits')
save('palette.tif', src.quantize(64))
save('lossy.webp', src, quality=70)
save('lossless.webp', src, lossless=True)
save('palette.bmp', src.quantize(256))
save('rgba.png', src.convert('RGBA'))
save('p6.ppm', src)
save('p5.pgm', src.convert('L'))
save('one.gif', src.quantize(200))
small = src.quantize(16)
save('frames.gif', small, save_all=True, append_images=[small.rotate(90), small.rotate(180)],
     duration=100, loop=0)
clear = src.quantize(64)
save('transparent.gif', clear, transparency=3)
)";
  std::ofstream(dir_ / "make.py") << script;
  ASSERT_TRUE(Succeeds(python + " " + (dir_ / "make.py") + " " + dir_.path()));
  std::vector<Written> files;
  for (const char* name : {"q75.jpg", "q90-444.jpg", "progressive.jpg", "grey.jpg", "exif3.jpg",
                           "exif6.jpg", "exif8.jpg", "lzw.tif", "deflate.tif", "packbits.tif",
                           "palette.tif", "lossy.webp", "lossless.webp", "palette.bmp", "rgba.png",
                           "p6.ppm", "p5.pgm", "one.gif", "frames.gif", "transparent.gif"})
    files.push_back({dir_ / name, (dir_ / name) + ".png", 0});
  ExpectSameAsTheProgram(files);
}

TEST_F(OtherPrograms, OpenCvFiles) {
  const std::string python = Python();
  if (python.empty() || !Succeeds(python + " -c 'import cv2'"))
    GTEST_SKIP() << "OpenCV (python3-opencv) is not installed";
  const std::string script = R"(
import sys, cv2
d = sys.argv[1]
src = cv2.imread(d + '/source.png')
def save(name, params=()):
    cv2.imwrite(d + '/' + name, src, list(params))
    cv2.imwrite(d + '/' + name + '.png', cv2.imread(d + '/' + name))
save('q90.jpg', (cv2.IMWRITE_JPEG_QUALITY, 90))
save('progressive.jpg', (cv2.IMWRITE_JPEG_PROGRESSIVE, 1))
save('default.tif')
save('lossy.webp', (cv2.IMWRITE_WEBP_QUALITY, 60))
save('lossless.webp', (cv2.IMWRITE_WEBP_QUALITY, 101))
save('default.bmp')
)";
  std::ofstream(dir_ / "make.py") << script;
  ASSERT_TRUE(Succeeds(python + " " + (dir_ / "make.py") + " " + dir_.path()));
  std::vector<Written> files;
  for (const char* name : {"q90.jpg", "progressive.jpg", "default.tif", "lossy.webp",
                           "lossless.webp", "default.bmp"})
    files.push_back({dir_ / name, (dir_ / name) + ".png", 0});
  ExpectSameAsTheProgram(files);
}

}  // namespace
