// Image files through the binary: every BMP and PNG variant the readers take comes
// out as the same picture, and BMP → BMP and 8-bit RGB PNG → PNG keep every pixel.
#include <png.h>

#include <map>

#include "tool_support.h"

namespace {

using tooltest::Rgb;

// ---------------------------------------------------------------------------
// BMP files built byte by byte, with the picture they must decode to.

struct BmpVariant {
  const char* name;
  std::uint16_t bpp;
  std::uint32_t headerSize;
  bool topDown;
  bool bitfields;  // 16-bit: 5-6-5 masks; 32-bit: masks in an unusual order
};
void PrintTo(const BmpVariant& v, std::ostream* os) { *os << v.name; }

void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x);
  v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (std::size_t i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

struct Fixture {
  std::vector<std::uint8_t> file;
  std::vector<std::vector<Rgb>> picture;       // [y][x], y from the top
  std::vector<std::vector<std::uint8_t>> alpha;  // the same; empty without alpha
};

// A 5 x 3 picture (odd width, so rows carry fill bytes) in the variant's format.
Fixture MakeBmp(const BmpVariant& v) {
  constexpr std::int32_t W = 5, H = 3;
  const std::uint32_t colours = v.bpp <= 8 ? (v.bpp == 1 ? 2u : 16u) : 0u;
  const std::uint32_t maskBytes = (v.bitfields && v.headerSize == 40) ? 12u : 0u;
  const std::uint32_t stride = ((W * v.bpp + 31u) / 32u) * 4u;
  const std::uint32_t off = 14 + v.headerSize + maskBytes + 4 * colours;
  Fixture f;
  f.file.assign(off + stride * H, 0);
  f.picture.assign(H, std::vector<Rgb>(W));
  std::vector<std::uint8_t>& b = f.file;
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, off);
  Put32(b, 14, v.headerSize);
  Put32(b, 18, W);
  Put32(b, 22, static_cast<std::uint32_t>(v.topDown ? -H : H));
  Put16(b, 26, 1);
  Put16(b, 28, v.bpp);
  Put32(b, 30, v.bitfields ? 3 : 0);
  Put32(b, 46, v.bpp <= 8 ? colours : 0);
  std::uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};  // 16-bit 5-6-5
  if (v.bpp == 32)
    masks[0] = 0x000000FF, masks[1] = 0x0000FF00, masks[2] = 0x00FF0000;  // red in the low byte
  if (v.bitfields)
    for (std::size_t i = 0; i < 3; ++i) Put32(b, 14 + 40 + 4 * i, masks[i]);
  for (std::uint32_t i = 0; i < colours; ++i) {
    b[14 + v.headerSize + 4 * i + 0] = static_cast<std::uint8_t>(17 * i);       // blue
    b[14 + v.headerSize + 4 * i + 1] = static_cast<std::uint8_t>(255 - 9 * i);  // green
    b[14 + v.headerSize + 4 * i + 2] = static_cast<std::uint8_t>(40 + 3 * i);   // red
  }
  for (std::int32_t fileRow = 0; fileRow < H; ++fileRow) {
    const std::int32_t y = v.topDown ? fileRow : H - 1 - fileRow;
    const std::size_t row = off + static_cast<std::size_t>(fileRow) * stride;
    for (std::int32_t x = 0; x < W; ++x) {
      const std::uint32_t code = static_cast<std::uint32_t>(x * 7 + y * 3 + 1);
      Rgb& px = f.picture[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      if (v.bpp <= 8) {
        const std::uint32_t index = code % colours;
        const std::size_t bit = static_cast<std::size_t>(x) * v.bpp;
        b[row + bit / 8] |= static_cast<std::uint8_t>(index << (8 - v.bpp - bit % 8));
        px = Rgb{static_cast<std::uint8_t>(40 + 3 * index),
                 static_cast<std::uint8_t>(255 - 9 * index), static_cast<std::uint8_t>(17 * index)};
      } else if (v.bpp == 16) {
        // 5-5-5 by default, 5-6-5 with bit fields; fields are widened with rounding.
        const std::uint32_t r5 = code % 32, g = (code * 5) % (v.bitfields ? 64 : 32),
                            b5 = (code * 11) % 32;
        const std::uint32_t word =
            v.bitfields ? (r5 << 11 | g << 5 | b5) : (r5 << 10 | g << 5 | b5);
        Put16(b, row + 2 * static_cast<std::size_t>(x), word);
        const std::uint32_t gmax = v.bitfields ? 63 : 31;
        px = Rgb{static_cast<std::uint8_t>((r5 * 255 + 15) / 31),
                 static_cast<std::uint8_t>((g * 255 + gmax / 2) / gmax),
                 static_cast<std::uint8_t>((b5 * 255 + 15) / 31)};
      } else {
        px = Rgb{static_cast<std::uint8_t>(code * 13), static_cast<std::uint8_t>(code * 29),
                 static_cast<std::uint8_t>(code * 47)};
        const std::size_t at = row + static_cast<std::size_t>(x) * (v.bpp / 8);
        if (v.bpp == 24) {
          b[at] = px.b, b[at + 1] = px.g, b[at + 2] = px.r;
        } else {
          const std::uint32_t word =
              v.bitfields
                  ? (std::uint32_t{px.r} | std::uint32_t{px.g} << 8 | std::uint32_t{px.b} << 16)
                  : (std::uint32_t{px.r} << 16 | std::uint32_t{px.g} << 8 | px.b);
          Put32(b, at, word | 0xAB000000u);  // the fourth byte (alpha) is dropped
        }
      }
    }
  }
  return f;
}

void ExpectPicture(const qvimage::Image& img, const std::vector<std::vector<Rgb>>& picture) {
  ASSERT_EQ(img.rows(), picture.size());
  ASSERT_EQ(static_cast<std::size_t>(img.width()), picture[0].size());
  for (std::size_t y = 0; y < picture.size(); ++y)
    for (std::size_t x = 0; x < picture[y].size(); ++x)
      ASSERT_EQ(tooltest::PixelAt(img, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)),
                picture[y][x])
          << "at x " << x << ", y " << y;
}

class BmpVariants : public testing::TestWithParam<BmpVariant> {};

TEST_P(BmpVariants, ComeOutAsTheSamePictureInBmpAndPng) {
  const BmpVariant v = GetParam();
  tooltest::ScratchDir dir;
  const Fixture f = MakeBmp(v);
  tooltest::WriteBytes(dir / "in.bmp", f.file);
  for (const char* out : {"out.bmp", "out.png"}) {
    const tooltest::Run run = tooltest::RunTool({dir / "in.bmp", dir / out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectPicture(tooltest::ReadPicture(dir / out), f.picture);
  }
  // The output BMP is the plain 24-bit bottom-up form.
  const std::vector<std::uint8_t> written = tooltest::ReadBytes(dir / "out.bmp");
  ASSERT_GE(written.size(), 54u);
  EXPECT_EQ(written[28], 24);
  EXPECT_EQ(written[14], 40);
  EXPECT_GT(static_cast<std::int8_t>(written[25]), -1) << "height must be positive (bottom-up)";
  EXPECT_EQ(tooltest::ReadBytes(dir / "in.bmp"), f.file) << "the input must not change";
}

INSTANTIATE_TEST_SUITE_P(Files, BmpVariants,
                         testing::Values(BmpVariant{"bpp1", 1, 40, false, false},
                                         BmpVariant{"bpp4", 4, 40, false, false},
                                         BmpVariant{"bpp8", 8, 40, false, false},
                                         BmpVariant{"bpp8_topdown", 8, 40, true, false},
                                         BmpVariant{"bpp16_555", 16, 40, false, false},
                                         BmpVariant{"bpp16_565_bitfields", 16, 40, false, true},
                                         BmpVariant{"bpp24", 24, 40, false, false},
                                         BmpVariant{"bpp24_topdown", 24, 40, true, false},
                                         BmpVariant{"bpp24_v4", 24, 108, false, false},
                                         BmpVariant{"bpp24_v5_topdown", 24, 124, true, false},
                                         BmpVariant{"bpp32", 32, 40, false, false},
                                         BmpVariant{"bpp32_bitfields", 32, 40, false, true},
                                         BmpVariant{"bpp32_v5_bitfields", 32, 124, false, true},
                                         BmpVariant{"bpp4_v4", 4, 108, false, false}),
                         [](const testing::TestParamInfo<BmpVariant>& p) {
                           return std::string(p.param.name);
                         });

TEST(Info, DescribesHeaderDepthTableAndOrientation) {
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "in.bmp", MakeBmp(BmpVariant{"", 8, 124, true, false}).file);
  const tooltest::Run run = tooltest::RunTool({"info", dir / "in.bmp"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* expected :
       {"5 x 3 pixels", "8 bits per pixel", "colour table: 16 entries",
        "BITMAPV5HEADER (124 bytes)", "14-byte file header", "top-down", "BI_RGB"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " missing from:\n"
                                                         << run.out;
}

// ---------------------------------------------------------------------------
// PNG files written with libpng in every colour type.

struct PngVariant {
  const char* name;
  int colourType;
  int bitDepth;
  bool interlaced;
  bool transparency;  // a tRNS chunk
  std::int32_t rows = 5;  // taller pictures span the reader's bands of 64 rows
};
void PrintTo(const PngVariant& v, std::ostream* os) { *os << v.name; }

// Sample s of a channel of pixel (x, y); 16-bit samples carry a low byte that a
// reader taking the wrong byte would show.
std::uint32_t Sample(const PngVariant& v, std::int32_t x, std::int32_t y, int channel) {
  const std::uint32_t maxv = (1u << v.bitDepth) - 1u;
  const std::uint32_t base = static_cast<std::uint32_t>(x * 37 + y * 91 + channel * 53) % 256u;
  if (v.bitDepth == 16) return base < 255 ? base * 257u + 100u : 65535u - 100u;
  if (v.bitDepth < 8) return base % (maxv + 1);
  return base;
}
std::uint8_t Expected8(const PngVariant& v, std::uint32_t s) {
  if (v.bitDepth == 16) return static_cast<std::uint8_t>((s * 255u + 32767u) / 65535u);
  if (v.bitDepth < 8) return static_cast<std::uint8_t>(s * 255u / ((1u << v.bitDepth) - 1u));
  return static_cast<std::uint8_t>(s);
}

Fixture MakePng(const PngVariant& v, const std::string& path) {
  constexpr std::int32_t W = 7;
  const std::int32_t H = v.rows;
  const auto rowCount = static_cast<std::size_t>(H);
  Fixture f;
  f.picture.assign(rowCount, std::vector<Rgb>(W));
  f.alpha.assign(rowCount, std::vector<std::uint8_t>(W, 255));
  FILE* file = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, W, static_cast<png_uint_32>(H), v.bitDepth, v.colourType,
               v.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (v.colourType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < (1 << v.bitDepth); ++i)
      palette.push_back(png_color{static_cast<png_byte>(i * 11), static_cast<png_byte>(255 - i * 5),
                                  static_cast<png_byte>(i * 3)});
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (v.transparency) {
    png_byte alpha[2] = {0, 128};
    png_color_16 grey{};
    grey.gray = 1;
    png_set_tRNS(png, info, alpha, v.colourType == PNG_COLOR_TYPE_PALETTE ? 2 : 0,
                 v.colourType == PNG_COLOR_TYPE_PALETTE ? nullptr : &grey);
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(rowCount, std::vector<png_byte>(rowBytes, 0));
  for (std::int32_t y = 0; y < H; ++y)
    for (std::int32_t x = 0; x < W; ++x) {
      std::uint32_t s[4] = {0, 0, 0, 0};
      for (int c = 0; c < channels; ++c) {
        s[c] = Sample(v, x, y, c);
        if (v.colourType == PNG_COLOR_TYPE_PALETTE)
          s[c] %= static_cast<std::uint32_t>(palette.size());
        const std::size_t index = static_cast<std::size_t>(x * channels + c);
        png_byte* row = rows[static_cast<std::size_t>(y)].data();
        if (v.bitDepth == 16) {
          row[2 * index] = static_cast<png_byte>(s[c] >> 8);
          row[2 * index + 1] = static_cast<png_byte>(s[c]);
        } else if (v.bitDepth == 8) {
          row[index] = static_cast<png_byte>(s[c]);
        } else {
          const std::size_t bit = index * static_cast<std::size_t>(v.bitDepth);
          row[bit / 8] |=
              static_cast<png_byte>(s[c] << (8 - v.bitDepth - static_cast<int>(bit % 8)));
        }
      }
      Rgb& px = f.picture[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      std::uint8_t& a = f.alpha[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      if ((v.colourType & PNG_COLOR_MASK_ALPHA) != 0) a = Expected8(v, s[channels - 1]);
      if (v.transparency && v.colourType == PNG_COLOR_TYPE_PALETTE) a = s[0] == 0 ? 0 : s[0] == 1 ? 128 : 255;
      if (v.transparency && v.colourType == PNG_COLOR_TYPE_GRAY && s[0] == 1) a = 0;
      if (v.colourType == PNG_COLOR_TYPE_PALETTE) {
        const png_color c = palette[s[0]];
        px = Rgb{c.red, c.green, c.blue};
      } else if ((v.colourType & PNG_COLOR_MASK_COLOR) != 0) {
        px = Rgb{Expected8(v, s[0]), Expected8(v, s[1]), Expected8(v, s[2])};
      } else {
        const std::uint8_t g = Expected8(v, s[0]);
        px = Rgb{g, g, g};
      }
    }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return f;
}

class PngVariants : public testing::TestWithParam<PngVariant> {};

// Every variant comes out as the same picture: in PNG with its alpha (or
// transparency) as alpha beside the colour as stored, in BMP composited onto white.
TEST_P(PngVariants, ComeOutAsTheSamePicture) {
  const PngVariant v = GetParam();
  tooltest::ScratchDir dir;
  const Fixture f = MakePng(v, dir / "in.png");
  const std::vector<std::uint8_t> before = tooltest::ReadBytes(dir / "in.png");
  const bool hasAlpha = (v.colourType & PNG_COLOR_MASK_ALPHA) != 0 || v.transparency;

  ASSERT_EQ(tooltest::RunTool({dir / "in.png", dir / "out.png"}).status, 0);
  const qvtool::DecodedImage png =
      qvtool::DecodeImage(tooltest::ReadBytes(dir / "out.png"), "out.png", qvtool::ReadLimits{});
  ExpectPicture(png.image, f.picture);
  ASSERT_EQ(static_cast<bool>(png.alpha), hasAlpha);
  std::vector<std::vector<Rgb>> alpha, flat = f.picture;
  for (std::size_t y = 0; y < f.picture.size(); ++y) {
    alpha.emplace_back();
    for (std::size_t x = 0; x < f.picture[y].size(); ++x) {
      const unsigned a = f.alpha[y][x];
      alpha.back().push_back(Rgb{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a)});
      auto over = [a](std::uint8_t c) { return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255); };
      flat[y][x] = Rgb{over(flat[y][x].r), over(flat[y][x].g), over(flat[y][x].b)};
    }
  }
  if (hasAlpha) ExpectPicture(png.alpha, alpha);

  ASSERT_EQ(tooltest::RunTool({dir / "in.png", dir / "out.bmp"}).status, 0);
  ExpectPicture(tooltest::ReadPicture(dir / "out.bmp"), flat);
  EXPECT_EQ(tooltest::ReadBytes(dir / "in.png"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PngVariants,
    testing::Values(PngVariant{"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
                    PngVariant{"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
                    PngVariant{"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
                    PngVariant{"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
                    PngVariant{"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
                    PngVariant{"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false},
                    PngVariant{"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
                    PngVariant{"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
                    PngVariant{"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
                    PngVariant{"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
                    PngVariant{"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
                    PngVariant{"rgba16_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
                    PngVariant{"rgb8_150_rows", PNG_COLOR_TYPE_RGB, 8, false, false, 150},
                    PngVariant{"rgb8_interlaced_100_rows", PNG_COLOR_TYPE_RGB, 8, true, false, 100},
                    PngVariant{"palette8_trns_129_rows", PNG_COLOR_TYPE_PALETTE, 8, false, true, 129},
                    PngVariant{"rgba8_128_rows", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 128}),
    [](const testing::TestParamInfo<PngVariant>& p) { return std::string(p.param.name); });

TEST(RoundTrip, EightBitRgbPngKeepsEveryPixelExactly) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(33, 17);
  tooltest::WriteBytes(dir / "a.png", qvtool::EncodePng(picture));
  ASSERT_EQ(tooltest::RunTool({dir / "a.png", dir / "b.png"}).status, 0);
  ASSERT_EQ(tooltest::RunTool({dir / "b.png", dir / "c.bmp"}).status, 0);
  ASSERT_EQ(tooltest::RunTool({dir / "c.bmp", dir / "d.bmp"}).status, 0);
  tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "b.png"), picture);
  tooltest::ExpectSamePixels(tooltest::ReadPicture(dir / "d.bmp"), picture);
  EXPECT_EQ(tooltest::ReadBytes(dir / "c.bmp"), tooltest::ReadBytes(dir / "d.bmp"));
}

}  // namespace
