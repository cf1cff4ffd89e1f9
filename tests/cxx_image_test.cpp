// The C++ layer (qvimage.hpp) where a host can go wrong: empty images, the reason a
// refused call gives, despeckle's refusals, and progress scopes on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include "qvimage.hpp"
#include "support/test_dib.h"

namespace qvtest {
namespace {

using qvimage::Channel;
using qvimage::Channels;
using qvimage::Image;

TEST(CxxEmptyImage, ClonesToAnEmptyImageAndReadsAsAZeroHeader) {
  MemoryBalance balance;
  const Image empty;
  const Image copy = empty.Clone();
  EXPECT_FALSE(copy);
  for (const Image* img : {&empty, &copy}) {
    EXPECT_EQ(img->headerSize(), 0u);
    EXPECT_EQ(img->width(), 0);
    EXPECT_EQ(img->height(), 0);
    EXPECT_EQ(img->bitCount(), 0u);
    EXPECT_EQ(img->stride(), 0u);
    EXPECT_EQ(img->rows(), 0u);
    EXPECT_THROW(img->Row(0), qvimage::Error);
    EXPECT_THROW(img->Colour(0), qvimage::Error);
  }
}

TEST(CxxEmptyImage, CloneOfAnImageCopiesTheWholeBlock) {
  MemoryBalance balance;
  Image img = Image::Create(3, 2);
  img.Row(1)[2] = 77;
  const Image copy = img.Clone();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), img.get());
  EXPECT_EQ(QVMM_SIZE(copy.get()), QVMM_SIZE(img.get()));
  EXPECT_EQ(copy.Row(1)[2], 77);
}

// An image whose width field is set negative after it was made.
Image NegativeWidth() {
  Image img = Image::Create(4, 4);
  const std::int32_t w = -4;
  std::memcpy(static_cast<std::uint8_t*>(img.get()) + 4, &w, 4);
  return img;
}

struct RefusalCase {
  const char* name;
  std::function<Image()> make;
  std::function<void(Image&)> call;
  const char* reason;  // part of the message
};

TEST(CxxRefusal, MessageNamesTheReason) {
  const std::int16_t blurKernel[4] = {1, 1, 1, 1};
  // 300 × 32767 × 255 passes 2^31 − 1.
  const std::vector<std::int16_t> heavyKernel(300, std::numeric_limits<std::int16_t>::max());
  const auto image = [] { return Image::Create(4, 4); };
  const RefusalCase cases[] = {
      {"empty invert", [] { return Image(); }, [](Image& i) { i.Invert(Channels::RGB()); },
       "empty image"},
      {"empty resize", [] { return Image(); },
       [](Image& i) { i.Resample(2, 2, qvimage::Interpolation::Nearest); }, "empty image"},
      {"negative width", NegativeWidth, [](Image& i) { i.Desaturate(); }, "negative width"},
      {"negative width crop", NegativeWidth,
       [](Image& i) {
         i.Crop({0, 0, 1, 1});
       },
       "negative width"},
      {"8-bit invert", [] { return Image::Create(4, 4, 8, 256); },
       [](Image& i) { i.Invert(Channels::RGB()); }, "needs a 24-bit image (this image has 8 bits per pixel)"},
      {"8-bit gamma", [] { return Image::Create(4, 4, 8, 256); }, [](Image& i) { i.Gamma(120); },
       "needs a 24-bit image"},
      {"gamma NaN", image, [](Image& i) { i.Gamma(std::nan("")); }, "not a number"},
      {"posterize 1", image, [](Image& i) { i.Posterize(Channels::RGB(), 1); }, "levels"},
      {"swap luminance", image, [](Image& i) { i.Swap(Channel::Red, Channel::Luminance); },
       "red, green or blue"},
      {"resize 0", image, [](Image& i) { i.Resample(0, 3, qvimage::Interpolation::Nearest); },
       "at least 1x1"},
      {"crop outside", image,
       [](Image& i) {
         i.Crop({2, 0, 4, 1});
       },
       "not inside"},
      {"crop 4-bit", [] { return Image::Create(4, 4, 4, 16); },
       [](Image& i) {
         i.Crop({0, 0, 1, 1});
       },
       "8, 16, 24 or 32"},
      {"rotate 16-bit", [] { return Image::Create(4, 4, 16); }, [](Image& i) { i.Rotate90(); },
       "8, 24 or 32"},
      {"divisor 0", image,
       [&](Image& i) { i.Convolve(Channels::RGB(), blurKernel, 2, 2, 0, 0, 0); }, "divisor is 0"},
      {"heavy kernel", image,
       [&](Image& i) { i.Convolve(Channels::RGB(), heavyKernel, 300, 1, 1, 0, 0); },
       "absolute sum"},
  };
  for (const RefusalCase& c : cases) {
    MemoryBalance balance;
    Image img = c.make();
    try {
      c.call(img);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const qvimage::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

std::int32_t QVMM_API RefuseEveryBlock(std::uint16_t, std::uint32_t, void*) { return 0; }

// Refuses every allocation while it lives.
struct NoMemory {
  NoMemory() { QVMM_SETALLOCHOOK(RefuseEveryBlock, nullptr); }
  ~NoMemory() { QVMM_SETALLOCHOOK(nullptr, nullptr); }
};

TEST(CxxRefusal, RefusedMemoryIsReportedAsSuch) {
  const std::vector<std::pair<const char*, std::function<void(Image&)>>> calls = {
      {"blur", [](Image& i) { i.Blur(Channels::RGB()); }},
      {"sharpen", [](Image& i) { i.Sharpen(Channels::RGB(), qvimage::SharpenStrength::Strong); }},
      {"despeckle", [](Image& i) { i.Despeckle(Channels::RGB(), 10); }},
      {"resize", [](Image& i) { i.Resample(8, 8, qvimage::Interpolation::Bilinear); }},
      {"crop",
       [](Image& i) {
         i.Crop({0, 0, 1, 1});
       }},
      {"rotate", [](Image& i) { i.Rotate90(); }},
  };
  for (const auto& [name, call] : calls) {
    MemoryBalance balance;
    Image img = Image::Create(4, 3);
    const void* block = img.get();
    NoMemory refuse;
    try {
      call(img);
      ADD_FAILURE() << name << ": reported success";
    } catch (const qvimage::Error& e) {
      EXPECT_EQ(e.operation(), name);
      EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(img.get(), block) << name;
  }
}

TEST(CxxDespeckle, RunsWhenItCanAndKeepsTheCallerSeeingItsReports) {
  MemoryBalance balance;
  std::vector<std::pair<std::int32_t, std::int32_t>> seen;
  qvimage::ScopedProgress progress(
      [&](std::int32_t r, std::int32_t n) { seen.emplace_back(r, n); });
  Image img = Image::Create(5, 4);
  img.Row(2)[3] = 255;  // an isolated speck
  EXPECT_NO_THROW(img.Despeckle(Channels::RGB(), 10));
  EXPECT_EQ(img.Row(2)[3], 0);
  EXPECT_EQ(seen, RowRun(4));
  // No rows: nothing to do, which is not a failure.
  Image topDown = Image::Create(5, 0);
  EXPECT_NO_THROW(topDown.Despeckle(Channels::RGB(), 10));
}

std::atomic<int> g_hostReports{0};
std::int16_t QVIP_API CountingHost(std::uint32_t, std::int32_t, std::int32_t) {
  g_hostReports.fetch_add(1);
  return 1;
}

TEST(CxxProgress, EachThreadsScopeReceivesOnlyItsOwnReports) {
  QVIP_SETSTATUSCALLBACK(&CountingHost, 9);
  g_hostReports = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      // Each thread's images have a height of their own, so a report that went to
      // the wrong scope shows in the row count.
      const std::int32_t height = 2 + t;
      qvimage::ScopedProgress progress([&, t](std::int32_t r, std::int32_t n) {
        seen[static_cast<std::size_t>(t)].emplace_back(r, n);
      });
      Image img = Image::Create(3, height);
      for (int i = 0; i < kRounds; ++i) img.Invert(Channels::RGB());
    });
  }
  // A thread without a scope: its reports go to the host's own callback.
  threads.emplace_back([] {
    Image img = Image::Create(3, 7);
    for (int i = 0; i < kRounds; ++i) img.Invert(Channels::RGB());
  });
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::pair<std::int32_t, std::int32_t>> expected;
    for (int i = 0; i < kRounds; ++i)
      for (const auto& report : RowRun(2 + t)) expected.push_back(report);
    EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected) << "thread " << t;
  }
  EXPECT_EQ(g_hostReports.load(), 7 * kRounds);
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&proc, &user);
  EXPECT_EQ(proc, &CountingHost) << "the host's pair is back once every scope has ended";
  EXPECT_EQ(user, 9u);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
}

TEST(CxxProgress, APairInstalledDuringAScopeStaysAfterIt) {
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  {
    qvimage::ScopedProgress progress([](std::int32_t, std::int32_t) {});
    QVIP_SETSTATUSCALLBACK(&CountingHost, 5);
  }
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  QVIP_GETSTATUSCALLBACK(&proc, &user);
  EXPECT_EQ(proc, &CountingHost);
  EXPECT_EQ(user, 5u);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
}

TEST(CxxProgress, InnerScopeTakesOverAndOuterResumes) {
  std::vector<int> who;
  qvimage::ScopedProgress outer([&](std::int32_t, std::int32_t) { who.push_back(1); });
  Image img = Image::Create(2, 2);
  {
    qvimage::ScopedProgress inner([&](std::int32_t, std::int32_t) { who.push_back(2); });
    img.Invert(Channels::RGB());
  }
  img.Invert(Channels::RGB());
  EXPECT_EQ(who, (std::vector<int>{2, 2, 1, 1}));
}

// Threads that use the layer (a scope, calls, a callable that throws) and end, round
// after round, while blocks of changing sizes stay allocated between rounds: a
// thread-local with a destructor that wrote into freed storage at thread exit (as
// with some toolchains' emulated TLS) changes those blocks or the heap's own records.
// Checked after each round: the blocks' bytes, and the heap itself on Windows
// (_heapchk); elsewhere the address sanitizer of the sanitize build watches.
TEST(CxxThreads, ThreadsThatUseTheLayerAndEndLeaveTheHeapWhole) {
  struct Kept {
    std::size_t seed;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Kept> kept;
  auto pattern = [](std::size_t seed, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31u + i * 7u);
    return bytes;
  };
  for (int round = 0; round < 60; ++round) {
    const int threads = 1 + round % 6;
    std::vector<std::thread> pool;
    std::atomic<int> thrown{0};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&thrown, t] {
        qvimage::ScopedProgress progress([t](std::int32_t r, std::int32_t) {
          if (t % 2 == 1 && r == 1) throw std::runtime_error("row 1");
        });
        Image img = Image::Create(8 + t, 5);
        for (const auto& call : {std::function<void()>([&] { img.Invert(Channels::RGB()); }),
                                 std::function<void()>([&] { img.Blur(Channels::RGB()); })}) {
          try {
            call();
          } catch (const std::runtime_error&) {
            thrown.fetch_add(1);
          }
        }
      });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(thrown.load(), 2 * (threads / 2));
    // Blocks of sizes that change round by round stay between rounds.
    const auto seed = static_cast<std::size_t>(round);
    kept.push_back({seed, pattern(seed, 16 + (seed * 97) % 700)});
    if (kept.size() > 12) kept.erase(kept.begin());
    for (const Kept& k : kept) {
      ASSERT_EQ(k.bytes, pattern(k.seed, k.bytes.size())) << "round " << round;
    }
#if defined(_WIN32)
    ASSERT_EQ(_heapchk(), _HEAPOK) << "round " << round;
#endif
  }
}

}  // namespace
}  // namespace qvtest
