// Every operation of the library, called through its C interface, timed beside two
// baselines on the same pixels: memcpy of the image's pixel bytes (what the memory
// system allows) and the nearest OpenCV function on one thread (what a user would
// otherwise pick). The sides run in the same process, alternating repetition by
// repetition, and each time is the median of its repetitions.
//
//   side_by_side [--sizes WxH,...] [--filter WORD,...] [--budget SECONDS] [--markdown FILE]
//                [--threads | --scaling N,...] [--random-only]
//
// Prints one table (size, operation, milliseconds, the ratios) as the rows are
// measured; --markdown also writes it as a Markdown table. --threads adds two more
// sides to every row: the library on one thread per core and OpenCV on its default
// threads. --scaling times the library alone at each of the given thread counts and
// prints one line per count, with the speed-up over one thread.
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvimage.h"
#include "qvmemory.h"

namespace {

constexpr std::uint16_t kBlockFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;
constexpr std::uint32_t kHeaderBytes = 40;
constexpr std::uint16_t kAllChannels = QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE;

// Keeps the compiler from dropping or moving a store whose result nobody reads.
inline void Clobber(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string Label() const { return std::to_string(width) + "x" + std::to_string(height); }
};

std::uint32_t Stride(std::int64_t width) { return static_cast<std::uint32_t>((width * 24 + 31) / 32 * 4); }

// The two pictures every size is timed on: random bytes, where no two neighbours
// agree, and a scanned page (near-white paper with a little grain, 2 % of the pixels
// dark ink in short strokes), where most neighbours are nearly or exactly equal.
enum class Picture { kRandom, kPage };

void PaintPage(std::uint8_t* pixels, std::uint32_t stride, Size size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::int32_t y = 0; y < size.height; ++y) {
    std::uint8_t* row = pixels + std::size_t{stride} * static_cast<std::uint32_t>(y);
    std::int32_t ink = 0;  // pixels left in the current stroke
    for (std::int32_t x = 0; x < size.width; ++x) {
      const std::uint64_t r = random();
      // A stroke of 1 to 8 pixels starts at 1 pixel in 225: 2 % ink on average.
      if (ink == 0 && r % 225 == 0) ink = 1 + static_cast<std::int32_t>((r >> 8) % 8);
      const int base = ink > 0 ? 40 : 244;
      const int grain = static_cast<int>((r >> 16) % 5) - 2;
      for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<std::uint8_t>(base + grain + (c == 2 ? 1 : 0));
      if (ink > 0) --ink;
    }
  }
}

// One size's images: the untouched sources (QVMEMORY blocks, 24-bit bottom-up packed
// DIBs: one of random bytes, fill bytes included, and one of the page) and the
// working copies each side restores before it is timed. Use() picks the picture.
class Workspace {
 public:
  explicit Workspace(Size size)
      : size_(size), stride_(Stride(size.width)), blockBytes_(kHeaderBytes + stride_ * Rows()) {
    pristine_ = NewBlock();
    std::uint8_t* header = pristine_;
    const std::uint32_t biSize = kHeaderBytes, sizeImage = stride_ * Rows();
    const std::uint16_t planes = 1, bits = 24;
    std::memcpy(header + 0, &biSize, 4);
    std::memcpy(header + 4, &size.width, 4);
    std::memcpy(header + 8, &size.height, 4);
    std::memcpy(header + 12, &planes, 2);
    std::memcpy(header + 14, &bits, 2);
    std::memcpy(header + 20, &sizeImage, 4);
    std::mt19937_64 random(20240521u + static_cast<std::uint64_t>(size.width) * 7919u + Rows());
    std::uint8_t* pixels = pristine_ + kHeaderBytes;
    for (std::uint32_t i = 0; i < PixelBytes(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(pixels + i, &word, std::min<std::uint32_t>(8, PixelBytes() - i));
    }
    work_ = NewBlock();
    copyTarget_.assign(PixelBytes(), 0);
    randomCv_ = cv::Mat(size.height, size.width, CV_8UC3, pixels, stride_).clone();
    randomPristine_ = pristine_;
    pagePristine_ = NewBlock();
    std::memcpy(pagePristine_, pristine_, kHeaderBytes);
    PaintPage(pagePristine_ + kHeaderBytes, stride_, size, 77u + Rows());
    pageCv_ = cv::Mat(size.height, size.width, CV_8UC3, pagePristine_ + kHeaderBytes, stride_).clone();
    Use(Picture::kRandom);
  }
  ~Workspace() {
    QVMM_FREE(randomPristine_);
    QVMM_FREE(pagePristine_);
    QVMM_FREE(work_);
  }

  void Use(Picture picture) {
    const bool page = picture == Picture::kPage;
    pristine_ = page ? pagePristine_ : randomPristine_;
    cvPristine_ = page ? pageCv_ : randomCv_;
    cvSource_ = cvPristine_.clone();
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  Size size() const { return size_; }
  std::uint32_t Rows() const { return static_cast<std::uint32_t>(size_.height); }
  std::uint32_t PixelBytes() const { return stride_ * Rows(); }

  // The in-place working image, restored to the source bytes.
  void* RestoredWork() {
    std::memcpy(work_, pristine_, blockBytes_);
    return work_;
  }
  // A new block holding the source, for an operation that releases its argument.
  void* FreshBlock() {
    std::uint8_t* block = NewBlock();
    std::memcpy(block, pristine_, blockBytes_);
    return block;
  }
  const std::uint8_t* WorkPixels() const { return work_ + kHeaderBytes; }
  std::uint8_t* CopyTarget() { return copyTarget_.data(); }

  const cv::Mat& RestoredCvSource() {
    cvPristine_.copyTo(cvSource_);
    return cvSource_;
  }

 private:
  std::uint8_t* NewBlock() const {
    auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, blockBytes_));
    if (block == nullptr) throw std::runtime_error("QVMM_ALLOCFLAGS refused " + std::to_string(blockBytes_) + " bytes");
    return block;
  }

  Size size_;
  std::uint32_t stride_;
  std::uint32_t blockBytes_;
  std::uint8_t* pristine_ = nullptr;
  std::uint8_t* randomPristine_ = nullptr;
  std::uint8_t* pagePristine_ = nullptr;
  std::uint8_t* work_ = nullptr;
  std::vector<std::uint8_t> copyTarget_;
  cv::Mat randomCv_;
  cv::Mat pageCv_;
  cv::Mat cvPristine_;
  cv::Mat cvSource_;
};

// What one operation does on each side. Exactly one of inPlace and geometry is set.
struct Operation {
  std::string name;
  std::string opencvName;
  // An in-place call on the image; false when the library refused it.
  std::function<bool(void* image)> inPlace;
  // A call that returns a new block (releasing its argument), or its argument when
  // it did not finish.
  std::function<void*(void* image, Size size)> geometry;
  // The bytes memcpy copies: the image's pixel bytes unless an operation says less.
  std::function<std::uint32_t(const Workspace&)> copyBytes;
  // The OpenCV counterpart, from the source to a destination it keeps.
  std::function<void(const cv::Mat& source, cv::Mat& destination)> opencv;
  // Also timed on the scanned page, where its time depends on the pixels.
  bool onPage = false;
};

// One contender of a row. `prepare` runs before and `finish` after each timed `run`;
// neither is timed. A further column is one more side in Sides() and one more entry
// in Columns().
//
// Each side is used as its callers use it. The library works in place, or makes a
// new block from QVMEMORY and releases its argument, as its interface requires, so
// that cost is in its time. memcpy and OpenCV write into a destination kept from
// one run to the next (the first, untimed run allocates it).
struct Side {
  std::function<void()> prepare;
  std::function<void()> run;
  std::function<void()> finish;
};

// The sides of the default table, then the two that --threads adds.
enum SideIndex : std::size_t { kLibrary, kMemcpy, kOpenCv, kLibraryAllCores, kOpenCvDefault };

// The thread settings outside the timed runs: both libraries on one thread. A side
// that uses more threads sets them in its prepare and puts these back in its finish.
struct Threads {
  int opencvDefault = 1;  // OpenCV's own thread count before the suite changed it
  unsigned cores = 1;     // what the library's "one per core" (0) resolves to
};

// What passes from one step of a side to the next within a repetition.
struct RunState {
  void* image = nullptr;
  void* result = nullptr;
  bool ok = false;
  const cv::Mat* source = nullptr;
  cv::Mat destination;
};

// The library's side; it stops the suite when a call is refused or does not finish,
// since its time would then mean nothing.
Side LibrarySide(const Operation& op, Workspace& ws, RunState& st) {
  if (op.inPlace) {
    return Side{[&] { st.image = ws.RestoredWork(); }, [&] { st.ok = op.inPlace(st.image); },
                [&] {
                  if (!st.ok) throw std::runtime_error(op.name + ": the library refused the call");
                }};
  }
  return Side{[&] { st.image = ws.FreshBlock(); }, [&] { st.result = op.geometry(st.image, ws.size()); },
              [&] {
                const bool done = st.result != nullptr && st.result != st.image;
                QVMM_FREE(done ? st.result : st.image);
                if (!done) throw std::runtime_error(op.name + ": the library did not finish the call");
              }};
}

Side OpenCvSide(const Operation& op, Workspace& ws, RunState& st) {
  return Side{[&] { st.source = &ws.RestoredCvSource(); }, [&] { op.opencv(*st.source, st.destination); }, [] {}};
}

// The library's side with `count` threads (0: one per core) while it runs.
Side LibraryOnThreads(const Operation& op, Workspace& ws, RunState& st, std::int16_t count) {
  Side side = LibrarySide(op, ws, st);
  return Side{[prepare = side.prepare, count] {
                QVIP_SETTHREADS(count);
                prepare();
              },
              side.run,
              [finish = side.finish] {
                QVIP_SETTHREADS(1);
                finish();
              }};
}

// The sides of one row: the default three, and with `withThreads` the library on
// every core and OpenCV on its default threads.
std::vector<Side> Sides(const Operation& op, Workspace& ws, RunState& st, bool withThreads, const Threads& threads) {
  std::vector<Side> sides;
  sides.push_back(LibrarySide(op, ws, st));

  const std::uint32_t bytes = op.copyBytes ? op.copyBytes(ws) : ws.PixelBytes();
  sides.push_back(Side{[&] { ws.RestoredWork(); },
                       [&ws, bytes] {
                         std::memcpy(ws.CopyTarget(), ws.WorkPixels(), bytes);
                         Clobber(ws.CopyTarget());
                       },
                       [] {}});
  sides.push_back(OpenCvSide(op, ws, st));
  if (!withThreads) return sides;

  sides.push_back(LibraryOnThreads(op, ws, st, 0));
  Side opencv = OpenCvSide(op, ws, st);
  sides.push_back(Side{[prepare = opencv.prepare, count = threads.opencvDefault] {
                         cv::setNumThreads(count);
                         prepare();
                       },
                       opencv.run,
                       [] { cv::setNumThreads(1); }});
  return sides;
}

// ---------------------------------------------------------------------------
// The operations and their counterparts.

// A 256-entry table as a 1 × 256 Mat, the form cv::LUT takes.
cv::Mat LutMat(const std::array<std::uint8_t, 256>& table) {
  cv::Mat lut(1, 256, CV_8U);
  std::memcpy(lut.data, table.data(), table.size());
  return lut;
}

std::array<std::uint8_t, 256> PosterizeTable(int levels) {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int band = 0;
    for (int m = 1; m < levels; ++m) band += (255 * m / levels < v) ? 1 : 0;
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(255 * band / (levels - 1));
  }
  return table;
}

std::array<std::uint8_t, 256> GammaTable(double gamma) {
  std::array<std::uint8_t, 256> table{};
  const double exponent = 1.0 / (gamma * 0.01);
  for (int v = 0; v < 256; ++v) {
    const double out = std::pow(v / 255.0, exponent) * 255.0;
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::min(out, 255.0));
  }
  return table;
}

// A levels stretch from a histogram: the darkest 0.5 % to 0, the brightest 1 % to 255.
std::array<std::uint8_t, 256> LevelsTable(const cv::Mat& hist, double pixels) {
  double sum = 0;
  int black = 0;
  while (black < 255 && sum + hist.at<float>(black) < pixels * 0.005) sum += hist.at<float>(black++);
  sum = 0;
  int white = 255;
  while (white > black + 1 && sum + hist.at<float>(white) < pixels * 0.01) sum += hist.at<float>(white--);
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const double t = std::clamp((v - black) * 255.0 / (white - black), 0.0, 255.0);
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(t);
  }
  return table;
}

void HistogramOfChannel(const cv::Mat& source, int channel, cv::Mat& hist) {
  const int channels[] = {channel};
  const int bins[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  cv::calcHist(&source, 1, channels, cv::Mat(), hist, 1, bins, ranges);
}

// A kernel of integer weights over a divisor, as filter2D takes it.
cv::Mat Kernel(int size, const std::vector<float>& weights, float divisor) {
  cv::Mat kernel(size, size, CV_32F);
  for (int i = 0; i < size * size; ++i) kernel.at<float>(i) = weights[static_cast<std::size_t>(i)] / divisor;
  return kernel;
}

const std::vector<std::int16_t> kGauss3{1, 2, 1, 2, 4, 2, 1, 2, 1};
const std::vector<std::int16_t> kGauss5{1, 4,  6,  4,  1,  4, 16, 24, 16, 4, 6, 24, 36,
                                        24, 6, 4, 16, 24, 16, 4, 1,  4,  6, 4, 1};
std::vector<float> AsFloats(const std::vector<std::int16_t>& w) { return {w.begin(), w.end()}; }

// The interior rectangle crop cuts: an eighth of each side off each edge.
QVIP_RECT CropRect(Size s) {
  return QVIP_RECT{static_cast<std::int16_t>(s.width / 8), static_cast<std::int16_t>(s.height / 8),
                   static_cast<std::int16_t>(s.width - s.width / 8 - 1),
                   static_cast<std::int16_t>(s.height - s.height / 8 - 1)};
}

std::vector<Operation> Operations() {
  using cv::Mat;
  std::vector<Operation> ops;
  auto map = [&ops](std::string name, std::string cvName, std::function<bool(void*)> lib,
                    std::function<void(const Mat&, Mat&)> cvOp) {
    ops.push_back(Operation{std::move(name), std::move(cvName), std::move(lib), nullptr, nullptr, std::move(cvOp)});
  };
  auto geometry = [&ops](std::string name, std::string cvName, std::function<void*(void*, Size)> lib,
                         std::function<void(const Mat&, Mat&)> cvOp,
                         std::function<std::uint32_t(const Workspace&)> bytes = nullptr) {
    ops.push_back(Operation{std::move(name), std::move(cvName), nullptr, std::move(lib), std::move(bytes),
                            std::move(cvOp)});
  };

  map("invert", "bitwise_not", [](void* p) { return QVIP_MAPINVERT(p, 0, kAllChannels) == 1; },
      [](const Mat& s, Mat& d) { cv::bitwise_not(s, d); });
  map("posterize 4", "LUT", [](void* p) { return QVIP_MAPPOSTERIZE(p, 0, kAllChannels, 4) == 1; },
      [](const Mat& s, Mat& d) { cv::LUT(s, LutMat(PosterizeTable(4)), d); });
  map("threshold 128", "threshold", [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, kAllChannels, 128) == 1; },
      [](const Mat& s, Mat& d) { cv::threshold(s, d, 127, 255, cv::THRESH_BINARY); });
  map("luminance threshold 128", "cvtColor BGR2GRAY + threshold",
      [](void* p) { return QVIP_MAPTHRESHOLD(p, 0, QVIP_CHANNEL_LUMINANCE, 128) == 1; },
      [](const Mat& s, Mat& d) {
        cv::cvtColor(s, d, cv::COLOR_BGR2GRAY);
        cv::threshold(d, d, 127, 255, cv::THRESH_BINARY);
      });
  map("swap red, blue", "cvtColor BGR2RGB",
      [](void* p) { return QVIP_MAPSWAP(p, 0, QVIP_CHANNEL_RED, QVIP_CHANNEL_BLUE) == 1; },
      [](const Mat& s, Mat& d) { cv::cvtColor(s, d, cv::COLOR_BGR2RGB); });
  map("desaturate", "cvtColor BGR2GRAY", [](void* p) { return QVIP_DESATURATE(p, 0) == 1; },
      [](const Mat& s, Mat& d) { cv::cvtColor(s, d, cv::COLOR_BGR2GRAY); });
  map("histogram, red", "calcHist",
      [](void* p) {
        std::array<std::uint32_t, 256> counts{};
        const bool ok = QVIP_HISTOGRAM(p, QVIP_CHANNEL_RED, counts.data()) == 1;
        Clobber(counts.data());
        return ok;
      },
      [](const Mat& s, Mat& d) { HistogramOfChannel(s, 2, d); });
  map("auto levels", "calcHist + LUT", [](void* p) { return QVIP_AUTOLEVELS(p) == 0; },
      [](const Mat& s, Mat& d) {
        Mat hist;
        HistogramOfChannel(s, 0, hist);
        cv::LUT(s, LutMat(LevelsTable(hist, static_cast<double>(s.total()))), d);
      });
  for (Operation& op : ops) op.onPage = op.name.rfind("histogram", 0) == 0 || op.name == "auto levels";
  map("gamma 1.8", "LUT", [](void* p) { return QVIP_GAMMACORRECT(p, 180.0) == 0; },
      [](const Mat& s, Mat& d) { cv::LUT(s, LutMat(GammaTable(180.0)), d); });

  // The conversions between a host's top-down RGB buffer (kept from run to run, as
  // OpenCV's destination is) and the library's bottom-up BGR block; OpenCV's side is
  // the flip and channel swap a numpy or OpenCV user would write. Into a block makes
  // a new one from QVMEMORY and releases it, as a host does.
  map("RGB buffer -> new block", "flip + cvtColor BGR2RGB",
      [](void* p) {
        std::int32_t width = 0, height = 0;
        std::memcpy(&width, static_cast<const std::uint8_t*>(p) + 4, 4);
        std::memcpy(&height, static_cast<const std::uint8_t*>(p) + 8, 4);
        static std::vector<std::uint8_t> host;
        host.resize(std::size_t{3} * static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height), 0x5A);
        void* block = QVIP_DIBFROMPIXELS(host.data(), width, height, 3 * width, QVIP_PIXELS_RGB, nullptr);
        Clobber(block);
        QVMM_FREE(block);
        return block != nullptr;
      },
      [](const Mat& s, Mat& d) {
        Mat flipped;
        cv::flip(s, flipped, 0);
        cv::cvtColor(flipped, d, cv::COLOR_RGB2BGR);
      });
  map("block -> RGB buffer", "flip + cvtColor BGR2RGB",
      [](void* p) {
        std::int32_t width = 0, height = 0;
        std::memcpy(&width, static_cast<const std::uint8_t*>(p) + 4, 4);
        std::memcpy(&height, static_cast<const std::uint8_t*>(p) + 8, 4);
        static std::vector<std::uint8_t> host;
        host.resize(std::size_t{3} * static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height));
        const bool ok = QVIP_DIBTOPIXELS(p, nullptr, host.data(), 3 * width, QVIP_PIXELS_RGB) == 1;
        Clobber(host.data());
        return ok;
      },
      [](const Mat& s, Mat& d) {
        Mat flipped;
        cv::flip(s, flipped, 0);
        cv::cvtColor(flipped, d, cv::COLOR_BGR2RGB);
      });

  // Not an operation: the floor under the enlargements' times. A call that makes a
  // new image obtains a zero-filled block and writes all of it once; a fresh block's
  // first writes cost page faults that OpenCV, writing into a kept destination,
  // does not pay.
  map("new block, 2x-up size", "setTo of a kept Mat",
      [](void* p) {
        std::int32_t width = 0, height = 0;
        std::memcpy(&width, static_cast<const std::uint8_t*>(p) + 4, 4);
        std::memcpy(&height, static_cast<const std::uint8_t*>(p) + 8, 4);
        const std::uint32_t bytes = kHeaderBytes + Stride(2 * width) * static_cast<std::uint32_t>(2 * height);
        void* block = QVMM_ALLOCFLAGS(kBlockFlags, bytes);
        if (block == nullptr) return false;
        std::memset(block, 0x80, bytes);
        Clobber(block);
        QVMM_FREE(block);
        return true;
      },
      [](const Mat& s, Mat& d) {
        d.create(2 * s.rows, 2 * s.cols, CV_8UC3);
        d.setTo(cv::Scalar::all(0x80));
      });

  struct Scale {
    const char* name;
    bool up;
    bool bilinear;
  };
  for (const Scale& scale : {Scale{"resample 2x up, nearest", true, false}, Scale{"resample 2x up, bilinear", true, true},
                             Scale{"resample 2x down, nearest", false, false},
                             Scale{"resample 2x down, bilinear", false, true}}) {
    auto target = [up = scale.up](Size s) {
      return up ? Size{s.width * 2, s.height * 2} : Size{s.width / 2, s.height / 2};
    };
    geometry(
        scale.name, scale.bilinear ? "resize LINEAR" : "resize NEAREST",
        [target, bilinear = scale.bilinear](void* p, Size s) {
          const Size t = target(s);
          return QVIP_RESAMPLE(p, static_cast<std::int16_t>(t.width), static_cast<std::int16_t>(t.height),
                               bilinear ? 1 : 0);
        },
        [target, bilinear = scale.bilinear](const Mat& s, Mat& d) {
          const Size t = target(Size{s.cols, s.rows});
          cv::resize(s, d, cv::Size(t.width, t.height), 0, 0, bilinear ? cv::INTER_LINEAR : cv::INTER_NEAREST);
        });
  }
  geometry(
      "crop", "ROI copy",
      [](void* p, Size s) {
        const QVIP_RECT rect = CropRect(s);
        return QVIP_CROP(p, &rect);
      },
      [](const Mat& s, Mat& d) {
        const QVIP_RECT r = CropRect(Size{s.cols, s.rows});
        s(cv::Rect(r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1)).copyTo(d);
      },
      [](const Workspace& ws) {
        const QVIP_RECT r = CropRect(ws.size());
        return Stride(r.right - r.left + 1) * static_cast<std::uint32_t>(r.bottom - r.top + 1);
      });
  geometry(
      "rotate", "rotate 90 clockwise", [](void* p, Size) { return QVIP_ROTATE90(p, 0); },
      [](const Mat& s, Mat& d) { cv::rotate(s, d, cv::ROTATE_90_CLOCKWISE); });

  auto filter2D = [](const Mat& kernel) {
    return [kernel](const Mat& s, Mat& d) {
      cv::filter2D(s, d, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    };
  };
  map("convolution 3x3", "filter2D REPLICATE",
      [](void* p) { return QVIP_FILTERCONVOLUTION(p, 0, kAllChannels, kGauss3.data(), 3, 3, 16, 0, 0, 0, 0) == 1; },
      filter2D(Kernel(3, AsFloats(kGauss3), 16)));
  map("sharpen", "filter2D REPLICATE", [](void* p) { return QVIP_FILTERSHARPEN(p, 0, kAllChannels, 0) == 1; },
      filter2D(Kernel(3, {-1, -1, -1, -1, 14, -1, -1, -1, -1}, 6)));
  map("convolution 5x5", "filter2D REPLICATE",
      [](void* p) { return QVIP_FILTERCONVOLUTION(p, 0, kAllChannels, kGauss5.data(), 5, 5, 256, 0, 0, 0, 0) == 1; },
      filter2D(Kernel(5, AsFloats(kGauss5), 256)));
  map("blur", "blur 3x3 REPLICATE", [](void* p) { return QVIP_FILTERBLUR(p, 0, kAllChannels, 0) == 1; },
      [](const Mat& s, Mat& d) { cv::blur(s, d, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE); });
  // Despeckle answers 0 whatever happens, so there is no refusal to catch.
  map("despeckle", "medianBlur 3",
      [](void* p) {
        QVIP_FILTERDESPECKLE(p, 0, kAllChannels, 10);
        return true;
      },
      [](const Mat& s, Mat& d) { cv::medianBlur(s, d, 3); });
  for (Operation& op : ops) {
    op.onPage = op.onPage || op.name.rfind("convolution 3x3", 0) == 0 || op.name == "sharpen" ||
                op.name == "blur" || op.name == "despeckle";
  }
  return ops;
}

// ---------------------------------------------------------------------------
// Timing.

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double TimeOnce(const Side& side) {
  side.prepare();
  const Clock::time_point start = Clock::now();
  side.run();
  const Clock::time_point end = Clock::now();
  side.finish();
  return Milliseconds(end - start);
}

// One measured row: the median milliseconds of each side, in the order of its sides.
// A line of the scaling table is a row too: `threads` is its thread count, ms[0] its
// time and ms[1] the time on one thread.
struct Row {
  std::string size;
  std::string operation;
  std::string opencvName;
  std::vector<double> ms;
  int runs = 0;
  unsigned threads = 0;
};

constexpr int kMinRuns = 5;
constexpr int kMaxRuns = 51;

// Runs the sides in turn, the starting side moving on by one each repetition, after
// one untimed warm-up round that also sizes the repetitions: as many as fit the
// budget, at least kMinRuns and at most kMaxRuns, an odd count.
Row Measure(const Operation& op, const Workspace& ws, const std::vector<Side>& sides, double budgetSeconds) {
  const Clock::time_point warmStart = Clock::now();
  for (const Side& side : sides) TimeOnce(side);
  const double roundMs = std::max(Milliseconds(Clock::now() - warmStart), 1e-3);
  int runs = static_cast<int>(std::clamp(budgetSeconds * 1000.0 / roundMs, double{kMinRuns}, double{kMaxRuns}));
  if (runs % 2 == 0) --runs;

  const std::size_t count = sides.size();
  std::vector<std::vector<double>> times(count);
  for (int rep = 0; rep < runs; ++rep) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t s = (static_cast<std::size_t>(rep) + k) % count;
      times[s].push_back(TimeOnce(sides[s]));
    }
  }
  Row row{ws.size().Label(), op.name, op.opencvName, {}, runs};
  for (const std::vector<double>& t : times) row.ms.push_back(Median(t));
  return row;
}

// The side-by-side row of one operation, with or without the threaded sides.
Row MeasureSideBySide(const Operation& op, Workspace& ws, double budgetSeconds, bool withThreads,
                      const Threads& threads) {
  RunState state;
  return Measure(op, ws, Sides(op, ws, state, withThreads, threads), budgetSeconds);
}

// The scaling lines of one operation: the library alone at each thread count (the
// first is 1), alternating like the sides of a row.
std::vector<Row> MeasureScaling(const Operation& op, Workspace& ws, double budgetSeconds,
                                const std::vector<unsigned>& counts) {
  RunState state;
  std::vector<Side> sides;
  for (unsigned count : counts) sides.push_back(LibraryOnThreads(op, ws, state, static_cast<std::int16_t>(count)));
  const Row measured = Measure(op, ws, sides, budgetSeconds);
  std::vector<Row> lines;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    Row line = measured;
    line.ms = {measured.ms[i], measured.ms[0]};
    line.threads = counts[i];
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// The table.

struct Column {
  const char* title;
  int width;
  bool left;  // text columns are aligned left, numbers right
  std::function<std::string(const Row&)> cell;
};

std::string Fixed(double v, int digits) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(digits);
  out << v;
  return out.str();
}

// Three significant figures or so, whatever the magnitude.
std::string Ms(double ms) { return Fixed(ms, ms < 0.1 ? 4 : ms < 1 ? 3 : ms < 10 ? 2 : ms < 100 ? 1 : 0); }

// The side-by-side table; `withThreads` adds the library on every core, its speed-up
// over one thread, OpenCV on its default threads ("MT") and the ratio of the two.
std::vector<Column> Columns(int operationWidth, bool withThreads) {
  std::vector<Column> columns{
      {"size", 9, true, [](const Row& r) { return r.size; }},
      {"operation", operationWidth, true, [](const Row& r) { return r.operation; }},
      {"qvimage ms", 10, false, [](const Row& r) { return Ms(r.ms[kLibrary]); }},
      {"x memcpy", 8, false, [](const Row& r) { return Fixed(r.ms[kLibrary] / r.ms[kMemcpy], 2); }},
      {"x OpenCV", 8, false, [](const Row& r) { return Fixed(r.ms[kLibrary] / r.ms[kOpenCv], 2); }},
      {"memcpy ms", 9, false, [](const Row& r) { return Ms(r.ms[kMemcpy]); }},
      {"OpenCV ms", 9, false, [](const Row& r) { return Ms(r.ms[kOpenCv]); }},
  };
  if (withThreads) {
    columns.push_back({"all-core ms", 11, false, [](const Row& r) { return Ms(r.ms[kLibraryAllCores]); }});
    columns.push_back(
        {"speed-up", 8, false, [](const Row& r) { return Fixed(r.ms[kLibrary] / r.ms[kLibraryAllCores], 2); }});
    columns.push_back({"OpenCV MT ms", 12, false, [](const Row& r) { return Ms(r.ms[kOpenCvDefault]); }});
    columns.push_back({"x OpenCV MT", 11, false,
                       [](const Row& r) { return Fixed(r.ms[kLibraryAllCores] / r.ms[kOpenCvDefault], 2); }});
  }
  columns.push_back({"OpenCV function", 30, true, [](const Row& r) { return r.opencvName; }});
  columns.push_back({"runs", 4, false, [](const Row& r) { return std::to_string(r.runs); }});
  return columns;
}

// The scaling table: one line per operation, size and thread count; "x linear" is
// the speed-up divided by the thread count (1.00 is perfect scaling).
std::vector<Column> ScalingColumns(int operationWidth) {
  return {
      {"size", 9, true, [](const Row& r) { return r.size; }},
      {"operation", operationWidth, true, [](const Row& r) { return r.operation; }},
      {"threads", 7, false, [](const Row& r) { return std::to_string(r.threads); }},
      {"qvimage ms", 10, false, [](const Row& r) { return Ms(r.ms[0]); }},
      {"speed-up", 8, false, [](const Row& r) { return Fixed(r.ms[1] / r.ms[0], 2); }},
      {"x linear", 8, false, [](const Row& r) { return Fixed(r.ms[1] / r.ms[0] / r.threads, 2); }},
      {"runs", 4, false, [](const Row& r) { return std::to_string(r.runs); }},
  };
}

void PrintTextRow(const std::vector<Column>& columns, const std::function<std::string(const Column&)>& text) {
  std::string line;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string cell = text(columns[i]);
    const bool left = columns[i].left;
    const std::size_t pad = cell.size() < static_cast<std::size_t>(columns[i].width)
                                ? static_cast<std::size_t>(columns[i].width) - cell.size()
                                : 0;
    line += left ? cell + std::string(pad, ' ') : std::string(pad, ' ') + cell;
    if (i + 1 < columns.size()) line += "  ";
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::cout << line << '\n' << std::flush;
}

std::string MarkdownTable(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  std::ostringstream out;
  out << '|';
  for (const Column& c : columns) out << ' ' << c.title << " |";
  out << "\n|";
  for (std::size_t i = 0; i < columns.size(); ++i) out << (columns[i].left ? "---|" : "--:|");
  out << '\n';
  for (const Row& r : rows) {
    out << '|';
    for (const Column& c : columns) out << ' ' << c.cell(r) << " |";
    out << '\n';
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::vector<Size> sizes{{640, 480}, {2729, 2048}, {8000, 6000}};
  std::string filter;
  std::string markdown;
  double budget = 0.8;
  bool threads = false;
  bool randomOnly = false;
  std::vector<unsigned> scaling;  // empty: the side-by-side table
};

constexpr const char* kUsage =
    "usage: side_by_side [--sizes WxH,...] [--filter WORD,...] [--budget SECONDS] [--markdown FILE]\n"
    "                    [--threads | --scaling N,...] [--random-only]\n"
    "  --sizes     image sizes to time (default 640x480,2729x2048,8000x6000)\n"
    "  --filter    time only the operations whose name contains one of the WORDs\n"
    "              (case ignored), e.g. --filter resample,rotate\n"
    "  --budget    timed seconds aimed at per operation and size (default 0.8);\n"
    "              every row gets at least 5 and at most 51 repetitions\n"
    "  --markdown  also write the table to FILE as Markdown\n"
    "  --threads   also time the library on one thread per core and OpenCV on its\n"
    "              default threads, with the speed-up and the ratio of the two\n"
    "  --scaling   time only the library, at each of the thread counts N (1 to 256;\n"
    "              1 is always included), e.g. --scaling 1,2,4,8\n"
    "  --random-only  leave out the rows on the scanned page (histogram, auto\n"
    "              levels and the filters also run on a near-white page with 2 %\n"
    "              ink, marked \", page\")\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "side_by_side: " << problem << '\n' << kUsage;
  std::exit(2);
}

// A size the library and the suite can both take: resample doubles it, and its
// arguments are 16-bit; the doubled image's block must stay below 4 GiB.
Size ParseSize(const std::string& text) {
  const std::size_t x = text.find('x');
  auto number = [&](std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      Usage("size '" + text + "' is not WIDTHxHEIGHT");
    return std::stoi(std::string(digits));
  };
  if (x == std::string::npos) Usage("size '" + text + "' is not WIDTHxHEIGHT");
  const Size s{number(std::string_view(text).substr(0, x)), number(std::string_view(text).substr(x + 1))};
  if (s.width < 2 || s.height < 2 || s.width > 16383 || s.height > 16383)
    Usage("size '" + text + "': width and height must be 2 to 16383");
  const std::uint64_t doubled = kHeaderBytes + std::uint64_t{Stride(s.width * 2)} * static_cast<std::uint64_t>(s.height) * 2;
  if (doubled > std::numeric_limits<std::uint32_t>::max()) Usage("size '" + text + "' is too large to enlarge twofold");
  return s;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An empty filter selects every operation.
bool Selected(const std::string& name, const std::string& filter) {
  if (filter.empty()) return true;
  std::stringstream words(filter);
  for (std::string word; std::getline(words, word, ',');)
    if (!word.empty() && Lower(name).find(Lower(word)) != std::string::npos) return true;
  return false;
}

// Thread counts for --scaling, ascending, each once, with 1 first: the speed-ups are
// against it.
std::vector<unsigned> ParseThreadCounts(const std::string& text) {
  std::vector<unsigned> counts{1};
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos)
      Usage("--scaling: '" + item + "' is not a thread count");
    const int n = std::stoi(item);
    if (n < 1 || n > 256) Usage("--scaling: thread counts must be 1 to 256");
    counts.push_back(static_cast<unsigned>(n));
  }
  if (text.empty()) Usage("--scaling needs at least one thread count");
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--sizes") {
      o.sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(ParseSize(item));
      if (o.sizes.empty()) Usage("--sizes needs at least one size");
    } else if (arg == "--filter") {
      o.filter = value();
    } else if (arg == "--budget") {
      const std::string v = value();
      char* end = nullptr;
      o.budget = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(o.budget >= 0 && o.budget <= 600)) Usage("--budget must be 0 to 600 seconds");
    } else if (arg == "--markdown") {
      o.markdown = value();
    } else if (arg == "--random-only") {
      o.randomOnly = true;
    } else if (arg == "--threads") {
      o.threads = true;
    } else if (arg == "--scaling") {
      o.scaling = ParseThreadCounts(value());
    } else {
      Usage("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (o.threads && !o.scaling.empty()) Usage("--threads and --scaling are different tables: give one");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  std::vector<Operation> ops;
  for (Operation& op : Operations())
    if (Selected(op.name, options.filter)) ops.push_back(std::move(op));
  if (ops.empty()) Usage("no operation matches --filter '" + options.filter + "'");

  // OpenCV's default thread count is read before the suite changes it. Outside the
  // sides that say otherwise both libraries run on one thread: the library's own
  // setting is 1 by default, set here so the table says what it measured.
  Threads threads;
  threads.opencvDefault = cv::getNumThreads();
  threads.cores = std::max(1u, std::thread::hardware_concurrency());
  QVIP_SETTHREADS(1);
  cv::setNumThreads(1);
  if (!options.scaling.empty()) {
    std::cout << "qvimage alone at " << options.scaling.size() << " thread counts (the machine has " << threads.cores
              << " logical processors), median of each line's runs\n\n";
  } else if (options.threads) {
    std::cout << "qvimage (1 thread, and 1 per core: " << threads.cores << ") beside memcpy and OpenCV " << CV_VERSION
              << " (1 thread, and its default: " << threads.opencvDefault << "), median of each row's runs\n\n";
  } else {
    std::cout << "qvimage (" << QVIP_GETTHREADS() << " thread) beside memcpy and OpenCV " << CV_VERSION << " ("
              << cv::getNumThreads() << " thread), median of each row's runs\n\n";
  }

  std::size_t operationWidth = 9;
  for (const Operation& op : ops) operationWidth = std::max(operationWidth, op.name.size() + (op.onPage ? 6 : 0));
  const std::vector<Column> columns = options.scaling.empty()
                                          ? Columns(static_cast<int>(operationWidth), options.threads)
                                          : ScalingColumns(static_cast<int>(operationWidth));
  PrintTextRow(columns, [](const Column& c) { return std::string(c.title); });

  std::vector<Row> rows;
  const Clock::time_point start = Clock::now();
  try {
    for (const Size& size : options.sizes) {
      Workspace ws(size);
      for (const Operation& op : ops) {
        for (const Picture picture : {Picture::kRandom, Picture::kPage}) {
          if (picture == Picture::kPage && (!op.onPage || options.randomOnly)) continue;
          ws.Use(picture);
          std::vector<Row> measured;
          if (options.scaling.empty()) {
            measured.push_back(MeasureSideBySide(op, ws, options.budget, options.threads, threads));
          } else {
            measured = MeasureScaling(op, ws, options.budget, options.scaling);
          }
          for (Row& row : measured) {
            if (picture == Picture::kPage) row.operation += ", page";
            PrintTextRow(columns, [&](const Column& c) { return c.cell(row); });
            rows.push_back(std::move(row));
          }
        }
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "side_by_side: " << e.what() << '\n';
    return 1;
  }
  std::cout << "\nwhole suite: " << Fixed(std::chrono::duration<double>(Clock::now() - start).count(), 0) << " s\n";

  if (!options.markdown.empty()) {
    std::ofstream out(options.markdown);
    out << MarkdownTable(columns, rows);
    if (!out.flush()) {
      std::cerr << "side_by_side: cannot write " << options.markdown << '\n';
      return 1;
    }
  }
  return 0;
}
