// The conversions between host pixel buffers and packed DIBs, through the C
// interface: the block they make (header, orientation, channel order, fill bytes,
// ownership), every layout both ways, strides, and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvimage.h"
#include "qvmemory.h"
#include "support/test_dib.h"

namespace {

using qvtest::AllocationLog;
using qvtest::MemoryBalance;

struct Layout {
  const char* name;
  std::uint16_t id;
  std::size_t bytes;
  // Offsets of red, green, blue (and alpha, or -1) within a pixel; grey: all 0.
  int red, green, blue, alpha;
};

constexpr Layout kLayouts[] = {
    {"rgb", QVIP_PIXELS_RGB, 3, 0, 1, 2, -1},  {"bgr", QVIP_PIXELS_BGR, 3, 2, 1, 0, -1},
    {"grey", QVIP_PIXELS_GREY, 1, 0, 0, 0, -1}, {"rgba", QVIP_PIXELS_RGBA, 4, 0, 1, 2, 3},
    {"bgra", QVIP_PIXELS_BGRA, 4, 2, 1, 0, 3},
};

std::uint8_t Sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  return static_cast<std::uint8_t>(x * 37 + y * 101 + c * 59 + (x * y) % 7);
}

// A width x height buffer of `layout` with rows `stride` bytes apart (the spare
// bytes set to 0xEE), top row first.
std::vector<std::uint8_t> Buffer(const Layout& layout, std::uint32_t width, std::uint32_t height, std::size_t stride) {
  std::vector<std::uint8_t> buffer(stride * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width * layout.bytes; ++x)
      buffer[y * stride + x] = Sample(static_cast<std::uint32_t>(x / layout.bytes), y,
                                      static_cast<std::uint32_t>(x % layout.bytes));
  return buffer;
}

std::uint32_t Field(const void* block, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(block) + at, 4);
  return v;
}

struct FreeBlock {
  void operator()(void* p) const { QVMM_FREE(p); }
};
using Block = std::unique_ptr<void, FreeBlock>;

class PixelsTest : public testing::TestWithParam<Layout> {};

TEST_P(PixelsTest, IntoABottomUpBgrBlockOfTheCallersAndBackUnchanged) {
  const Layout& layout = GetParam();
  MemoryBalance balance;
  const std::uint32_t width = 7, height = 5;  // 21-byte rows: 3 fill bytes each
  const auto source = Buffer(layout, width, height, width * layout.bytes);
  void* alphaOut = reinterpret_cast<void*>(1);
  Block image(QVIP_DIBFROMPIXELS(source.data(), width, height, static_cast<intptr_t>(width * layout.bytes), layout.id,
                                 &alphaOut));
  ASSERT_NE(image, nullptr);
  Block alpha(alphaOut);
  EXPECT_EQ(alpha != nullptr, layout.alpha >= 0);

  const std::uint32_t stride = 24;
  EXPECT_EQ(QVMM_SIZE(image.get()), 40 + stride * height);
  EXPECT_EQ(Field(image.get(), 0), 40u);
  EXPECT_EQ(Field(image.get(), 4), width);
  EXPECT_EQ(Field(image.get(), 8), height);
  EXPECT_EQ(Field(image.get(), 12) & 0xFFFF, 1u);
  EXPECT_EQ(Field(image.get(), 12) >> 16, 24u);
  EXPECT_EQ(Field(image.get(), 20), stride * height);
  const auto* bits = static_cast<const std::uint8_t*>(image.get()) + 40;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bits + (height - 1 - y) * stride;  // the top row is the last
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = source.data() + (y * width + x) * layout.bytes;
      ASSERT_EQ(row[3 * x], p[layout.blue]) << x << "," << y;
      ASSERT_EQ(row[3 * x + 1], p[layout.green]);
      ASSERT_EQ(row[3 * x + 2], p[layout.red]);
      if (alpha != nullptr) {
        const auto* a = static_cast<const std::uint8_t*>(alpha.get()) + 40 + (height - 1 - y) * stride;
        ASSERT_EQ(a[3 * x], p[layout.alpha]);
        ASSERT_EQ(a[3 * x + 1], p[layout.alpha]);
        ASSERT_EQ(a[3 * x + 2], p[layout.alpha]);
      }
    }
    EXPECT_EQ(row[21] | row[22] | row[23], 0) << "fill bytes of row " << y;
  }

  std::vector<std::uint8_t> back(source.size(), 0xEE);
  ASSERT_EQ(QVIP_DIBTOPIXELS(image.get(), alpha.get(), back.data(), static_cast<intptr_t>(width * layout.bytes), layout.id), 1);
  EXPECT_EQ(back, source);
}

TEST_P(PixelsTest, PaddedAndUpwardStridesAndSpareBytesLeftAlone) {
  const Layout& layout = GetParam();
  MemoryBalance balance;
  const std::uint32_t width = 19, height = 4;
  const std::size_t row = width * layout.bytes, padded = row + 13;
  const auto tight = Buffer(layout, width, height, row);
  const auto spaced = Buffer(layout, width, height, padded);
  Block a(QVIP_DIBFROMPIXELS(tight.data(), width, height, static_cast<intptr_t>(row), layout.id, nullptr));
  Block b(QVIP_DIBFROMPIXELS(spaced.data(), width, height, static_cast<intptr_t>(padded), layout.id, nullptr));
  // The same picture with its rows running up in memory: start at the top row, the last.
  std::vector<std::uint8_t> upward(row * height);
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(&upward[(height - 1 - y) * row], &tight[y * row], row);
  Block c(QVIP_DIBFROMPIXELS(upward.data() + (height - 1) * row, width, height, -static_cast<intptr_t>(row), layout.id,
                             nullptr));
  ASSERT_TRUE(a && b && c);
  const std::size_t size = QVMM_SIZE(a.get());
  EXPECT_EQ(std::memcmp(a.get(), b.get(), size), 0);
  EXPECT_EQ(std::memcmp(a.get(), c.get(), size), 0);

  // Out again with padding: the spare bytes keep what they held.
  std::vector<std::uint8_t> out(padded * height, 0xEE);
  ASSERT_EQ(QVIP_DIBTOPIXELS(a.get(), nullptr, out.data(), static_cast<intptr_t>(padded), layout.id), 1);
  auto expected = spaced;
  if (layout.alpha >= 0)  // no alpha image: opaque
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) expected[y * padded + 4 * x + 3] = 255;
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PixelsTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

TEST(Pixels, GreyOutIsTheRoundedBt601Grey) {
  struct Case {
    std::uint8_t r, g, b, grey;
  };
  const Case cases[] = {{0, 0, 0, 0},     {255, 255, 255, 255}, {128, 128, 128, 128}, {255, 0, 0, 76},
                        {0, 255, 0, 150}, {0, 0, 255, 29},      {10, 200, 30, 124},   {1, 1, 0, 1}};
  for (const Case& c : cases) {
    const std::uint8_t rgb[3] = {c.r, c.g, c.b};
    Block image(QVIP_DIBFROMPIXELS(rgb, 1, 1, 3, QVIP_PIXELS_RGB, nullptr));
    std::uint8_t grey = 0xEE;
    ASSERT_EQ(QVIP_DIBTOPIXELS(image.get(), nullptr, &grey, 1, QVIP_PIXELS_GREY), 1);
    EXPECT_EQ(grey, c.grey) << int{c.r} << " " << int{c.g} << " " << int{c.b};
  }
}

TEST(Pixels, ATopDownDibIsReadTopRowFirst) {
  const std::uint8_t rgb[2][3] = {{1, 2, 3}, {4, 5, 6}};  // two rows of one pixel
  Block image(QVIP_DIBFROMPIXELS(rgb, 1, 2, 3, QVIP_PIXELS_RGB, nullptr));
  auto* bytes = static_cast<std::uint8_t*>(image.get());
  // Turn it into a top-down DIB of the same picture: rows swapped, height negated.
  std::uint8_t first[4];
  std::memcpy(first, bytes + 40, 4);
  std::memcpy(bytes + 40, bytes + 44, 4);
  std::memcpy(bytes + 44, first, 4);
  const std::int32_t negative = -2;
  std::memcpy(bytes + 8, &negative, 4);
  std::uint8_t out[2][3] = {};
  ASSERT_EQ(QVIP_DIBTOPIXELS(image.get(), nullptr, out, 3, QVIP_PIXELS_RGB), 1);
  EXPECT_EQ(std::memcmp(out, rgb, 6), 0);
}

TEST(Pixels, RefusedIntoADibAllocatesNothing) {
  const std::vector<std::uint8_t> pixels(64, 7);
  struct Case {
    const char* what;
    const void* pixels;
    std::int32_t width, height;
    intptr_t stride;
    std::uint16_t layout;
  };
  const Case cases[] = {
      {"null pixels", nullptr, 2, 2, 6, QVIP_PIXELS_RGB},
      {"width 0", pixels.data(), 0, 2, 6, QVIP_PIXELS_RGB},
      {"negative height", pixels.data(), 2, -2, 6, QVIP_PIXELS_RGB},
      {"layout 0", pixels.data(), 2, 2, 6, 0},
      {"layout 6", pixels.data(), 2, 2, 8, 6},
      {"stride below a row", pixels.data(), 2, 2, 5, QVIP_PIXELS_RGB},
      {"upward stride below a row", pixels.data() + 40, 2, 2, -7, QVIP_PIXELS_RGBA},
      // 40,000 x 40,000 x 3 bytes do not fit a 32-bit block.
      {"block beyond 32 bits", pixels.data(), 40000, 40000, 120000, QVIP_PIXELS_RGB},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    AllocationLog log;
    void* alpha = reinterpret_cast<void*>(1);
    EXPECT_EQ(QVIP_DIBFROMPIXELS(c.pixels, c.width, c.height, c.stride, c.layout, &alpha), nullptr) << c.what;
    EXPECT_EQ(alpha, nullptr) << c.what;
    EXPECT_TRUE(log.sizes().empty()) << c.what;
  }
  // A refused first or second block (the alpha image's) leaves no block behind.
  for (const int refuse : {0, 1}) {
    MemoryBalance balance;
    AllocationLog log(refuse);
    void* alpha = reinterpret_cast<void*>(1);
    EXPECT_EQ(QVIP_DIBFROMPIXELS(pixels.data(), 2, 2, 8, QVIP_PIXELS_RGBA, &alpha), nullptr) << refuse;
    EXPECT_EQ(alpha, nullptr);
    EXPECT_EQ(log.sizes().size(), static_cast<std::size_t>(refuse + 1));
  }
}

TEST(Pixels, RefusedOutOfADibWritesNothing) {
  const std::uint8_t rgb[4 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Block image(QVIP_DIBFROMPIXELS(rgb, 2, 2, 6, QVIP_PIXELS_RGB, nullptr));
  Block wide(QVIP_DIBFROMPIXELS(rgb, 4, 1, 12, QVIP_PIXELS_RGB, nullptr));
  std::vector<std::uint8_t> copy(QVMM_SIZE(image.get()));
  std::memcpy(copy.data(), image.get(), copy.size());
  auto with = [&](std::size_t at, std::uint32_t v) {
    std::memcpy(copy.data() + at, &v, 4);
    return copy.data();
  };
  struct Case {
    const char* what;
    std::function<std::int16_t(std::uint8_t*)> call;
  };
  const Case cases[] = {
      {"null image", [&](std::uint8_t* out) { return QVIP_DIBTOPIXELS(nullptr, nullptr, out, 6, QVIP_PIXELS_RGB); }},
      {"null pixels", [&](std::uint8_t*) { return QVIP_DIBTOPIXELS(image.get(), nullptr, nullptr, 6, QVIP_PIXELS_RGB); }},
      {"layout 9", [&](std::uint8_t* out) { return QVIP_DIBTOPIXELS(image.get(), nullptr, out, 6, 9); }},
      {"stride below a row", [&](std::uint8_t* out) { return QVIP_DIBTOPIXELS(image.get(), nullptr, out, 7, QVIP_PIXELS_RGBA); }},
      {"alpha of another size", [&](std::uint8_t* out) { return QVIP_DIBTOPIXELS(image.get(), wide.get(), out, 8, QVIP_PIXELS_RGBA); }},
      {"8-bit", [&](std::uint8_t* out) {
         std::memcpy(copy.data(), image.get(), copy.size());
         std::uint16_t bits = 8;
         std::memcpy(copy.data() + 14, &bits, 2);
         return QVIP_DIBTOPIXELS(copy.data(), nullptr, out, 6, QVIP_PIXELS_RGB);
       }},
      {"negative width", [&](std::uint8_t* out) {
         std::memcpy(copy.data(), image.get(), copy.size());
         return QVIP_DIBTOPIXELS(with(4, 0xFFFFFFFEu), nullptr, out, 6, QVIP_PIXELS_RGB);
       }},
      {"height 0", [&](std::uint8_t* out) {
         std::memcpy(copy.data(), image.get(), copy.size());
         return QVIP_DIBTOPIXELS(with(8, 0), nullptr, out, 6, QVIP_PIXELS_RGB);
       }},
  };
  for (const Case& c : cases) {
    MemoryBalance balance;
    AllocationLog log;
    std::vector<std::uint8_t> out(64, 0xEE);
    EXPECT_EQ(c.call(out.data()), 0) << c.what;
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0xEE)) << c.what;
    EXPECT_TRUE(log.sizes().empty()) << c.what;
  }
}

TEST(Pixels, TheBlockWorksWithEveryOperationAndIsReleasedByThem) {
  MemoryBalance balance;
  const std::uint8_t rgb[2 * 3 * 3] = {};
  void* image = QVIP_DIBFROMPIXELS(rgb, 3, 2, 9, QVIP_PIXELS_RGB, nullptr);
  ASSERT_EQ(QVIP_MAPINVERT(image, 0, 7), 1);
  void* turned = QVIP_ROTATE90(image, 0);  // releases `image`
  ASSERT_NE(turned, image);
  std::uint8_t out[3 * 2 * 3] = {};
  ASSERT_EQ(QVIP_DIBTOPIXELS(turned, nullptr, out, 6, QVIP_PIXELS_RGB), 1);
  for (const std::uint8_t v : out) EXPECT_EQ(v, 255);
  QVMM_FREE(turned);
}

}  // namespace
