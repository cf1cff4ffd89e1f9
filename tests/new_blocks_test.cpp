// The blocks the library makes and hands to the host (crop, resample and rotate
// results, the conversion from a host's pixels), as the host sees them: the hook's
// calls with their flags and sizes, the total, the count and QVMM_SIZE exactly as for
// any other block, and every byte the same whatever the memory held before: header,
// colour table and fill bytes included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/test_dib.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

enum class Op { kCrop, kResample, kRotate, kFromPixels };

struct Case {
  std::string name;
  Op op;
  DibShape source;  // for kFromPixels: the width and height of the host's buffer
  // crop: the rectangle; resample: the new width and height in right and bottom
  QVIP_RECT rect{};
  std::uint16_t interpolate = 0;
  std::uint16_t layout = QVIP_PIXELS_RGB;  // kFromPixels
  bool alpha = false;                      // kFromPixels: ask for the alpha plane
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The colour count of a source after the library has normalised its header.
std::uint32_t Colours(const DibShape& s) { return HostColourCount(s); }

std::uint32_t ImageBytes(std::uint32_t colours, std::uint32_t width, std::uint32_t height, std::uint16_t bits) {
  return 40u + 4u * colours + HostStride(width, bits) * height;
}

// The blocks the operation takes, in order, as the interface lists them.
Calls ExpectedCalls(const Case& c) {
  const DibShape& s = c.source;
  const auto w = static_cast<std::uint32_t>(s.width);
  const auto h = static_cast<std::uint32_t>(s.height);
  switch (c.op) {
    case Op::kCrop:
      return {{kBlockFlags, ImageBytes(Colours(s), static_cast<std::uint32_t>(c.rect.right - c.rect.left + 1),
                                       static_cast<std::uint32_t>(c.rect.bottom - c.rect.top + 1), s.bitCount)}};
    case Op::kResample:
      return {{kBlockFlags, ImageBytes(Colours(s), static_cast<std::uint32_t>(c.rect.right),
                                       static_cast<std::uint32_t>(c.rect.bottom), 24)}};
    case Op::kRotate:
      // load: the rows; turn: the turned rows; export: the new image.
      return {{kBlockFlags, HostStride(w, s.bitCount) * h},
              {kBlockFlags, HostStride(h, s.bitCount) * w},
              {kBlockFlags, ImageBytes(Colours(s), h, w, s.bitCount)}};
    case Op::kFromPixels: {
      const std::uint32_t bytes = ImageBytes(0, w, h, 24);
      if (c.alpha) return {{kBlockFlags, bytes}, {kBlockFlags, bytes}};
      return {{kBlockFlags, bytes}};
    }
  }
  return {};
}

// Memory made to hold `poison` where the operation's blocks will come from: blocks of
// each size it takes, all live at once, filled and released. A large block is then
// made from one of these mappings (the most recently released of its length first).
void Poison(const Calls& calls, std::uint8_t poison) {
  std::vector<void*> blocks;
  for (const auto& [flags, size] : calls) {
    void* block = QVMM_ALLOCFLAGS(kBlockFlags, size);
    ASSERT_NE(block, nullptr);
    std::memset(block, poison, size);
    blocks.push_back(block);
  }
  for (void* block : blocks) QVMM_FREE(block);
}

TestDib Source(const DibShape& shape) {
  TestDib img(shape);
  std::mt19937 random(7);
  for (std::uint32_t i = 0; i < 4u * img.colourCount(); ++i) img.colourTable()[i] = static_cast<std::uint8_t>(random());
  const std::uint32_t used = static_cast<std::uint32_t>(shape.width) * shape.bitCount / 8u;
  img.fillBytes([&](std::uint32_t, std::uint32_t i) {
    return i < used ? static_cast<std::uint8_t>(random()) : std::uint8_t{0};
  });
  img.Put<std::int32_t>(24, 2835);  // biXPelsPerMeter
  img.Put<std::int32_t>(28, 3937);  // biYPelsPerMeter
  img.Put<std::uint32_t>(36, 5);    // biClrImportant
  return img;
}

// Every byte of the blocks the operation hands out, each checked against what a host
// sees of the manager meanwhile. `poison` 0: the memory as the tests before left it.
std::vector<std::vector<std::uint8_t>> RunCase(const Case& c, std::uint8_t poison) {
  const Calls expected = ExpectedCalls(c);
  std::vector<std::uint8_t> pixels;
  TestDib source(1, 1);
  std::intptr_t pixelStride = 0;
  if (c.op == Op::kFromPixels) {
    const std::size_t bytesPerPixel = c.layout == QVIP_PIXELS_GREY ? 1 : c.layout >= QVIP_PIXELS_RGBA ? 4 : 3;
    pixelStride = static_cast<std::intptr_t>(bytesPerPixel * static_cast<std::uint32_t>(c.source.width));
    pixels.resize(static_cast<std::size_t>(pixelStride) * static_cast<std::uint32_t>(c.source.height));
    std::mt19937 random(9);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  } else {
    source = Source(c.source);
  }
  if (poison != 0) Poison(expected, poison);

  const std::uint32_t sourceBytes = c.op == Op::kFromPixels ? 0 : QVMM_SIZE(source.get());
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
  std::vector<void*> results;
  auto log = std::make_optional<AllocationLog>();
  switch (c.op) {
    case Op::kCrop:
      results.push_back(QVIP_CROP(source.get(), &c.rect));
      break;
    case Op::kResample:
      results.push_back(QVIP_RESAMPLE(source.get(), c.rect.right, c.rect.bottom, c.interpolate));
      break;
    case Op::kRotate:
      results.push_back(QVIP_ROTATE90(source.get(), 0));
      break;
    case Op::kFromPixels: {
      void* alpha = nullptr;
      results.push_back(QVIP_DIBFROMPIXELS(pixels.data(), c.source.width, c.source.height, pixelStride, c.layout,
                                           c.alpha ? &alpha : nullptr));
      if (c.alpha) results.push_back(alpha);
      break;
    }
  }
  const Calls seen = log->calls();
  log.reset();
  if (c.op != Op::kFromPixels) {
    EXPECT_NE(results[0], source.get()) << "the operation did not finish";
    source.Replace(results[0]);  // the source is released; the result is the host's now
  }

  EXPECT_EQ(seen, expected);
  std::uint32_t resultBytes = 0;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_NE(results[i], nullptr);
    if (results[i] == nullptr) return out;
    const std::uint32_t size = QVMM_SIZE(results[i]);
    EXPECT_EQ(size, expected.back().second) << "block " << i;
    resultBytes += size;
    const auto* bytes = static_cast<const std::uint8_t*>(results[i]);
    out.emplace_back(bytes, bytes + size);
  }
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + results.size() - (sourceBytes != 0 ? 1 : 0));
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), total - sourceBytes + resultBytes);
  for (std::size_t i = c.op == Op::kFromPixels ? 0 : 1; i < results.size(); ++i) QVMM_FREE(results[i]);
  return out;
}

template <class T>
T Field(const std::vector<std::uint8_t>& block, std::size_t at) {
  T v;
  std::memcpy(&v, block.data() + at, sizeof v);
  return v;
}

// The header fields the operation sets to zero or carries over, and zero fill bytes.
void ExpectZeroWhereNotWritten(const Case& c, const std::vector<std::uint8_t>& block) {
  ASSERT_GE(block.size(), 40u);
  const bool rotated = c.op == Op::kRotate;
  EXPECT_EQ(Field<std::int32_t>(block, 24), rotated ? 3937 : 0) << "biXPelsPerMeter";
  EXPECT_EQ(Field<std::int32_t>(block, 28), rotated ? 2835 : 0) << "biYPelsPerMeter";
  EXPECT_EQ(Field<std::uint32_t>(block, 36), 0u) << "biClrImportant";
  const auto width = static_cast<std::uint32_t>(Field<std::int32_t>(block, 4));
  const auto rows = static_cast<std::uint32_t>(Field<std::int32_t>(block, 8));
  const std::uint16_t bits = Field<std::uint16_t>(block, 14);
  const std::uint32_t stride = HostStride(width, bits);
  const std::uint32_t used = width * bits / 8u;
  const std::size_t first = 40u + 4u * Field<std::uint32_t>(block, 32);
  ASSERT_EQ(block.size(), first + std::size_t{stride} * rows);
  std::size_t nonZero = 0;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t i = used; i < stride; ++i) nonZero += block[first + std::size_t{r} * stride + i] != 0;
  EXPECT_EQ(nonZero, 0u) << "fill bytes that are not zero";
}

std::vector<Case> Cases() {
  const auto crop = [](std::string name, DibShape s, QVIP_RECT r) {
    return Case{std::move(name), Op::kCrop, s, r};
  };
  const auto resample = [](std::string name, DibShape s, std::int16_t w, std::int16_t h, std::uint16_t interpolate) {
    return Case{std::move(name), Op::kResample, s, QVIP_RECT{0, 0, w, h}, interpolate};
  };
  const auto rotate = [](std::string name, DibShape s) { return Case{std::move(name), Op::kRotate, s}; };
  const auto fromPixels = [](std::string name, std::int32_t w, std::int32_t h, std::uint16_t layout, bool alpha) {
    Case c{std::move(name), Op::kFromPixels, DibShape{w, h}};
    c.layout = layout;
    c.alpha = alpha;
    return c;
  };
  // Small blocks come from the heap, those of 4 MiB or more from mappings; every
  // result has fill bytes after its rows.
  return {
      crop("Crop8BitsWithTable", {37, 21, 8}, {3, 2, 33, 17}),
      crop("Crop16Bits", {37, 21, 16}, {1, 1, 35, 20}),
      crop("Crop24Bits", {37, 21, 24}, {0, 3, 34, 20}),
      crop("Crop32Bits", {37, 21, 32}, {2, 0, 20, 9}),
      crop("Crop24BitsMapped", {1400, 1100, 24}, {1, 1, 1397, 1097}),
      resample("ResampleUpNearest", {37, 21}, 75, 43, 0),
      resample("ResampleDownBilinear", {37, 21}, 17, 9, 1),
      resample("ResampleUpNearestMapped", {700, 550}, 1401, 1100, 0),
      resample("ResampleUpBilinearMapped", {700, 550}, 1401, 1100, 1),
      // Results of 8 MiB or more, into memory that has its pages, are streamed.
      resample("ResampleUpNearestStreamed", {1100, 800}, 2201, 1600, 0),
      resample("ResampleUpBilinearStreamed", {1100, 800}, 2201, 1600, 1),
      rotate("Rotate8BitsWithTable", {37, 21, 8, 16}),
      rotate("Rotate24Bits", {37, 21, 24}),
      rotate("Rotate32Bits", {37, 21, 32}),
      rotate("Rotate24BitsMapped", {1100, 1401, 24}),
      fromPixels("FromRgb", 37, 21, QVIP_PIXELS_RGB, false),
      fromPixels("FromGrey", 37, 21, QVIP_PIXELS_GREY, false),
      fromPixels("FromBgraWithAlpha", 37, 21, QVIP_PIXELS_BGRA, true),
      fromPixels("FromRgbMapped", 1397, 1100, QVIP_PIXELS_RGB, false),
      fromPixels("FromRgbaWithAlphaMapped", 1397, 1100, QVIP_PIXELS_RGBA, true),
  };
}

std::string CaseName(const testing::TestParamInfo<Case>& param) { return param.param.name; }

class NewBlocks : public testing::TestWithParam<Case> {};

TEST_P(NewBlocks, LookTheSameWhateverTheMemoryHeldBefore) {
  const Case& c = GetParam();
  MemoryBalance balance;
  const std::vector<std::vector<std::uint8_t>> first = RunCase(c, 0);
  ASSERT_FALSE(first.empty());
  for (const auto& block : first) ExpectZeroWhereNotWritten(c, block);
  // Memory that held other bytes before gives the same bytes, to the last.
  for (const std::uint8_t poison : {std::uint8_t{0xA5}, std::uint8_t{0x5A}}) {
    const std::vector<std::vector<std::uint8_t>> again = RunCase(c, poison);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      std::size_t differ = 0;
      for (std::size_t at = 0; at < first[i].size() && at < again[i].size(); ++at) differ += first[i][at] != again[i][at];
      EXPECT_EQ(differ, 0u) << "block " << i << ", memory held " << int{poison};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachOperation, NewBlocks, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace qvtest
