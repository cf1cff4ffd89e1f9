// The readers one by one: BMP run-length data, OS/2 headers and wide bit fields;
// JPEG with its EXIF orientation; TIFF of 16-bit samples in tiles and planes; the
// round trips of every writer; the PNG chunk-length pre-scan.
#include <cstring>

#include "bmp_fixtures.h"
#include "errors.h"
#include "formats/format.h"
#include "sample_files.h"
#include "tool_support.h"

#ifdef QVTOOL_HAVE_TIFF
#include <tiffio.h>
#endif
#ifdef QVTOOL_HAVE_JPEG
#include <cstdio>
#include <jpeglib.h>
#endif

namespace {

using tooltest::Rgb;
constexpr Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

qvtool::DecodedImage Decode(const std::vector<std::uint8_t>& bytes) {
  return qvtool::DecodeImage(bytes, "test", qvtool::ReadLimits{});
}

std::string Refusal(const std::vector<std::uint8_t>& bytes) {
  try {
    Decode(bytes);
  } catch (const qvtool::ToolError& e) {
    EXPECT_EQ(e.code(), qvtool::kExitBadInput);
    return e.what();
  }
  return "(decoded)";
}

void ExpectRows(const qvimage::Image& img, const std::vector<std::vector<Rgb>>& rows) {
  ASSERT_EQ(img.rows(), rows.size());
  ASSERT_EQ(static_cast<std::size_t>(img.width()), rows[0].size());
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      EXPECT_EQ(tooltest::PixelAt(img, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)),
                rows[y][x])
          << "at x " << x << ", y " << y;
}

// ---------------------------------------------------------------------------
// BMP

TEST(BmpRunLength, EightBitRunsAbsoluteRunsDeltasAndLineEnds) {
  const auto file = tooltest::MakeBmpFile(40, 4, 3, 8, 1, tooltest::FourColourTable(4),
                                          tooltest::Rle8Stream(), {}, 4);
  const qvtool::DecodedImage d = Decode(file);
  EXPECT_EQ(d.info.compression, "BI_RLE8");
  ExpectRows(d.image, {{kBlack, kBlack, kBlue, kBlue},
                       {kGreen, kBlue, kRed, kGreen},
                       {kRed, kRed, kRed, kBlack}});
}

TEST(BmpRunLength, FourBitRunsAlternateTheirTwoColours) {
  const auto file = tooltest::MakeBmpFile(40, 4, 2, 4, 2, tooltest::FourColourTable(16),
                                          tooltest::Rle4Stream());
  ExpectRows(Decode(file).image, {{kBlue, kRed, kGreen, kBlack}, {kRed, kGreen, kRed, kGreen}});
}

TEST(BmpRunLength, DamagedStreamsAreCutOrRefusedNeverReadPastTheirEnd) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> stream;
    const char* refusal;  // nullptr: decodes
    std::vector<std::vector<Rgb>> rows;
  } cases[] = {
      // A run longer than the row stops at its end; the next line starts afresh.
      {"run past the row end", {9, 1, 0, 0, 1, 2, 0, 1}, nullptr,
       {{kGreen, kBlack, kBlack, kBlack}, {kRed, kRed, kRed, kRed}}},
      // A delta out of the picture ends the decoding; the rest stays colour 0.
      {"delta out of the picture", {2, 3, 0, 2, 0, 9, 1, 1}, nullptr,
       {{kBlack, kBlack, kBlack, kBlack}, {kBlue, kBlue, kBlack, kBlack}}},
      // The data ends with rows left and no end-of-bitmap code: the file is cut off.
      {"no end of bitmap", {4, 2}, "ends before its end-of-bitmap code", {}},
      {"absolute run cut by the file's end", {0, 6, 1, 2}, "ends inside a literal run", {}},
      {"delta cut by the file's end", {0, 2, 1}, "delta is cut", {}},
      // Colour 7 of a 4-entry table, in the top row: picture row 0.
      {"colour outside the table", {0, 0, 1, 7, 0, 1}, "pixel (0, 0) uses colour 7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file =
        tooltest::MakeBmpFile(40, 4, 2, 8, 1, tooltest::FourColourTable(4), c.stream, {}, 4);
    if (c.refusal == nullptr)
      ExpectRows(Decode(file).image, c.rows);
    else
      EXPECT_NE(Refusal(file).find(c.refusal), std::string::npos) << Refusal(file);
  }
  // Accepted on request: what the stream gives, the rest colour 0, and a note.
  qvtool::ReadLimits lenient;
  lenient.lenient = true;
  const qvtool::DecodedImage cut = qvtool::DecodeImage(
      tooltest::MakeBmpFile(40, 4, 2, 8, 1, tooltest::FourColourTable(4), {4, 2}, {}, 4), "cut",
      lenient);
  ExpectRows(cut.image, {{kBlack, kBlack, kBlack, kBlack}, {kGreen, kGreen, kGreen, kGreen}});
  EXPECT_NE(cut.damage.find("end-of-bitmap"), std::string::npos) << cut.damage;
}

TEST(BmpOs2, CoreHeaderWithThreeByteColourEntriesAndTwentyFourBits) {
  // 2 x 2, 8-bit: two 3-byte entries, rows padded to 4 bytes, bottom row first.
  const std::vector<std::uint8_t> table = {0, 0, 255, 255, 0, 0};  // red, blue
  const auto palette = tooltest::MakeBmpFile(12, 2, 2, 8, 0, table, {0, 1, 0, 0, 1, 1, 0, 0});
  const qvtool::DecodedImage d = Decode(palette);
  EXPECT_NE(d.info.header.find("OS/2"), std::string::npos);
  EXPECT_EQ(d.info.colourTable, 2u);
  ExpectRows(d.image, {{kBlue, kBlue}, {kRed, kBlue}});
  const auto direct = tooltest::MakeBmpFile(12, 1, 1, 24, 0, {}, {10, 20, 30, 0});
  ExpectRows(Decode(direct).image, {{Rgb{30, 20, 10}}});
  const auto sixteen = tooltest::MakeBmpFile(12, 1, 1, 16, 0, {}, {0, 0, 0, 0});
  EXPECT_NE(Refusal(sixteen).find("OS/2 BMP of 16 bits per pixel"), std::string::npos);
}

TEST(BmpBitFields, ThirtyTwoBitFieldsScaleWithoutWrappingAndZeroMasksAreRefused) {
  const struct {
    std::uint32_t pixel;
    std::uint8_t red;
  } cases[] = {{0xFFFFFFFFu, 255}, {0x80000000u, 128}, {0x7FFFFFFFu, 127}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixel);
    std::vector<std::uint8_t> px(4);
    tooltest::PutLe(px, 0, c.pixel, 4);
    const auto file = tooltest::MakeBmpFile(40, 1, 1, 32, 3, {}, px, {0xFFFFFFFFu, 0, 0});
    EXPECT_EQ(tooltest::PixelAt(Decode(file).image, 0, 0), (Rgb{c.red, 0, 0}));
  }
  const auto zero = tooltest::MakeBmpFile(40, 1, 1, 32, 3, {}, {1, 2, 3, 4}, {0, 0, 0});
  EXPECT_NE(Refusal(zero).find("all colour bit masks zero"), std::string::npos);
}

// An alpha mask gives the file its alpha plane; a file whose every alpha is 0 is
// taken as opaque, as the many programs that write such files mean it.
TEST(BmpBitFields, AnAlphaMaskKeepsAlphaUnlessEveryPixelIsTransparent) {
  const std::vector<std::uint32_t> masks = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  std::vector<std::uint8_t> px(8);
  tooltest::PutLe(px, 0, 0x80FF0000u, 4);  // red, half transparent
  tooltest::PutLe(px, 4, 0x000000FFu, 4);  // blue, transparent
  const qvtool::DecodedImage d = Decode(tooltest::MakeBmpFile(40, 2, 1, 32, 6, {}, px, masks));
  EXPECT_TRUE(d.info.hasAlpha);
  ExpectRows(d.image, {{kRed, kBlue}});
  ASSERT_TRUE(d.alpha);
  ExpectRows(d.alpha, {{Rgb{128, 128, 128}, kBlack}});

  tooltest::PutLe(px, 0, 0x00FF0000u, 4);
  const qvtool::DecodedImage opaque = Decode(tooltest::MakeBmpFile(40, 2, 1, 32, 6, {}, px, masks));
  EXPECT_FALSE(opaque.info.hasAlpha);
  EXPECT_FALSE(opaque.alpha);
  ExpectRows(opaque.image, {{kRed, kBlue}});
}

// ---------------------------------------------------------------------------
// PNG

TEST(PngChunks, DeclaredLengthsAreCheckedAgainstTheFileBeforeDecoding) {
  const std::vector<std::uint8_t> good = qvtool::EncodePng(tooltest::AsymmetricPicture(3, 2));
  auto withChunk = [&](const char* type, std::uint32_t length) {
    // A chunk header right after IHDR (8 + 25 bytes) with no data behind it.
    std::vector<std::uint8_t> b(good.begin(), good.begin() + 33);
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    b.insert(b.end(), type, type + 4);
    return b;
  };
  EXPECT_NE(Refusal(withChunk("tEXt", 0x7FFFFFFF)).find("the tEXt chunk declares 2147483647 bytes"),
            std::string::npos);
  EXPECT_NE(Refusal(withChunk("zTXt", 0x80000000u)).find("more than PNG allows"), std::string::npos);
  std::vector<std::uint8_t> noEnd(good.begin(), good.end() - 12);
  EXPECT_NE(Refusal(noEnd).find("the IEND chunk is missing"), std::string::npos);
  // Bytes after IEND are not looked at.
  std::vector<std::uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  tooltest::ExpectSamePixels(Decode(trailing).image, tooltest::AsymmetricPicture(3, 2));
}

// ---------------------------------------------------------------------------
// Round trips of every writer this build has.

TEST(Writers, EveryFormatReadsBackAsWrittenWithinItsRule) {
  const qvimage::Image picture = tooltest::AsymmetricPicture(19, 11, 7);
  const struct {
    qvtool::FileFormat format;
    qvtool::WriteOptions options;
    int tolerance;  // lossy formats: largest difference of a sample
  } cases[] = {
      {qvtool::FileFormat::Bmp, {}, 0},
      {qvtool::FileFormat::Png, {}, 0},
      {qvtool::FileFormat::Png, {90, 0, false}, 0},
      {qvtool::FileFormat::Png, {90, 9, false}, 0},
      {qvtool::FileFormat::Tiff, {}, 0},
      {qvtool::FileFormat::Webp, {90, 1, true}, 0},
      {qvtool::FileFormat::Ppm, {}, 0},
  };
  for (const auto& c : cases) {
    const qvtool::ImageFormat& f = qvtool::FormatOf(c.format);
    SCOPED_TRACE(f.name);
    if (f.write == nullptr) continue;  // built without the format's library
    const std::vector<std::uint8_t> bytes = qvtool::EncodeImage(picture, c.format, c.options);
    const qvtool::DecodedImage d = Decode(bytes);
    EXPECT_EQ(d.info.format, c.format);
    tooltest::ExpectSamePixels(d.image, picture);
  }
}

// ---------------------------------------------------------------------------
// Netpbm

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Netpbm, EveryKindAndMaximumValueReadsToEightBits) {
  constexpr Rgb kGrey{128, 128, 128}, kWhite{255, 255, 255};
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
    std::vector<std::vector<Rgb>> rows;  // top row first
  } cases[] = {
      {"plain PBM, digits run together", Bytes("P1\n# a comment\n2 2\n1001"),
       {{kBlack, kWhite}, {kWhite, kBlack}}},
      {"raw PBM, padded rows", Bytes(std::string("P4 3 2\n") + "\xA0" + "\x40"),
       {{kBlack, kWhite, kBlack}, {kWhite, kBlack, kWhite}}},
      {"plain PGM of maximum 4", Bytes("P2 2 1 4\n0 2"), {{kBlack, Rgb{128, 128, 128}}}},
      {"raw PGM", Bytes(std::string("P5 2 1 255\n") + "\x80\xFF"), {{kGrey, kWhite}}},
      {"plain PPM", Bytes("P3\n2 1\n255\n255 0 0  0 0 255\n"), {{kRed, kBlue}}},
      {"raw PPM of 16-bit samples, rounded", Bytes(std::string("P6 1 1 65535\n") + std::string("\x80\x80\x00\x80\xFF\xFF", 6)),
       {{Rgb{128, 0, 255}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qvtool::DecodedImage d = Decode(c.file);
    EXPECT_EQ(d.info.format, qvtool::FileFormat::Ppm);
    ExpectRows(d.image, c.rows);
  }
}

TEST(Netpbm, ShortOrDamagedFilesAreRefusedBeforePixelsAreTaken) {
  const struct {
    std::vector<std::uint8_t> file;
    const char* reason;
  } cases[] = {
      {Bytes("P6 2 2 255\n" "abcdefghi"), "truncated Netpbm file: 12 bytes of pixels expected, 9 present"},
      {Bytes("P6 30000 30000 255\n" "abc"), "truncated Netpbm file"},
      {Bytes("P3 2 1 255\n1 2 3 4"), "truncated Netpbm file"},
      {Bytes("P2 1 1 15\n16"), "Netpbm sample 16 exceeds the maximum value 15"},
      {Bytes("P5 1 1 0\nx"), "maximum value is 0"},
      {Bytes("P5 1 1 70000\nx"), "maximum value exceeds 65535"},
      {Bytes("P6 1 1"), "maximum value is missing"},
      {Bytes("P2 0 1 255\n"), "has no pixels"},
      {Bytes("P1 2 1\n1 2"), "Netpbm bit is not 0 or 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_NE(Refusal(c.file).find(c.reason), std::string::npos) << Refusal(c.file);
  }
}

TEST(Netpbm, PgmIsWrittenForGreyPicturesOnly) {
  qvimage::Image grey = qvimage::Image::Create(3, 2);
  for (std::int32_t y = 0; y < 2; ++y)
    for (std::int32_t x = 0; x < 3; ++x) {
      const auto v = static_cast<std::uint8_t>(40 * x + 100 * y);
      tooltest::SetPixel(grey, x, y, {v, v, v});
    }
  const std::vector<std::uint8_t> pgm = qvtool::EncodeImage(grey, qvtool::FileFormat::Pgm);
  EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + 11), "P5\n3 2\n255\n");
  tooltest::ExpectSamePixels(Decode(pgm).image, grey);
  try {
    qvtool::EncodeImage(tooltest::AsymmetricPicture(3, 2), qvtool::FileFormat::Pgm);
    ADD_FAILURE() << "a colour picture was written as PGM";
  } catch (const qvtool::ToolError& e) {
    EXPECT_EQ(e.code(), qvtool::kExitFailed);
    EXPECT_NE(std::string(e.what()).find("add the grey operation"), std::string::npos) << e.what();
  }
}

#ifdef QVTOOL_HAVE_JPEG
// 32 x 16, four 16 x 8 quadrants: red, green / blue, white.
qvimage::Image Quadrants() {
  qvimage::Image img = qvimage::Image::Create(32, 16);
  for (std::int32_t y = 0; y < 16; ++y)
    for (std::int32_t x = 0; x < 32; ++x)
      tooltest::SetPixel(img, x, y,
                         y < 8 ? (x < 16 ? kRed : kGreen) : (x < 16 ? kBlue : Rgb{255, 255, 255}));
  return img;
}

TEST(JpegOrientation, EachExifOrientationIsShownUpright) {
  constexpr Rgb R = kRed, G = kGreen, B = kBlue, W{255, 255, 255};
  const struct {
    int orientation;
    Rgb topLeft, topRight, bottomLeft, bottomRight;
  } cases[] = {{1, R, G, B, W}, {2, G, R, W, B}, {3, W, B, G, R}, {4, B, W, R, G},
               {5, R, B, G, W}, {6, B, R, W, G}, {7, W, G, B, R}, {8, G, W, R, B}};
  const std::vector<std::uint8_t> plain =
      qvtool::EncodeImage(Quadrants(), qvtool::FileFormat::Jpeg, {100, 1, false});
  auto near = [](Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
  };
  for (const auto& c : cases)
    for (bool little : {false, true}) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (little ? " II" : " MM"));
      const qvtool::DecodedImage d = Decode(tooltest::WithExifOrientation(plain, c.orientation, little));
      EXPECT_EQ(d.info.orientation, c.orientation);
      const bool turned = c.orientation >= 5;
      ASSERT_EQ(d.image.width(), turned ? 16 : 32);
      ASSERT_EQ(d.image.rows(), turned ? 32u : 16u);
      const std::int32_t w = d.image.width(), h = static_cast<std::int32_t>(d.image.rows());
      EXPECT_TRUE(near(tooltest::PixelAt(d.image, 2, 2), c.topLeft)) << tooltest::PixelAt(d.image, 2, 2);
      EXPECT_TRUE(near(tooltest::PixelAt(d.image, w - 3, 2), c.topRight));
      EXPECT_TRUE(near(tooltest::PixelAt(d.image, 2, h - 3), c.bottomLeft));
      EXPECT_TRUE(near(tooltest::PixelAt(d.image, w - 3, h - 3), c.bottomRight));
    }
}

// An XMP segment before the EXIF one does not hide the orientation, and a file
// without EXIF says so.
TEST(JpegOrientation, ExifIsFoundAfterAnotherAppOneSegment) {
  const std::vector<std::uint8_t> plain =
      qvtool::EncodeImage(Quadrants(), qvtool::FileFormat::Jpeg, {100, 1, false});
  const std::vector<std::uint8_t> withExif = tooltest::WithExifOrientation(plain, 6, false);
  const std::string xmpId = "http://ns.adobe.com/xap/1.0/";
  std::vector<std::uint8_t> xmp = {0xFF, 0xE1, 0, 0};
  xmp.insert(xmp.end(), xmpId.begin(), xmpId.end());
  xmp.insert(xmp.end(), {0, '<', 'x', '/', '>'});
  xmp[3] = static_cast<std::uint8_t>(xmp.size() - 2);
  std::vector<std::uint8_t> both = {0xFF, 0xD8};
  both.insert(both.end(), xmp.begin(), xmp.end());
  both.insert(both.end(), withExif.begin() + 2, withExif.end());
  const qvtool::DecodedImage d = Decode(both);
  EXPECT_TRUE(d.info.hasExif);
  EXPECT_EQ(d.info.orientation, 6);
  EXPECT_EQ(d.image.width(), 16);

  const qvtool::DecodedImage none = Decode(plain);
  EXPECT_FALSE(none.info.hasExif);
  EXPECT_NE(qvtool::DescribeJpeg(none.info).find("orientation:  no EXIF (as stored)"), std::string::npos)
      << qvtool::DescribeJpeg(none.info);
  EXPECT_NE(qvtool::DescribeJpeg(d.info).find("orientation:  EXIF 6 ("), std::string::npos);
}

TEST(JpegFiles, DamagedDataIsRefusedWithTheDecodersReason) {
  std::vector<std::uint8_t> jpeg =
      qvtool::EncodeImage(Quadrants(), qvtool::FileFormat::Jpeg, {90, 1, false});
  jpeg.resize(20);
  EXPECT_NE(Refusal(jpeg).find("damaged JPEG: Premature end"), std::string::npos) << Refusal(jpeg);
  qvtool::ReadLimits small;
  small.maxPixels = 100;
  try {
    qvtool::DecodeImage(qvtool::EncodeImage(Quadrants(), qvtool::FileFormat::Jpeg), "j", small);
    ADD_FAILURE() << "decoded past the pixel limit";
  } catch (const qvtool::ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("--max-pixels"), std::string::npos) << e.what();
  }
}
#endif

#ifdef QVTOOL_HAVE_JPEG
// An 8 x 8 progressive JPEG whose every coefficient is sent bit by bit when
// `refinements` is true (2,090 scans), else in one scan each (200 scans).
std::vector<std::uint8_t> ManyScanJpeg(bool refinements) {
  jpeg_compress_struct c{};
  jpeg_error_mgr error{};
  c.err = jpeg_std_error(&error);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  for (int k = 0; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  const int top = refinements ? 10 : 0;
  std::vector<jpeg_scan_info> scans;
  auto add = [&](int comps, int comp, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = comps;
    for (int k = 0; k < comps; ++k) s.component_index[k] = comps == 1 ? comp : k;
    s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    scans.push_back(s);
  };
  add(3, 0, 0, 0, 0, top);
  for (int a = top - 1; a >= 0; --a) add(3, 0, 0, 0, a + 1, a);
  for (int comp = 0; comp < 3; ++comp)
    for (int i = 1; i < 64; ++i) {
      add(1, comp, i, i, 0, top);
      for (int a = top - 1; a >= 0; --a) add(1, comp, i, i, a + 1, a);
    }
  c.scan_info = scans.data();
  c.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(24, 100);
  for (int y = 0; y < 8; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

TEST(JpegFiles, AFileOfThousandsOfScansIsRefused) {
  EXPECT_EQ(Decode(ManyScanJpeg(false)).image.width(), 8) << "200 scans decode";
  EXPECT_NE(Refusal(ManyScanJpeg(true)).find("more than 1000 progressive scans"), std::string::npos)
      << Refusal(ManyScanJpeg(true));
}
#endif

#ifdef QVTOOL_HAVE_TIFF
tmsize_t TiffRead(thandle_t, void*, tmsize_t) { return 0; }
struct TiffSink {
  std::vector<std::uint8_t> bytes;
  std::uint64_t at = 0;
};
tmsize_t TiffWrite(thandle_t h, void* data, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (s->bytes.size() < s->at + static_cast<std::uint64_t>(n)) s->bytes.resize(s->at + static_cast<std::uint64_t>(n));
  std::memcpy(s->bytes.data() + s->at, data, static_cast<std::size_t>(n));
  s->at += static_cast<std::uint64_t>(n);
  return n;
}
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  s->at = (whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0) + off;
  return s->at;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSink*>(h)->bytes.size(); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// A 16 x 16 RGB TIFF of 16-bit samples: sample (x, y, c) = values[(x + y + c) % n].
std::vector<std::uint8_t> SixteenBitTiff(bool tiled, bool planar, std::uint16_t compression,
                                         const std::vector<std::uint16_t>& values) {
  TiffSink sink;
  TIFF* tif = TIFFClientOpen("t", "w", &sink, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                             TiffMap, TiffUnmap);
  constexpr std::uint32_t n = 16;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, n);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, n);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  auto v = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return values[(x + y + c) % values.size()];
  };
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    for (std::uint32_t p = 0; p < (planar ? 3u : 1u); ++p) {
      std::vector<std::uint16_t> tile;
      for (std::uint32_t y = 0; y < n; ++y)
        for (std::uint32_t x = 0; x < n; ++x)
          for (std::uint32_t c = 0; c < 3; ++c)
            if (!planar || c == p) tile.push_back(v(x, y, c));
      TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, 0, 0, 0, static_cast<std::uint16_t>(p)), tile.data(),
                           static_cast<tmsize_t>(tile.size() * 2));
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);  // the last strip is short
    for (std::uint32_t p = 0; p < (planar ? 3u : 1u); ++p)
      for (std::uint32_t y = 0; y < n; ++y) {
        std::vector<std::uint16_t> row;
        for (std::uint32_t x = 0; x < n; ++x)
          for (std::uint32_t c = 0; c < 3; ++c)
            if (!planar || c == p) row.push_back(v(x, y, c));
        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(p));
      }
  }
  TIFFClose(tif);
  return sink.bytes;
}

TEST(TiffSixteenBit, SamplesRoundToEightBitsInStripsTilesAndPlanes) {
  // v × 255 / 65535 rounded: 128 is just below a half step, 129 just above.
  const std::vector<std::uint16_t> values = {0, 128, 129, 32767, 32896, 65406, 65535};
  const std::vector<std::uint8_t> expected = {0, 0, 1, 127, 128, 254, 255};
  for (bool tiled : {false, true})
    for (bool planar : {false, true})
      for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
        SCOPED_TRACE(std::string(tiled ? "tiles" : "strips") + (planar ? " planar" : " chunky") +
                     " compression " + std::to_string(compression));
        const qvtool::DecodedImage d = Decode(SixteenBitTiff(tiled, planar, static_cast<std::uint16_t>(compression), values));
        EXPECT_EQ(d.info.sampleBits, 16u);
        EXPECT_EQ(d.info.tiled, tiled);
        for (std::int32_t y = 0; y < 16; ++y)
          for (std::int32_t x = 0; x < 16; ++x) {
            auto e = [&](std::int32_t c) { return expected[static_cast<std::size_t>(x + y + c) % values.size()]; };
            ASSERT_EQ(tooltest::PixelAt(d.image, x, y), (Rgb{e(0), e(1), e(2)})) << x << "," << y;
          }
      }
}

// libtiff's own conversion of a whole file, top row first (the stored order).
std::vector<std::uint32_t> LibtiffConversion(const std::vector<std::uint8_t>& file) {
  tooltest::TiffMemory memory{file, 0};
  TIFF* tif = TIFFClientOpen("m", "r", &memory, tooltest::TiffMemRead, tooltest::TiffMemWrite,
                             tooltest::TiffMemSeek, tooltest::TiffMemClose, tooltest::TiffMemSize,
                             tooltest::TiffMemMap, tooltest::TiffMemUnmap);
  if (tif == nullptr) return {};
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) != 1) raster.clear();
  TIFFClose(tif);
  return raster;
}

// Pictures libtiff converts to RGB are read here a strip row or a tile at a time
// and handed to its conversion routine: they come out as libtiff's conversion of
// the whole file does, with strips of one row to the whole picture, tiles that pass
// the picture's edges, JPEG that libjpeg turns from YCbCr into RGB, and alpha.
TEST(TiffConversion, RowsAndTilesGiveLibtiffsOwnPixels) {
  struct Case {
    const char* name;
    tooltest::TiffRecipe recipe;
  };
  const Case cases[] = {
      {"CMYK in one LZW strip", {23, 150, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 0, 150}},
      {"CMYK in deflate strips of 7 rows",
       {23, 150, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, 0, 7}},
      {"CMYK and an alpha sample, strips of one row",
       {23, 40, 5, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 1, 1, 1}},
      {"4-bit palette, strips of 64 rows", {23, 150, 1, 4, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 64}},
      {"bilevel in one PackBits strip", {23, 150, 1, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, 0, 150}},
      {"2-bit grey, white is zero", {23, 40, 1, 2, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0, 3}},
      {"CMYK tiles past the right and bottom edges", {23, 40, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_LZW, 16}},
      {"YCbCr in JPEG strips", {32, 48, 3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, 0, 16}},
      {"YCbCr in JPEG tiles", {40, 48, 3, 8, PHOTOMETRIC_YCBCR, PLANARCONFIG_CONTIG, COMPRESSION_JPEG, 16}},
      {"planar CMYK in strips of 8 rows", {23, 40, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 0, 8}},
      {"planar CMYK in one strip a plane", {23, 150, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE, 0, 150}},
      {"planar CMYK tiles (left to libtiff)", {23, 40, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_SEPARATE, COMPRESSION_LZW, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> file = tooltest::MakeTiff(c.recipe);
    const std::vector<std::uint32_t> reference = LibtiffConversion(file);
    ASSERT_EQ(reference.size(), std::size_t{c.recipe.w} * c.recipe.h);
    const qvtool::DecodedImage d = Decode(file);
    ASSERT_EQ(d.image.width(), static_cast<std::int32_t>(c.recipe.w));
    ASSERT_EQ(d.image.rows(), c.recipe.h);
    ASSERT_EQ(static_cast<bool>(d.alpha), c.recipe.extra != 0);
    for (std::uint32_t y = 0; y < c.recipe.h; ++y)
      for (std::uint32_t x = 0; x < c.recipe.w; ++x) {
        const std::uint32_t v = reference[std::size_t{y} * c.recipe.w + x];
        const auto px = static_cast<std::int32_t>(x), py = static_cast<std::int32_t>(y);
        ASSERT_EQ(tooltest::PixelAt(d.image, px, py),
                  (Rgb{static_cast<std::uint8_t>(TIFFGetR(v)), static_cast<std::uint8_t>(TIFFGetG(v)),
                       static_cast<std::uint8_t>(TIFFGetB(v))}))
            << "at x " << x << ", y " << y;
        if (d.alpha) {
          ASSERT_EQ(tooltest::PixelAt(d.alpha, px, py).r, TIFFGetA(v)) << "at x " << x << ", y " << y;
        }
      }
  }
}

TEST(TiffConversion, ALayoutLibtiffCannotConvertIsRefused) {
  // libtiff has no routine for 4-bit RGB, in strips or tiles.
  for (std::uint32_t tile : {0u, 16u}) {
    SCOPED_TRACE(tile != 0 ? "tiles" : "strips");
    const std::vector<std::uint8_t> file =
        tooltest::MakeTiff({8, 8, 3, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, tile});
    EXPECT_NE(Refusal(file).find("can not handle"), std::string::npos) << Refusal(file);
  }
}

TEST(TiffConversion, AStripThatEndsEarlyIsRefusedAtItsRowUnlessLenient) {
  // One deflate strip of 150 CMYK rows whose byte count is cut to a third: the
  // rows run out partway through.
  std::vector<std::uint8_t> file = tooltest::MakeTiff(
      {23, 150, 4, 8, PHOTOMETRIC_SEPARATED, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, 0, 150});
  auto u = [&](std::size_t at) { return std::uint32_t{file.at(at)}; };
  const std::uint32_t ifd = u(4) | (u(5) << 8) | (u(6) << 16) | (u(7) << 24);
  bool found = false;
  for (std::uint32_t i = 0, n = u(ifd) | (u(ifd + 1) << 8); i < n; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    if ((u(at) | (u(at + 1) << 8)) != 279) continue;
    const int size = u(at + 2) == 3 ? 2 : 4;
    const std::uint32_t count = u(at + 8) | (u(at + 9) << 8) | (size == 4 ? (u(at + 10) << 16) | (u(at + 11) << 24) : 0);
    ASSERT_GT(count, 300u);
    tooltest::PutLe(file, at + 8, count / 3, size);
    found = true;
  }
  ASSERT_TRUE(found);
  EXPECT_NE(Refusal(file).find("malformed TIFF"), std::string::npos) << Refusal(file);
  qvtool::ReadLimits lenient;
  lenient.lenient = true;
  const qvtool::DecodedImage d = qvtool::DecodeImage(file, "test", lenient);
  EXPECT_NE(d.damage.find("damaged TIFF"), std::string::npos) << d.damage;
  EXPECT_EQ(d.image.rows(), 150u);
}

TEST(TiffFiles, DamagedFilesAreRefused) {
  std::vector<std::uint8_t> tiff = SixteenBitTiff(false, false, COMPRESSION_LZW, {1, 2, 3});
  std::vector<std::uint8_t> cut(tiff.begin(), tiff.begin() + 12);
  EXPECT_NE(Refusal(cut).find("malformed TIFF"), std::string::npos) << Refusal(cut);
}
#endif

#ifdef QVTOOL_HAVE_WEBP
TEST(WebpFiles, LossyKeepsTheSizeAndDamageIsRefused) {
  const qvimage::Image picture = tooltest::AsymmetricPicture(21, 13);
  const std::vector<std::uint8_t> lossy =
      qvtool::EncodeImage(picture, qvtool::FileFormat::Webp, {75, 1, false});
  const qvtool::DecodedImage d = Decode(lossy);
  EXPECT_FALSE(d.info.lossless);
  EXPECT_EQ(d.image.width(), 21);
  EXPECT_EQ(d.image.rows(), 13u);
  std::vector<std::uint8_t> cut(lossy.begin(), lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() / 2));
  EXPECT_NE(Refusal(cut).find("WebP"), std::string::npos) << Refusal(cut);
}
#endif

}  // namespace

namespace {

TEST(Writers, BmpWrittenFromTheImagesOwnRowsIsTheEncodedFile) {
  // Odd widths carry fill bytes; a top-down image cannot be written as it is.
  tooltest::ScratchDir dir;
  for (std::int32_t width : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(width);
    const qvimage::Image picture = tooltest::AsymmetricPicture(width, 5);
    qvtool::WriteImageFile(dir / "a.bmp", picture, qvtool::FileFormat::Bmp, {});
    EXPECT_EQ(tooltest::ReadBytes(dir / "a.bmp"), qvtool::EncodeBmp(picture));
  }
}

}  // namespace
