// Files built to take memory or time: tiny headers declaring huge pictures, tiles
// far larger than their picture, JPEG tiles that all point at one stream of many
// scans. Each is refused with status 3 and a line naming the file and the reason,
// by `info` and by a conversion, within little memory (run under an address-space
// limit; the peak resident size is checked outside the sanitizer builds). With
// QVTOOL_HOSTILE_DIR set, the small ones are written there (they are kept in the
// readers' fuzz reproducers).
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include "errors.h"
#include "formats/format.h"
#include "sample_files.h"

namespace {

using tooltest::Limited;
using tooltest::RunLimited;

bool Measured() { return tooltest::MemoryMeasured(); }

// A JPEG whose frame header claims another size.
[[maybe_unused]] std::vector<std::uint8_t> Resized(std::vector<std::uint8_t> jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      break;
    }
  return jpeg;
}

std::vector<std::uint8_t> PngDeclaring(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> png = tooltest::MakePng(1, 1, PNG_COLOR_TYPE_RGB, 8, false);
  for (int i = 0; i < 4; ++i) {
    png[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    png[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// Bytes of a linear congruential sequence: data no compressor shrinks.
std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t seed = 12345) {
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return bytes;
}

void PutChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) png.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * i)));
  const std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  const uLong crc = crc32(0, png.data() + at, static_cast<uInt>(4 + data.size()));
  for (int i = 0; i < 4; ++i) png.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
}

// A w x h PNG of 8-bit samples whose image data is a whole zlib stream holding only
// `given` rows (of the first pass when interlaced), each unfiltered noise: enough
// bytes for the size check, far too few for the picture.
std::vector<std::uint8_t> PngWithFewRows(std::uint32_t w, std::uint32_t h, int colourType, bool interlaced,
                                         std::uint32_t given) {
  const std::uint32_t channels = colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
  const std::uint32_t across = interlaced ? (w + 7) / 8 : w;
  std::vector<std::uint8_t> rows;
  for (std::uint32_t y = 0; y < given; ++y) {
    rows.push_back(0);
    const std::vector<std::uint8_t> noise = Noise(std::size_t{across} * channels, y + 1);
    rows.insert(rows.end(), noise.begin(), noise.end());
  }
  uLongf packed = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> idat(packed);
  compress2(idat.data(), &packed, rows.data(), static_cast<uLong>(rows.size()), 1);
  idat.resize(packed);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr(13, 0);
  for (int i = 0; i < 4; ++i) {
    ihdr[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    ihdr[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  ihdr[8] = 8;
  ihdr[9] = static_cast<std::uint8_t>(colourType);
  ihdr[12] = interlaced ? 1 : 0;
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", idat);
  PutChunk(png, "IEND", {});
  return png;
}

struct Hostile {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string reason;  // part of the refusal
  std::vector<std::string> options;
  bool keep = true;    // small enough for the reproducers
};

std::vector<Hostile> HostileFiles() {
  std::vector<Hostile> files;
  files.push_back({"rle8-8192-no-end.bmp",
                   tooltest::MakeBmpFile(40, 8192, 8192, 8, 1, tooltest::FourColourTable(4), {4, 2}, {}, 4),
                   "end-of-bitmap code", {}});
  files.push_back({"png-8192-one-pixel-of-data.png", PngDeclaring(8192, 8192), "cannot hold", {}});
  // Image data for 8 rows (64 of the first pass) of 8192: the size check passes.
  files.push_back({"png-8192-rgb-8-rows.png", PngWithFewRows(8192, 8192, PNG_COLOR_TYPE_RGB, false, 8),
                   "Not enough image data", {}, false});
  files.push_back({"png-8192-rgba-8-rows.png", PngWithFewRows(8192, 8192, PNG_COLOR_TYPE_RGB_ALPHA, false, 8),
                   "Not enough image data", {}, false});
  files.push_back({"png-8192-interlaced-64-rows.png", PngWithFewRows(8192, 8192, PNG_COLOR_TYPE_RGB, true, 64),
                   "Not enough image data", {}, false});
#ifdef QVTOOL_HAVE_TIFF
  using tooltest::kPayload;
  // A 16 x 16 picture in one tile of 32,768 x 32,768.
  files.push_back({"tiff-16x16-tile-32768.tif",
                   tooltest::MakeRawTiff({{256, 4, {16}}, {257, 4, {16}}, {258, 3, {8, 8, 8}},
                                          {259, 3, {1}}, {262, 3, {2}}, {277, 3, {3}},
                                          {322, 4, {32768}}, {323, 4, {32768}},
                                          {324, 4, {kPayload}}, {325, 4, {16}}},
                                         std::vector<std::uint8_t>(16, 7)),
                   "do not fit", {}});
  // 8192 x 8192 of 16 samples of 16 bits, deflated into 20 bytes.
  files.push_back({"tiff-8192-16x16bit-deflate-20-bytes.tif",
                   tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}},
                                          {258, 3, std::vector<std::uint32_t>(16, 16)}, {259, 3, {8}},
                                          {262, 3, {1}}, {277, 3, {16}}, {278, 4, {8192}},
                                          {273, 4, {kPayload}}, {279, 4, {20}}},
                                         std::vector<std::uint8_t>(20, 0x78)),
                   "too few", {}});
  {
    // 8192 x 8192 RGB in one LZW strip of 200,000 bytes that are not LZW: enough
    // bytes for the picture, refused at its first row rather than after 200 MB.
    std::vector<std::uint8_t> garbage(200001);
    std::uint32_t seed = 12345;
    for (std::uint8_t& b : garbage) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    garbage[0] = 0x80;  // a clear code first
    files.push_back({"tiff-8192-lzw-garbage.tif",
                     tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8}},
                                            {259, 3, {5}}, {262, 3, {2}}, {277, 3, {3}}, {278, 4, {8192}},
                                            {273, 4, {kPayload}}, {279, 4, {static_cast<std::uint32_t>(garbage.size())}}},
                                           garbage),
                     "malformed TIFF", {}, false});
  }
  // A strip that lies past the end of the file.
  files.push_back({"tiff-strip-past-the-end.tif",
                   tooltest::MakeRawTiff({{256, 4, {64}}, {257, 4, {64}}, {258, 3, {8}}, {259, 3, {1}},
                                          {262, 3, {1}}, {277, 3, {1}}, {278, 4, {64}},
                                          {273, 4, {kPayload}}, {279, 4, {4096}}},
                                         std::vector<std::uint8_t>(100, 1)),
                   "past the end of the file", {}});
  // 8192 x 8192 CMYK through libtiff's conversion: one deflate strip of noise with
  // enough bytes for the picture, one Zstandard strip (no bound on what a byte
  // gives) of 100 bytes, one deflate strip of noise for each of four planes, one
  // tile of the whole picture. Read whole, as libtiff reads strips and tiles, each
  // takes 256 MB first.
  files.push_back({"tiff-8192-cmyk-deflate-noise.tif",
                   tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8, 8}},
                                          {259, 3, {8}}, {262, 3, {5}}, {277, 3, {4}}, {278, 4, {8192}},
                                          {273, 4, {kPayload}}, {279, 4, {250000}}},
                                         Noise(250000)),
                   "malformed TIFF", {}, false});
  files.push_back({"tiff-8192-cmyk-zstd-100-bytes.tif",
                   tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8, 8}},
                                          {259, 3, {50000}}, {262, 3, {5}}, {277, 3, {4}}, {278, 4, {8192}},
                                          {273, 4, {kPayload}}, {279, 4, {100}}},
                                         Noise(100)),
                   "malformed TIFF", {}});
  files.push_back({"tiff-8192-planar-cmyk-deflate-noise.tif",
                   tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8, 8}},
                                          {259, 3, {8}}, {262, 3, {5}}, {277, 3, {4}}, {278, 4, {8192}},
                                          {284, 3, {2}}, {273, 4, std::vector<std::uint32_t>(4, kPayload)},
                                          {279, 4, std::vector<std::uint32_t>(4, 70000)}},
                                         Noise(70000)),
                   "malformed TIFF", {}, false});
  files.push_back({"tiff-8192-cmyk-one-tile-of-noise.tif",
                   tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8, 8}},
                                          {259, 3, {8}}, {262, 3, {5}}, {277, 3, {4}},
                                          {322, 4, {8192}}, {323, 4, {8192}},
                                          {324, 4, {kPayload}}, {325, 4, {250000}}},
                                         Noise(250000)),
                   "malformed TIFF", {}, false});
#endif
#ifdef QVTOOL_HAVE_JPEG
  files.push_back({"jpeg-8192-in-a-few-hundred-bytes.jpg",
                   Resized(tooltest::MakeJpeg({8, 8, 3, false, false, {}}), 8192, 8192), "cannot hold", {}});
  files.push_back({"jpeg-cmyk-8192.jpg", Resized(tooltest::MakeJpeg({8, 8, 4, false, false, {}}), 8192, 8192),
                   "cannot hold", {}});
  files.push_back({"jpeg-progressive-8192.jpg",
                   Resized(tooltest::MakeJpeg({16, 16, 3, true, false, {}}), 8192, 8192), "cannot hold", {}});
  // 190 scans of 64 x 64: over a work limit of 100,000 pixels by its 25th scan.
  files.push_back({"jpeg-many-scans.jpg", tooltest::MakeJpeg({64, 64, 3, true, false, {}, 1}),
                   "work limit", {"--max-work=100000"}, false});
#ifdef QVTOOL_HAVE_TIFF
  {
    // 262,144 tiles of 16 x 16, every one pointing at the same 96-scan stream:
    // 2 MB of file, 6.4 G pixels of decoding.
    const std::vector<std::uint8_t> stream = tooltest::MakeJpeg({16, 16, 3, true, false, {}, 2});
    const std::uint32_t tiles = 512 * 512;
    files.push_back({"tiff-shared-progressive-jpeg-tiles.tif",
                     tooltest::MakeRawTiff({{256, 4, {8192}}, {257, 4, {8192}}, {258, 3, {8, 8, 8}},
                                            {259, 3, {7}}, {262, 3, {2}}, {277, 3, {3}},
                                            {322, 4, {16}}, {323, 4, {16}},
                                            {324, 4, std::vector<std::uint32_t>(tiles, kPayload)},
                                            {325, 4, std::vector<std::uint32_t>(tiles, static_cast<std::uint32_t>(stream.size()))}},
                                           stream),
                     "pixels of work", {}, false});
  }
#endif
#endif
#ifdef QVTOOL_HAVE_WEBP
  {
    // A lossy frame of 21 x 14 whose header says 8192 x 8192.
    std::vector<std::uint8_t> webp =
        qvtool::EncodeImage(tooltest::AsymmetricPicture(21, 14), qvtool::FileFormat::Webp, {90, 1, false});
    for (std::size_t i = 12; i + 20 < webp.size(); ++i)
      if (std::memcmp(&webp[i], "VP8 ", 4) == 0) {
        tooltest::PutLe(webp, i + 8 + 6, 8192, 2);
        tooltest::PutLe(webp, i + 8 + 8, 8192, 2);
        break;
      }
    files.push_back({"webp-8192-lossy.webp", webp, "first partition", {}});
  }
  {
    // A lossless frame of 21 x 14 whose header says 8192 x 8192: whole (its data
    // runs out), and cut to half its length.
    std::vector<std::uint8_t> webp =
        qvtool::EncodeImage(tooltest::AsymmetricPicture(21, 14), qvtool::FileFormat::Webp, {90, 1, true});
    for (std::size_t i = 12; i + 13 < webp.size(); ++i)
      if (std::memcmp(&webp[i], "VP8L", 4) == 0 && webp[i + 8] == 0x2F) {
        std::uint32_t bits = static_cast<std::uint32_t>(webp[i + 9]) | (std::uint32_t{webp[i + 10]} << 8) |
                             (std::uint32_t{webp[i + 11]} << 16) | (std::uint32_t{webp[i + 12]} << 24);
        bits = (bits & ~0x0FFFFFFFu) | 8191u | (8191u << 14);
        tooltest::PutLe(webp, i + 9, bits, 4);
        break;
      }
    files.push_back({"webp-8192-lossless.webp", webp, "WebP", {}});
    webp.resize(webp.size() / 2);
    files.push_back({"webp-8192-lossless-cut.webp", webp, "truncated WebP", {}});
  }
  {
    // A lossy key frame of 8192 x 8192 whose partitions are noise: a first partition
    // large enough for its macroblocks, then 40,000 bytes of coefficients.
    std::vector<std::uint8_t> frame = {0, 0, 0, 0x9D, 0x01, 0x2A, 0x00, 0x20, 0x00, 0x20};
    const std::uint32_t first = 40000;
    const std::uint32_t tag = (1u << 4) | (first << 5);  // a key frame, shown
    frame[0] = static_cast<std::uint8_t>(tag);
    frame[1] = static_cast<std::uint8_t>(tag >> 8);
    frame[2] = static_cast<std::uint8_t>(tag >> 16);
    const std::vector<std::uint8_t> noise = Noise(first + 40000);
    frame.insert(frame.end(), noise.begin(), noise.end());
    std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 0, 0, 0, 0};
    tooltest::PutLe(webp, 16, static_cast<std::uint32_t>(frame.size()), 4);
    webp.insert(webp.end(), frame.begin(), frame.end());
    tooltest::PutLe(webp, 4, static_cast<std::uint32_t>(webp.size() - 8), 4);
    files.push_back({"webp-8192-lossy-noise.webp", webp, "WebP", {}, false});
  }
#endif
#ifdef QVTOOL_HAVE_GIF
  {
    // A frame of 8192 x 8192 on a screen as large whose data ends after two rows.
    std::vector<std::uint8_t> gif = tooltest::MakeGif({8192, 8192, false, -1, 0, 0, 8192, 2});
    const std::size_t descriptor = 6 + 7 + 768;
    tooltest::PutLe(gif, descriptor + 7, 8192, 2);
    gif.pop_back();  // and the trailer
    files.push_back({"gif-8192-two-rows-of-data.gif", gif, "GIF", {}, false});
  }
#endif
  return files;
}

TEST(Hostile, EachFileIsRefusedByInfoAndConversionWithinLittleMemory) {
  tooltest::ScratchDir dir;
  const char* keep = std::getenv("QVTOOL_HOSTILE_DIR");
  for (const Hostile& h : HostileFiles()) {
    SCOPED_TRACE(h.name);
    const std::string path = dir / h.name;
    tooltest::WriteBytes(path, h.bytes);
    if (keep != nullptr && h.keep) tooltest::WriteBytes(std::string(keep) + "/" + h.name, h.bytes);
    std::vector<std::string> info{"info"};
    info.insert(info.end(), h.options.begin(), h.options.end());
    info.push_back(path);
    std::vector<std::string> convert = h.options;
    convert.push_back(path);
    convert.push_back(dir / "out.png");
    const std::pair<const char*, std::vector<std::string>> runs[] = {{"info", info},
                                                                     {"conversion", convert}};
    for (const auto& [what, args] : runs) {
      SCOPED_TRACE(what);
      const Limited run = RunLimited(args, dir / "err", 1ull << 30, "/dev/null");
      EXPECT_EQ(run.status, 3) << run.err;
      EXPECT_NE(run.err.find(path + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(h.reason), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      if (Measured()) {
        EXPECT_LT(run.peakKiB, (std::string(what) == "info" ? 16 : 128) * 1024)
            << "peak resident memory in KiB";
      }
    }
    EXPECT_EQ(tooltest::ReadBytes(path), h.bytes) << "the input is never modified";
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

TEST(Hostile, InfoGoesOnAfterAFileThatCannotBeHeld) {
  if (!Measured()) GTEST_SKIP() << "the address space cannot be limited under the sanitizer or an emulator";
#ifdef QVTOOL_HAVE_JPEG
  // Accepted as damaged, the 8192 x 8192 picture needs 400 MB: more than the process has.
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "big.jpg", Resized(tooltest::MakeJpeg({8, 8, 3, false, false, {}}), 8192, 8192));
  tooltest::WriteBytes(dir / "small.bmp", qvtool::EncodeBmp(tooltest::AsymmetricPicture(3, 2)));
  const Limited run = RunLimited({"info", "--lenient", dir / "big.jpg", dir / "small.bmp"}, dir / "err",
                                 256ull << 20, dir / "out");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("big.jpg: "), std::string::npos) << run.err;
  EXPECT_NE(tooltest::Slurp(dir / "out").find("small.bmp"), std::string::npos) << "the next file is described";
#endif
}

TEST(Hostile, TheMemoryBudgetCountsTheReadersOwnBuffers) {
  // 16 samples of 16 bits: the reader holds 32 bytes a pixel beside the image, so
  // a budget that the old 12-bytes-a-pixel rule would pass refuses the file.
#ifdef QVTOOL_HAVE_TIFF
  tooltest::TiffRecipe recipe;
  recipe.w = 512;
  recipe.h = 512;
  recipe.spp = 16;
  recipe.bits = 16;
  recipe.extra = 13;
  recipe.compression = COMPRESSION_ADOBE_DEFLATE;
  recipe.rowsPerStrip = 64;
  tooltest::ScratchDir dir;
  tooltest::WriteBytes(dir / "wide.tif", tooltest::MakeTiff(recipe));
  // The old rule: the file, 12 bytes a pixel and 6 for the result.
  const std::uint64_t old = std::filesystem::file_size(dir / "wide.tif") + 18ull * 512 * 512;
  const tooltest::Run run = tooltest::RunTool(
      {"--memory=" + std::to_string(old), dir / "wide.tif", dir / "out.png"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("more than the memory budget"), std::string::npos) << run.err;
  const tooltest::Run enough = tooltest::RunTool({"--memory=24M", dir / "wide.tif", dir / "out.png"});
  EXPECT_EQ(enough.status, 0) << enough.err;
#else
  GTEST_SKIP() << "built without TIFF";
#endif
}

}  // namespace
