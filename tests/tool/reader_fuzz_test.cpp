// The readers against damaged files: random truncations and byte corruptions of
// valid files of every format either decode or fail with a clean error, never crash,
// read out of bounds or allocate beyond the limits (run it under the sanitizers).
#include <random>

#include "bmp_fixtures.h"
#include "errors.h"
#include "formats/format.h"
#include "tool_support.h"

namespace {

std::vector<std::vector<std::uint8_t>> Seeds() {
  const qvimage::Image picture = tooltest::AsymmetricPicture(9, 7);
  std::vector<std::vector<std::uint8_t>> seeds = {qvtool::EncodeBmp(picture),
                                                  qvtool::EncodePng(picture)};
  // An 8-bit BMP with a colour table and a 32-bit one with bit fields, built by hand.
  auto bmp = [](std::uint16_t bpp, std::uint32_t compression, std::uint32_t extra) {
    const std::uint32_t colours = bpp <= 8 ? 1u << bpp : 0u;
    const std::uint32_t stride = ((9u * bpp + 31u) / 32u) * 4u;
    const std::uint32_t off = 14 + 40 + extra + 4 * colours;
    std::vector<std::uint8_t> b(off + stride * 7, 0x5A);
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, static_cast<std::uint32_t>(b.size()), 4);
    put(10, off, 4);
    put(14, 40, 4);
    put(18, 9, 4);
    put(22, static_cast<std::uint32_t>(-7), 4);
    put(26, 1, 2);
    put(28, bpp, 2);
    put(30, compression, 4);
    if (extra != 0) put(54, 0x00FF0000, 4), put(58, 0x0000FF00, 4), put(62, 0x000000FF, 4);
    return b;
  };
  seeds.push_back(bmp(8, 0, 0));
  seeds.push_back(bmp(4, 0, 0));
  seeds.push_back(bmp(32, 3, 12));
  seeds.push_back(bmp(16, 0, 0));
  seeds.push_back(tooltest::MakeBmpFile(40, 4, 3, 8, 1, tooltest::FourColourTable(4),
                                        tooltest::Rle8Stream(), {}, 4));
  seeds.push_back(tooltest::MakeBmpFile(40, 4, 2, 4, 2, tooltest::FourColourTable(16),
                                        tooltest::Rle4Stream()));
  seeds.push_back(tooltest::MakeBmpFile(12, 2, 2, 8, 0, {0, 0, 255, 255, 0, 0},
                                        {0, 1, 0, 0, 1, 1, 0, 0}));
  // Every other format this build writes.
  for (qvtool::FileFormat f : {qvtool::FileFormat::Jpeg, qvtool::FileFormat::Tiff,
                               qvtool::FileFormat::Webp})
    if (qvtool::FormatOf(f).write != nullptr) seeds.push_back(qvtool::EncodeImage(picture, f));
  return seeds;
}

void Decode(const std::vector<std::uint8_t>& bytes) {
  qvtool::ReadLimits limits;
  limits.maxPixels = 1u << 20;  // keeps a header claiming a large picture cheap
  try {
    const qvtool::DecodedImage d = qvtool::DecodeImage(bytes, "fuzz", limits);
    ASSERT_GT(d.image.width(), 0);
    ASSERT_LE(static_cast<std::uint64_t>(d.image.width()) * d.image.rows(), limits.maxPixels);
  } catch (const qvtool::ToolError& e) {
    ASSERT_EQ(e.code(), qvtool::kExitBadInput) << e.what();
    ASSERT_EQ(std::string(e.what()).rfind("fuzz: ", 0), 0u) << e.what();
  }
}

TEST(ReaderFuzz, TruncationsFailCleanly) {
  for (const auto& seed : Seeds())
    for (std::size_t n = 0; n < seed.size(); ++n) {
      std::vector<std::uint8_t> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_NO_FATAL_FAILURE(Decode(cut)) << "cut at " << n;
    }
}

TEST(ReaderFuzz, CorruptionsDecodeOrFailCleanly) {
  std::mt19937 random(12345);
  for (const auto& seed : Seeds())
    for (int round = 0; round < 1500; ++round) {
      std::vector<std::uint8_t> bytes = seed;
      const int edits = 1 + static_cast<int>(random() % 6);
      for (int e = 0; e < edits; ++e) {
        // Mostly the headers, where the decisions are made.
        const std::size_t span =
            random() % 4 == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), 80);
        const std::size_t at = random() % span;
        switch (random() % 3) {
          case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
          case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
          default: bytes[at] = random() % 2 ? 0xFF : 0x00; break;
        }
      }
      if (random() % 4 == 0) bytes.resize(random() % bytes.size());
      ASSERT_NO_FATAL_FAILURE(Decode(bytes)) << "seed round " << round;
    }
}

}  // namespace
