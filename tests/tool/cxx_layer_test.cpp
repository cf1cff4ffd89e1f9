// The C++ layer: ownership of the image block, geometry adopting the new block,
// progress as a callable with its exceptions carried over the C call, errors.
#include <stdexcept>

#include "tool_support.h"

namespace {

struct BlockBalance {
  std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  std::uint32_t bytes = QVMM_GETALLOCATEDBYTES();
  void Expect() const {
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes);
  }
};

TEST(CxxImage, OwnsOneBlockAndReleasesItOnce) {
  BlockBalance balance;
  {
    qvimage::Image a = qvimage::Image::Create(5, 3);
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), balance.blocks + 1);
    EXPECT_EQ(QVMM_SIZE(a.get()), 40u + 16u * 3u);
    qvimage::Image b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from image is empty
    qvimage::Image c = b.Clone();
    c = std::move(b);  // releases the clone
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), balance.blocks + 1);
    void* raw = c.Release();
    EXPECT_FALSE(c);
    qvimage::Image d = qvimage::Image::Adopt(raw);
    EXPECT_EQ(d.width(), 5);
    EXPECT_EQ(d.rows(), 3u);
  }
  balance.Expect();
}

TEST(CxxImage, GeometryAdoptsTheNewBlock) {
  BlockBalance balance;
  {
    qvimage::Image img = qvimage::Image::Create(4, 4);
    const void* before = img.get();
    img.Resample(8, 2, qvimage::Interpolation::Nearest);
    EXPECT_NE(img.get(), before);
    EXPECT_EQ(img.width(), 8);
    EXPECT_EQ(img.rows(), 2u);
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), balance.blocks + 1);
    // A call that does not finish keeps the old block and says so.
    const void* kept = img.get();
    EXPECT_THROW(img.Resample(0, 5, qvimage::Interpolation::Nearest), qvimage::Error);
    EXPECT_EQ(img.get(), kept);
  }
  balance.Expect();
}

TEST(CxxImage, RefusedCallsThrowNamingTheOperation) {
  qvimage::Image img = qvimage::Image::Create(2, 2);
  try {
    img.Posterize(qvimage::Channels::RGB(), 1);
    FAIL() << "posterize with one level must be refused";
  } catch (const qvimage::Error& e) {
    EXPECT_EQ(e.operation(), "posterize");
  }
  EXPECT_THROW(img.Swap(qvimage::Channel::Red, qvimage::Channel::Luminance), qvimage::Error);
  qvimage::Image eight = qvimage::Image::Create(2, 2, 8, 256);
  EXPECT_THROW(eight.Invert(qvimage::Channels::RGB()), qvimage::Error);
  EXPECT_THROW(qvimage::Analyze(qvimage::Counts{}, 0, 256), qvimage::Error);
}

TEST(CxxChannels, MasksAreTheLibraryBits) {
  EXPECT_EQ((qvimage::Channel::Red | qvimage::Channel::Blue).mask(), 5);
  EXPECT_EQ(qvimage::Channels::RGB().mask(), 7);
  EXPECT_TRUE(qvimage::Channels(qvimage::Channel::Green).has(qvimage::Channel::Green));
  EXPECT_FALSE(qvimage::Channels::RGB().has(qvimage::Channel::Luminance));
  EXPECT_EQ(qvimage::Channels::FromMask(0x8003).mask(), 0x8003);
}

std::int16_t QVIP_API HostCallback(std::uint32_t, std::int32_t, std::int32_t) { return 1; }

TEST(CxxProgress, CallableSeesEveryRowAndThePreviousPairComesBack) {
  QVIP_SETSTATUSCALLBACK(&HostCallback, 42);
  qvimage::Image img = qvimage::Image::Create(3, 4);
  std::vector<std::pair<std::int32_t, std::int32_t>> reports;
  {
    qvimage::ScopedProgress progress(
        [&](std::int32_t row, std::int32_t rows) { reports.emplace_back(row, rows); });
    img.Invert(qvimage::Channels::RGB());
  }
  EXPECT_EQ(reports,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&proc, &user);
  EXPECT_EQ(proc, &HostCallback);
  EXPECT_EQ(user, 42u);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
}

TEST(CxxProgress, ExceptionIsRethrownAfterTheCallFinished) {
  qvimage::Image img = qvimage::Image::Create(2, 3);
  int calls = 0;
  qvimage::ScopedProgress progress([&](std::int32_t, std::int32_t) {
    ++calls;
    throw std::runtime_error("stop");
  });
  EXPECT_THROW(img.Invert(qvimage::Channels::RGB()), std::runtime_error);
  EXPECT_EQ(calls, 1) << "later reports of the same call are dropped";
  // The C call ran to its end: every pixel is inverted.
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(img.Row(r)[i], 255);
  // The next call starts clean.
  calls = 0;
  EXPECT_THROW(img.Invert(qvimage::Channel::Red), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(CxxProgress, GeometryKeepsTheNewBlockWhenTheCallableThrows) {
  BlockBalance balance;
  {
    qvimage::Image img = qvimage::Image::Create(4, 4);
    qvimage::ScopedProgress progress(
        [](std::int32_t, std::int32_t) { throw std::runtime_error("stop"); });
    const QVIP_RECT rect{0, 0, 1, 1};
    EXPECT_THROW(img.Crop(rect), std::runtime_error);
    EXPECT_EQ(img.width(), 2) << "the cropped block is adopted, the old one is not used";
  }
  balance.Expect();
}

}  // namespace
