// The reason of a refusal (QVIP_GETLASTREASON, QVIP_REASONTEXT): each argument test
// of each operation names its own, beside the operation's unchanged failure result;
// a finished call clears it; the reason is the calling thread's own, and a progress
// callback that calls the library leaves the outer call's reason alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvimage.h"
#include "qvmemory.h"
#include "support/test_dib.h"

namespace qvtest {
namespace {

struct ReasonCase {
  const char* name;
  DibShape shape;
  // Runs the call on the image and says whether its result is the failure result.
  std::function<bool(TestDib&)> refused;
  std::int16_t reason;
};

const DibShape k24{4, 3};
const DibShape kNegative{-4, 3};
const DibShape k8Bit{4, 3, 8};
const DibShape kTopDown{4, -3};

void* Null(TestDib&) { return nullptr; }

std::vector<ReasonCase> Cases() {
  static const std::int16_t kBox[4] = {1, 1, 1, 1};
  static const std::vector<std::int16_t> kHeavy(300, 32767);
  static std::uint32_t counts[256];
  static QVIP_HISTOGRAMSTATS stats;
  static const QVIP_RECT kOutside{2, 0, 4, 1};
  static const QVIP_RECT kInside{0, 0, 1, 1};
  auto same = [](TestDib& img, void* result) { return result == img.get(); };
  return {
      {"invert null", k24, [](TestDib& i) { return QVIP_MAPINVERT(Null(i), 0, 7) == 0; },
       QVIP_REASON_NO_IMAGE},
      {"invert negative width", kNegative,
       [](TestDib& i) { return QVIP_MAPINVERT(i.get(), 0, 7) == 0; }, QVIP_REASON_NEGATIVE_WIDTH},
      {"invert 8-bit", k8Bit, [](TestDib& i) { return QVIP_MAPINVERT(i.get(), 0, 7) == 0; },
       QVIP_REASON_NOT_24_BIT},
      {"posterize 1 level", k24, [](TestDib& i) { return QVIP_MAPPOSTERIZE(i.get(), 0, 7, 1) == 0; },
       QVIP_REASON_LEVELS},
      {"posterize 256 levels", k24,
       [](TestDib& i) { return QVIP_MAPPOSTERIZE(i.get(), 0, 7, 256) == 0; }, QVIP_REASON_LEVELS},
      {"threshold 8-bit", k8Bit,
       [](TestDib& i) { return QVIP_MAPTHRESHOLD(i.get(), 0, 8, 9) == 0; }, QVIP_REASON_NOT_24_BIT},
      {"swap luminance", k24, [](TestDib& i) { return QVIP_MAPSWAP(i.get(), 0, 1, 8) == 0; },
       QVIP_REASON_SWAP_CHANNEL},
      {"desaturate negative width", kNegative,
       [](TestDib& i) { return QVIP_DESATURATE(i.get(), 0) == 0; }, QVIP_REASON_NEGATIVE_WIDTH},
      {"histogram no table", k24,
       [](TestDib& i) { return QVIP_HISTOGRAM(i.get(), 1, nullptr) == 0; },
       QVIP_REASON_NULL_ARGUMENT},
      {"histogram type 3", k24, [](TestDib& i) { return QVIP_HISTOGRAM(i.get(), 3, counts) == 0; },
       QVIP_REASON_HISTOGRAM_TYPE},
      {"analyze 0..256", k24,
       [](TestDib&) { return QVIP_HISTOGRAMANALYZE(counts, 0, 256, &stats) == 0; },
       QVIP_REASON_RANGE},
      {"analyze no record", k24,
       [](TestDib&) { return QVIP_HISTOGRAMANALYZE(counts, 0, 255, nullptr) == 0; },
       QVIP_REASON_NULL_ARGUMENT},
      {"auto levels 8-bit", k8Bit, [](TestDib& i) { return QVIP_AUTOLEVELS(i.get()) == -1; },
       QVIP_REASON_NOT_24_BIT},
      {"gamma NaN", k24, [](TestDib& i) { return QVIP_GAMMACORRECT(i.get(), std::nan("")) == -1; },
       QVIP_REASON_GAMMA},
      {"gamma null", k24, [](TestDib& i) { return QVIP_GAMMACORRECT(Null(i), 120) == -1; },
       QVIP_REASON_NO_IMAGE},
      {"resample null", k24, [](TestDib& i) { return QVIP_RESAMPLE(Null(i), 2, 2, 0) == nullptr; },
       QVIP_REASON_NO_IMAGE},
      {"resample 0 wide", k24, [=](TestDib& i) { return same(i, QVIP_RESAMPLE(i.get(), 0, 2, 0)); },
       QVIP_REASON_SIZE},
      {"resample top-down", kTopDown,
       [=](TestDib& i) { return same(i, QVIP_RESAMPLE(i.get(), 2, 2, 0)); }, QVIP_REASON_NO_ROWS},
      {"resample 8-bit", k8Bit, [=](TestDib& i) { return same(i, QVIP_RESAMPLE(i.get(), 2, 2, 0)); },
       QVIP_REASON_NOT_24_BIT},
      {"crop no rectangle", k24, [=](TestDib& i) { return same(i, QVIP_CROP(i.get(), nullptr)); },
       QVIP_REASON_NULL_ARGUMENT},
      {"crop outside", k24, [=](TestDib& i) { return same(i, QVIP_CROP(i.get(), &kOutside)); },
       QVIP_REASON_RECTANGLE},
      {"crop 4-bit", {4, 3, 4}, [=](TestDib& i) { return same(i, QVIP_CROP(i.get(), &kInside)); },
       QVIP_REASON_CROP_DEPTH},
      {"rotate 16-bit", {4, 3, 16}, [=](TestDib& i) { return same(i, QVIP_ROTATE90(i.get(), 0)); },
       QVIP_REASON_ROTATE_DEPTH},
      {"rotate top-down", kTopDown, [=](TestDib& i) { return same(i, QVIP_ROTATE90(i.get(), 0)); },
       QVIP_REASON_NO_ROWS},
      {"rotate negative width", kNegative,
       [=](TestDib& i) { return same(i, QVIP_ROTATE90(i.get(), 0)); }, QVIP_REASON_NEGATIVE_WIDTH},
      {"convolution divisor 0", k24,
       [](TestDib& i) {
         return QVIP_FILTERCONVOLUTION(i.get(), 0, 7, kBox, 2, 2, 0, 0, 0, 0, 0) == 0;
       },
       QVIP_REASON_DIVISOR},
      {"convolution 0 wide", k24,
       [](TestDib& i) {
         return QVIP_FILTERCONVOLUTION(i.get(), 0, 7, kBox, 0, 2, 4, 0, 0, 0, 0) == 0;
       },
       QVIP_REASON_KERNEL_SIZE},
      {"convolution heavy", k24,
       [](TestDib& i) {
         return QVIP_FILTERCONVOLUTION(i.get(), 0, 7, kHeavy.data(), 300, 1, 1, 0, 0, 0, 0) == 0;
       },
       QVIP_REASON_WEIGHTS},
      {"blur 8-bit", k8Bit, [](TestDib& i) { return QVIP_FILTERBLUR(i.get(), 0, 7, 0) == 0; },
       QVIP_REASON_NOT_24_BIT},
      {"despeckle negative width", kNegative,
       [](TestDib& i) { return QVIP_FILTERDESPECKLE(i.get(), 0, 7, 10) == 0; },
       QVIP_REASON_NEGATIVE_WIDTH},
  };
}

// Each refusal gives the described result and its own reason, and the call after it
// (one that finishes) clears the reason.
TEST(RefusalReason, EachArgumentTestNamesItsReason) {
  for (const ReasonCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    MemoryBalance balance;
    TestDib img(c.shape);
    EXPECT_TRUE(c.refused(img));
    EXPECT_EQ(QVIP_GETLASTREASON(), c.reason) << QVIP_REASONTEXT(QVIP_GETLASTREASON());
    TestDib good(k24);
    EXPECT_EQ(QVIP_MAPINVERT(good.get(), 0, 7), 1);
    EXPECT_EQ(QVIP_GETLASTREASON(), QVIP_REASON_NONE);
  }
}

std::int32_t QVMM_API RefuseEveryBlock(std::uint16_t, std::uint32_t, void*) { return 0; }

TEST(RefusalReason, ARefusedBlockIsMemory) {
  const std::vector<std::pair<const char*, std::function<bool(TestDib&)>>> calls = {
      {"blur", [](TestDib& i) { return QVIP_FILTERBLUR(i.get(), 0, 7, 0) == 0; }},
      {"sharpen", [](TestDib& i) { return QVIP_FILTERSHARPEN(i.get(), 0, 7, 1) == 0; }},
      // Despeckle's result is 0 whether or not it ran: only the reason tells.
      {"despeckle", [](TestDib& i) { return QVIP_FILTERDESPECKLE(i.get(), 0, 7, 10) == 0; }},
      {"resample", [](TestDib& i) { return QVIP_RESAMPLE(i.get(), 8, 8, 1) == i.get(); }},
      {"rotate", [](TestDib& i) { return QVIP_ROTATE90(i.get(), 0) == i.get(); }},
  };
  for (const auto& [name, refused] : calls) {
    SCOPED_TRACE(name);
    MemoryBalance balance;
    TestDib img(k24);
    QVMM_SETALLOCHOOK(RefuseEveryBlock, nullptr);
    EXPECT_TRUE(refused(img));
    QVMM_SETALLOCHOOK(nullptr, nullptr);
    EXPECT_EQ(QVIP_GETLASTREASON(), QVIP_REASON_MEMORY);
  }
  // With memory, despeckle runs and the reason says so.
  TestDib img(k24);
  EXPECT_EQ(QVIP_FILTERDESPECKLE(img.get(), 0, 7, 10), 0);
  EXPECT_EQ(QVIP_GETLASTREASON(), QVIP_REASON_NONE);
}

TEST(RefusalReason, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (std::int16_t code = QVIP_REASON_NONE; code <= QVIP_REASON_INTERNAL; ++code) {
    const std::string text = QVIP_REASONTEXT(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
  }
  for (const std::int16_t code : {std::int16_t{-1}, std::int16_t{QVIP_REASON_INTERNAL + 1},
                                  std::int16_t{32767}}) {
    EXPECT_STREQ(QVIP_REASONTEXT(code), "unknown reason");
  }
}

// Each thread has its own reason.
TEST(RefusalReason, EachThreadKeepsItsOwn) {
  TestDib img(k8Bit);
  EXPECT_EQ(QVIP_MAPINVERT(img.get(), 0, 7), 0);
  std::int16_t other = -1;
  std::thread([&] {
    other = QVIP_GETLASTREASON();
    QVIP_MAPSWAP(nullptr, 0, 1, 2);
  }).join();
  EXPECT_EQ(other, QVIP_REASON_NONE);
  EXPECT_EQ(QVIP_GETLASTREASON(), QVIP_REASON_NOT_24_BIT);
}

// A callback that makes a refused call of its own sees that call's reason; the call
// it reports for still ends with none.
std::vector<std::int16_t> g_innerReasons;
std::int16_t QVIP_API RefusedInnerCall(std::uint32_t, std::int32_t, std::int32_t) {
  QVIP_MAPINVERT(nullptr, 0, 7);
  g_innerReasons.push_back(QVIP_GETLASTREASON());
  return 1;
}

TEST(RefusalReason, ACallbacksOwnCallLeavesTheOuterReasonAlone) {
  g_innerReasons.clear();
  TestDib img(k24);
  QVIP_SETSTATUSCALLBACK(RefusedInnerCall, 0);
  EXPECT_EQ(QVIP_MAPINVERT(img.get(), 0, 7), 1);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  EXPECT_EQ(QVIP_GETLASTREASON(), QVIP_REASON_NONE);
  EXPECT_EQ(g_innerReasons, std::vector<std::int16_t>(3, QVIP_REASON_NO_IMAGE));
}

}  // namespace
}  // namespace qvtest
