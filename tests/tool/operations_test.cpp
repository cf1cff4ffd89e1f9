// Each operation word changes a file exactly as the library call it stands for
// changes the same picture, and the tool's picture coordinates (crop rectangles,
// kernels written top row first, clockwise turns) land where they are shown.
#include <cmath>
#include <functional>

#include "tool_support.h"

namespace {

using tooltest::PixelAt;
using tooltest::Rgb;

struct OperationCase {
  const char* word;
  std::function<void(qvimage::Image&)> library;
};

void* Block(qvimage::Image& img) { return img.get(); }
void Adopt(qvimage::Image& img, void* result) {
  ASSERT_NE(result, img.get()) << "the library call did not finish";
  img.Release();  // the library released the old block
  img = qvimage::Image::Adopt(result);
}

std::vector<OperationCase> Cases() {
  static const std::int16_t kSobel[9] = {-1, -2, -1, 0, 0,
                                         0,  1,  2,  1};  // "1,2,1/0,0,0/-1,-2,-1" bottom-up
  return {
      {"invert", [](qvimage::Image& i) { QVIP_MAPINVERT(Block(i), 0, 7); }},
      {"invert:rb", [](qvimage::Image& i) { QVIP_MAPINVERT(Block(i), 0, 5); }},
      {"invert:0x2", [](qvimage::Image& i) { QVIP_MAPINVERT(Block(i), 0, 2); }},
      {"posterize:3:g", [](qvimage::Image& i) { QVIP_MAPPOSTERIZE(Block(i), 0, 2, 3); }},
      {"threshold", [](qvimage::Image& i) { QVIP_MAPTHRESHOLD(Block(i), 0, 8, 128); }},
      {"threshold:90:rg", [](qvimage::Image& i) { QVIP_MAPTHRESHOLD(Block(i), 0, 3, 90); }},
      {"swap:gb", [](qvimage::Image& i) { QVIP_MAPSWAP(Block(i), 0, 2, 4); }},
      {"swap:r:b", [](qvimage::Image& i) { QVIP_MAPSWAP(Block(i), 0, 1, 4); }},
      {"grey", [](qvimage::Image& i) { QVIP_DESATURATE(Block(i), 0); }},
      {"levels", [](qvimage::Image& i) { QVIP_AUTOLEVELS(Block(i)); }},
      {"gamma:2.2", [](qvimage::Image& i) { QVIP_GAMMACORRECT(Block(i), 220.0); }},
      {"gamma:0.35", [](qvimage::Image& i) { QVIP_GAMMACORRECT(Block(i), 35.0); }},
      {"resize:9x4:nearest", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 9, 4, 0)); }},
      {"resize:13x11", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 13, 11, 1)); }},
      // 7 x 5: a width alone keeps the aspect ratio; percentages round to the nearest
      // pixel; "WxH>" fits inside the box and leaves a picture that fits alone.
      {"resize:14", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 14, 10, 1)); }},
      {"resize:200%:nearest", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 14, 10, 0)); }},
      {"resize:50%", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 4, 3, 1)); }},
      {"resize:4x4>", [](qvimage::Image& i) { Adopt(i, QVIP_RESAMPLE(Block(i), 4, 3, 1)); }},
      {"resize:100x100>", [](qvimage::Image&) {}},
      {"rotate", [](qvimage::Image& i) { Adopt(i, QVIP_ROTATE90(Block(i), 0)); }},
      {"convolve:1,2,1/0,0,0/-1,-2,-1:bias=128",
       [](qvimage::Image& i) {
         QVIP_FILTERCONVOLUTION(Block(i), 0, 7, kSobel, 3, 3, 1, 128, 0, 0, 0);
       }},
      {"convolve:1,1,1/1,1,1:div=3:bias=-5:threshold=4:r",
       [](qvimage::Image& i) {
         static const std::int16_t k[6] = {1, 1, 1, 1, 1, 1};
         QVIP_FILTERCONVOLUTION(Block(i), 0, 1, k, 3, 2, 3, -5, 4, 0, 0);
       }},
      {"blur:gb", [](qvimage::Image& i) { QVIP_FILTERBLUR(Block(i), 0, 6, 0); }},
      {"sharpen", [](qvimage::Image& i) { QVIP_FILTERSHARPEN(Block(i), 0, 7, 0); }},
      {"sharpen:strong:r", [](qvimage::Image& i) { QVIP_FILTERSHARPEN(Block(i), 0, 1, 1); }},
      {"despeckle", [](qvimage::Image& i) { QVIP_FILTERDESPECKLE(Block(i), 0, 7, 32); }},
      {"despeckle:5:g", [](qvimage::Image& i) { QVIP_FILTERDESPECKLE(Block(i), 0, 2, 5); }},
  };
}

TEST(Operations, EachWordChangesTheFileAsTheLibraryCallDoes) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(7, 5);
  tooltest::WriteBytes(dir / "in.bmp", qvtool::EncodeBmp(picture));
  for (const OperationCase& c : Cases()) {
    SCOPED_TRACE(c.word);
    const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", c.word, dir / "out.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    qvimage::Image expected = picture.Clone();
    c.library(expected);
    tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "out.bmp"), expected);
  }
}

TEST(Operations, ChainAppliesInTheOrderGiven) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(6, 4);
  tooltest::WriteBytes(dir / "in.png", qvtool::EncodePng(picture));
  const tooltest::Run run =
      tooltest::RunTool({dir / "in.png", "posterize:4", "resize:9x7", "invert:g", dir / "out.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  qvimage::Image expected = picture.Clone();
  QVIP_MAPPOSTERIZE(expected.get(), 0, 7, 4);
  Adopt(expected, QVIP_RESAMPLE(expected.get(), 9, 7, 1));
  QVIP_MAPINVERT(expected.get(), 0, 2);
  tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "out.png"), expected);
}

// ---------------------------------------------------------------------------
// resize:...:smooth is the library's convolution with the stated integer triangles,
// then its bilinear resample, and it stops a zone plate from aliasing.

TEST(SmoothResize, IsTheStatedTrianglesThenBilinear) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(32, 15);
  tooltest::WriteBytes(dir / "in.bmp", qvtool::EncodeBmp(picture));
  const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", "resize:8x5:smooth", dir / "out.bmp"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Across, 32 -> 8: n = 4, the even triangle 1,3,5,7,7,5,3,1 centred 1.5 pixels
  // after the sampled pixel (two leading zeros put element 4 on it). Down, 15 -> 5:
  // n = 3, 1,2,3,2,1 centred one row after it.
  qvimage::Image expected = picture.Clone();
  const std::vector<std::int16_t> across = {0, 0, 1, 3, 5, 7, 7, 5, 3, 1};
  const std::vector<std::int16_t> down = {0, 1, 2, 3, 2, 1};
  expected.Convolve(qvimage::Channels::RGB(), across, 10, 1, 32, 0, 0);
  expected.Convolve(qvimage::Channels::RGB(), down, 1, 6, 9, 0, 0);
  expected.Resample(8, 5, qvimage::Interpolation::Bilinear);
  tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "out.bmp"), expected);
}

TEST(SmoothResize, AZonePlateReducedFourTimesIsCloseToTheBlockAverage) {
  constexpr int kSide = 512, kFactor = 4, kSmall = kSide / kFactor;
  qvimage::Image plate = qvimage::Image::Create(kSide, kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double r2 = (x - kSide / 2.0) * (x - kSide / 2.0) + (y - kSide / 2.0) * (y - kSide / 2.0);
      const auto v = static_cast<std::uint8_t>(std::lround(127.5 + 127.5 * std::cos(M_PI * r2 / kSide)));
      tooltest::SetPixel(plate, x, y, {v, v, v});
    }
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "plate.bmp", qvtool::EncodeBmp(plate));
  // The reference: each result pixel the mean of its 4 x 4 block.
  auto psnr = [&](const qvimage::Image& out) {
    double squares = 0;
    for (int y = 0; y < kSmall; ++y)
      for (int x = 0; x < kSmall; ++x) {
        double mean = 0;
        for (int dy = 0; dy < kFactor; ++dy)
          for (int dx = 0; dx < kFactor; ++dx) mean += tooltest::PixelAt(plate, kFactor * x + dx, kFactor * y + dy).g;
        mean /= kFactor * kFactor;
        const double d = tooltest::PixelAt(out, x, y).g - mean;
        squares += d * d;
      }
    return 10 * std::log10(255.0 * 255.0 / (squares / (kSmall * kSmall)));
  };
  double db[2] = {0, 0};
  const char* modes[2] = {"bilinear", "smooth"};
  for (int i = 0; i < 2; ++i) {
    const std::string word = "resize:128x128:" + std::string(modes[i]);
    const tooltest::Run run = tooltest::RunTool({dir / "plate.bmp", word, dir / "small.bmp"});
    ASSERT_EQ(run.status, 0) << run.err;
    db[i] = psnr(tooltest::ReadPicture(dir / "small.bmp"));
  }
  EXPECT_GE(db[1], 20.0) << "smooth: " << db[1] << " dB";
  EXPECT_GE(db[1] - db[0], 8.0) << "bilinear " << db[0] << " dB, smooth " << db[1] << " dB";
}

// ---------------------------------------------------------------------------
// Picture coordinates on a picture with no symmetry.

class Coordinates : public testing::Test {
 protected:
  void SetUp() override { tooltest::WriteBytes(dir / "in.bmp", qvtool::EncodeBmp(picture)); }
  qvimage::Image Run(const std::vector<std::string>& words) {
    std::vector<std::string> args{dir / "in.bmp"};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back(dir / "out.bmp");
    const tooltest::Run run = tooltest::RunTool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return tooltest::ReadPicture(dir / "out.bmp");
  }
  tooltest::ScratchDir dir;
  static constexpr std::int32_t W = 6, H = 4;
  qvimage::Image picture = tooltest::AsymmetricPicture(W, H, 7);
};

TEST_F(Coordinates, CropRectangleIsMeasuredFromTheTopLeftCorner) {
  const qvimage::Image out = Run({"crop:3x2+1+0"});
  ASSERT_EQ(out.width(), 3);
  ASSERT_EQ(out.rows(), 2u);
  for (std::int32_t y = 0; y < 2; ++y)
    for (std::int32_t x = 0; x < 3; ++x)
      EXPECT_EQ(PixelAt(out, x, y), PixelAt(picture, x + 1, y)) << x << "," << y;
}

TEST_F(Coordinates, KernelTopRowWeighsThePixelAbove) {
  // Top row: the pixel above; the top edge repeats itself.
  const qvimage::Image up = Run({"convolve:0,1,0/0,0,0/0,0,0"});
  // An even kernel lies with its lower-left element on the pixel, as the help says.
  const qvimage::Image upEven = Run({"convolve:1,0/0,0"});
  // Left column of the middle row: the pixel to the left.
  const qvimage::Image left = Run({"convolve:0,0,0/1,0,0/0,0,0"});
  for (std::int32_t y = 0; y < H; ++y)
    for (std::int32_t x = 0; x < W; ++x) {
      EXPECT_EQ(PixelAt(up, x, y), PixelAt(picture, x, std::max(0, y - 1))) << x << "," << y;
      EXPECT_EQ(PixelAt(upEven, x, y), PixelAt(picture, x, std::max(0, y - 1))) << x << "," << y;
      EXPECT_EQ(PixelAt(left, x, y), PixelAt(picture, std::max(0, x - 1), y)) << x << "," << y;
    }
}

TEST_F(Coordinates, KernelFromAFileReadsTopRowFirst) {
  tooltest::WriteBytes(dir / "k.txt",
                       {'#', ' ', 'd', 'o', 'w', 'n',  '\n', '0', ' ', '0', ' ', '0', '\n',
                        '0', ' ', '0', ' ', '0', '\n', '0',  ',', '1', ',', '0', '\n'});
  const qvimage::Image down = Run({"convolve:@" + (dir / "k.txt")});
  for (std::int32_t y = 0; y < H; ++y)
    for (std::int32_t x = 0; x < W; ++x)
      EXPECT_EQ(PixelAt(down, x, y), PixelAt(picture, x, std::min(H - 1, y + 1))) << x << "," << y;
}

TEST_F(Coordinates, TurnsAndMirrorsMoveEachPixelAsShown) {
  const struct {
    const char* word;
    std::function<Rgb(std::int32_t, std::int32_t)> source;  // output (x, y) → picture pixel
    std::int32_t width;
  } turns[] = {
      {"rotate", [&](std::int32_t x, std::int32_t y) { return PixelAt(picture, y, H - 1 - x); }, H},
      {"rotate:180",
       [&](std::int32_t x, std::int32_t y) { return PixelAt(picture, W - 1 - x, H - 1 - y); }, W},
      {"rotate:-90", [&](std::int32_t x, std::int32_t y) { return PixelAt(picture, W - 1 - y, x); },
       H},
      {"flip", [&](std::int32_t x, std::int32_t y) { return PixelAt(picture, x, H - 1 - y); }, W},
      {"flop", [&](std::int32_t x, std::int32_t y) { return PixelAt(picture, W - 1 - x, y); }, W},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.word);
    const qvimage::Image out = Run({t.word});
    ASSERT_EQ(out.width(), t.width);
    for (std::int32_t y = 0; y < static_cast<std::int32_t>(out.rows()); ++y)
      for (std::int32_t x = 0; x < out.width(); ++x)
        EXPECT_EQ(PixelAt(out, x, y), t.source(x, y)) << x << "," << y;
  }
}

}  // namespace
