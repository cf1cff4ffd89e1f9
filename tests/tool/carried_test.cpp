// What the tool carries from its input to its output besides the colour: alpha,
// moved by geometry with the colour and composited where the output cannot hold it;
// the ICC profile, EXIF and XMP; grey kept as one channel.
#include "formats/format.h"
#include "tool_support.h"

namespace {

using tooltest::Rgb;

qvtool::DecodedImage DecodeFile(const std::string& path) {
  return qvtool::DecodeImage(tooltest::ReadBytes(path), path, qvtool::ReadLimits{});
}

// A picture of `w` x `h` and its alpha: a ramp across, transparent at the left edge.
struct WithAlpha {
  qvimage::Image colour, alpha;
};
WithAlpha AlphaPicture(std::int32_t w, std::int32_t h) {
  WithAlpha p{tooltest::AsymmetricPicture(w, h, 3), qvimage::Image::Create(w, h)};
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      const auto a = static_cast<std::uint8_t>((x * 255 / (w - 1) + y * 7) % 256);
      tooltest::SetPixel(p.alpha, x, y, {a, a, a});
    }
  return p;
}

std::vector<std::uint8_t> Encode(const WithAlpha& p, qvtool::FileFormat format,
                                 const qvtool::Metadata* meta = nullptr) {
  qvtool::WriteExtras extras;
  extras.alpha = &p.alpha;
  extras.metadata = meta;
  qvtool::WriteOptions options;
  options.lossless = true;
  return qvtool::EncodeImage(p.colour, format, options, extras);
}

// A minimal, valid ICC profile header with no tags, for colour space `space`.
std::vector<std::uint8_t> Profile(const char* space) {
  std::vector<std::uint8_t> icc(132, 0);
  icc[3] = 132;
  icc[8] = 0x02, icc[9] = 0x10;
  std::memcpy(&icc[12], "mntr", 4);
  std::memcpy(&icc[16], space, 4);
  std::memcpy(&icc[20], "XYZ ", 4);
  std::memcpy(&icc[36], "acsp", 4);
  const std::uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&icc[68], d50, 12);
  for (int i = 100; i < 128; ++i) icc[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);  // recognisable
  return icc;
}

// ---------------------------------------------------------------------------

TEST(Alpha, GeometryMovesAlphaWithTheColourByTheSameCall) {
  tooltest::ScratchDir dir;
  const WithAlpha picture = AlphaPicture(9, 6);
  const struct {
    std::vector<std::string> words;
    std::function<void(qvimage::Image&)> call;  // what the words do to one plane
  } cases[] = {
      {{"rotate"}, [](qvimage::Image& i) { i.Rotate90(); }},
      {{"crop:4x3+2+1"},
       [](qvimage::Image& i) {
         QVIP_RECT r{};
         r.left = 2, r.right = 5, r.top = 2, r.bottom = 4;  // rows 1..3 from the top of 6
         i.Crop(r);
       }},
      {{"resize:13x4"}, [](qvimage::Image& i) { i.Resample(13, 4, qvimage::Interpolation::Bilinear); }},
      {{"flip", "invert"},
       [](qvimage::Image& i) {
         for (std::uint32_t a = 0, b = i.rows() - 1; a < b; ++a, --b)
           std::swap_ranges(i.Row(a).data(), i.Row(a).data() + 3 * i.width(), i.Row(b).data());
       }},
  };
  for (const auto& format : {qvtool::FileFormat::Png, qvtool::FileFormat::Tiff, qvtool::FileFormat::Webp}) {
    const qvtool::ImageFormat& f = qvtool::FormatOf(format);
    if (f.write == nullptr) continue;
    const std::string in = dir / (std::string("in.") + f.extensions.front());
    const std::string out = dir / (std::string("out.") + f.extensions.front());
    tooltest::WriteBytes(in, Encode(picture, format));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + c.words.front());
      std::vector<std::string> args{"--lossless", in};
      args.insert(args.end(), c.words.begin(), c.words.end());
      args.push_back(out);
      const tooltest::Run run = tooltest::RunTool(args);
      ASSERT_EQ(run.status, 0) << run.err;
      const qvtool::DecodedImage d = DecodeFile(out);
      qvimage::Image colour = picture.colour.Clone(), alpha = picture.alpha.Clone();
      c.call(colour);
      c.call(alpha);
      if (c.words.size() > 1) colour.Invert(qvimage::Channels::RGB());  // colour only
      ASSERT_TRUE(d.alpha);
      tooltest::ExpectSamePixels(d.alpha, alpha);
      tooltest::ExpectSamePixels(d.image, colour);
    }
  }
}

TEST(Alpha, OutputsWithoutAlphaShowTheBackgroundNotTheHiddenColour) {
  tooltest::ScratchDir dir;
  // Left half transparent magenta, right half opaque blue.
  WithAlpha p{qvimage::Image::Create(16, 16), qvimage::Image::Create(16, 16)};
  for (std::int32_t y = 0; y < 16; ++y)
    for (std::int32_t x = 0; x < 16; ++x) {
      tooltest::SetPixel(p.colour, x, y, x < 8 ? Rgb{255, 0, 255} : Rgb{0, 0, 255});
      const std::uint8_t a = x < 8 ? 0 : 255;
      tooltest::SetPixel(p.alpha, x, y, {a, a, a});
    }
  tooltest::WriteBytes(dir / "in.png", Encode(p, qvtool::FileFormat::Png));
  auto near = [](Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
  };
  const struct {
    std::vector<std::string> options;
    const char* out;
    Rgb left;
    bool alphaKept;
  } cases[] = {
      {{}, "out.jpg", {255, 255, 255}, false},
      {{}, "out.bmp", {255, 255, 255}, false},
      {{"--background", "black"}, "black.jpg", {0, 0, 0}, false},
      {{"--background=#102030"}, "dark.bmp", {0x10, 0x20, 0x30}, false},
      {{"--flatten", "--background", "0,128,0"}, "flat.png", {0, 128, 0}, false},
      {{}, "kept.png", {255, 0, 255}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = c.options;
    args.push_back(dir / "in.png");
    args.push_back(dir / c.out);
    const tooltest::Run run = tooltest::RunTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const qvtool::DecodedImage d = DecodeFile(dir / c.out);
    EXPECT_EQ(static_cast<bool>(d.alpha), c.alphaKept);
    EXPECT_TRUE(near(tooltest::PixelAt(d.image, 3, 8), c.left)) << tooltest::PixelAt(d.image, 3, 8);
    EXPECT_TRUE(near(tooltest::PixelAt(d.image, 12, 8), Rgb{0, 0, 255})) << tooltest::PixelAt(d.image, 12, 8);
  }
  const tooltest::Run bad = tooltest::RunTool({"--background=purple-ish", dir / "in.png", dir / "x.jpg"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--background must be a colour name"), std::string::npos) << bad.err;
}

TEST(Metadata, ProfileExifAndXmpSurviveARunAndStripLeavesThemOut) {
  tooltest::ScratchDir dir;
  qvtool::Metadata meta;
  meta.icc = Profile("RGB ");
  meta.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};  // an empty first directory
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>kept</x:xmpmeta>";
  meta.xmp.assign(xmp.begin(), xmp.end());
  const WithAlpha picture = AlphaPicture(8, 5);
  const struct {
    qvtool::FileFormat format;
    bool exif;  // TIFF keeps its EXIF in a directory of its own, not carried
  } formats[] = {{qvtool::FileFormat::Jpeg, true}, {qvtool::FileFormat::Png, true},
                 {qvtool::FileFormat::Webp, true}, {qvtool::FileFormat::Tiff, false}};
  for (const auto& f : formats) {
    const qvtool::ImageFormat& format = qvtool::FormatOf(f.format);
    if (format.write == nullptr) continue;
    SCOPED_TRACE(format.name);
    const std::string ext = format.extensions.front();
    qvtool::WriteExtras extras;
    extras.metadata = &meta;
    tooltest::WriteBytes(dir / ("in." + ext), qvtool::EncodeImage(picture.colour, f.format, {}, extras));
    ASSERT_EQ(tooltest::RunTool({dir / ("in." + ext), "invert", dir / ("out." + ext)}).status, 0);
    const qvtool::DecodedImage d = DecodeFile(dir / ("out." + ext));
    EXPECT_EQ(d.metadata.icc, meta.icc);
    EXPECT_EQ(d.metadata.xmp, meta.xmp);
    if (f.exif) {
      EXPECT_EQ(d.metadata.exif, meta.exif);
    }

    const tooltest::Run info = tooltest::RunTool({"info", dir / ("in." + ext)});
    EXPECT_NE(info.out.find("ICC profile:  132 bytes (RGB)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("XMP:          " + std::to_string(xmp.size()) + " bytes"), std::string::npos)
        << info.out;

    ASSERT_EQ(tooltest::RunTool({"--strip", dir / ("in." + ext), dir / ("bare." + ext)}).status, 0);
    EXPECT_TRUE(DecodeFile(dir / ("bare." + ext)).metadata.empty());
    EXPECT_NE(tooltest::RunTool({"info", dir / ("bare." + ext)}).out.find("metadata:     none"),
              std::string::npos);
  }
}

TEST(Metadata, AnAppliedJpegOrientationIsWrittenAsUpright) {
  tooltest::ScratchDir dir;
  const qvimage::Image picture = tooltest::AsymmetricPicture(12, 8);
  const std::vector<std::uint8_t> plain =
      qvtool::EncodeImage(picture, qvtool::FileFormat::Jpeg, {95, 1, false});
  tooltest::WriteBytes(dir / "in.jpg", tooltest::WithExifOrientation(plain, 6, true));
  ASSERT_EQ(tooltest::RunTool({dir / "in.jpg", dir / "out.jpg"}).status, 0);
  const qvtool::DecodedImage d = DecodeFile(dir / "out.jpg");
  EXPECT_TRUE(d.info.hasExif);
  EXPECT_EQ(d.info.orientation, 1) << "the pixels are turned already";
  EXPECT_EQ(d.image.width(), 8);
  EXPECT_EQ(d.image.rows(), 12u);
}

TEST(Grey, GreyPicturesAreWrittenWithOneChannelUnlessColourIsAsked) {
  tooltest::ScratchDir dir;
  qvimage::Image grey = qvimage::Image::Create(6, 4);
  for (std::int32_t y = 0; y < 4; ++y)
    for (std::int32_t x = 0; x < 6; ++x) {
      const auto v = static_cast<std::uint8_t>(30 * x + 9 * y);
      tooltest::SetPixel(grey, x, y, {v, v, v});
    }
  tooltest::WriteBytes(dir / "grey.bmp", qvtool::EncodeBmp(grey));
  tooltest::WriteBytes(dir / "colour.bmp", qvtool::EncodeBmp(tooltest::AsymmetricPicture(6, 4)));
  const struct {
    std::vector<std::string> args;  // input, operations, output
    unsigned channels;
  } cases[] = {
      {{"grey.bmp", "out.png"}, 1},
      {{"grey.bmp", "out.tif"}, 1},
      {{"grey.bmp", "out.jpg"}, 1},
      {{"--colour", "grey.bmp", "rgb.png"}, 3},
      {{"colour.bmp", "c.png"}, 3},
      {{"colour.bmp", "grey", "g.png"}, 1},
      {{"grey.bmp", "swap:rb", "s.png"}, 1},
      {{"grey.bmp", "invert:r", "r.png"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      args.push_back(a.find('.') != std::string::npos ? dir / a : a);
    ASSERT_EQ(tooltest::RunTool(args).status, 0);
    const qvtool::DecodedImage d = DecodeFile(args.back());
    EXPECT_EQ(d.info.channels, c.channels);
    if (c.args.size() == 2 && c.args[0] == "grey.bmp" && d.info.format != qvtool::FileFormat::Jpeg)
      tooltest::ExpectSamePixels(d.image, grey);
  }
}

}  // namespace
