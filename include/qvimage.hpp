// qvimage.hpp - a small header-only C++ layer over qvimage.h and qvmemory.h.
//
//   qvimage::Image img = qvimage::Image::Create(640, 480);   // 24-bit, bottom-up
//   img.Invert(qvimage::Channels::RGB());
//   img.Resample(320, 240, qvimage::Interpolation::Bilinear); // pointer replaced
//   auto stats = qvimage::Analyze(img.Histogram(qvimage::Channel::Red));
//
// - Image owns one QVMEMORY block, is move-only, adopts the new block a geometry
//   operation returns and releases its block exactly once.
// - A failed or refused call throws qvimage::Error naming the operation; the image
//   is then as the C call left it (a geometry call that did not finish keeps the
//   old block).
// - Progress: a ScopedProgress sends the reports made on its own thread to a C++
//   callable for its lifetime. An exception thrown by the callable during a call of
//   this layer is caught in the C trampoline, later reports of that call are
//   dropped, and the exception is rethrown on the calling thread once the C call
//   has returned. (During a C call the host makes itself, such an exception is
//   dropped with the report.)
// - Refusals name their reason as the library gives it (QVIP_GETLASTREASON): an
//   empty image, a negative width, a depth the operation does not take, the
//   argument it refused, or memory.
// - The layer keeps no thread-local object with a destructor (only raw pointers):
//   under some toolchains' emulated thread-local storage such a destructor runs
//   after the thread's storage is freed, and writes into freed heap.
#ifndef QVIMAGE_HPP
#define QVIMAGE_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "qvimage.h"
#include "qvmemory.h"

namespace qvimage {

// ---------------------------------------------------------------------------
// Channels

enum class Channel : std::uint16_t {
  Red = QVIP_CHANNEL_RED,
  Green = QVIP_CHANNEL_GREEN,
  Blue = QVIP_CHANNEL_BLUE,
  Luminance = QVIP_CHANNEL_LUMINANCE,
};

// A channel mask: a set of Channel values. Only the threshold map knows Luminance.
class Channels {
 public:
  constexpr Channels() = default;
  constexpr Channels(Channel c)
      : bits_(static_cast<std::uint16_t>(c)) {}  // NOLINT: implicit by design
  static constexpr Channels FromMask(std::uint16_t mask) {
    Channels c;
    c.bits_ = mask;
    return c;
  }
  static constexpr Channels RGB() {
    return FromMask(QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE);
  }
  constexpr std::uint16_t mask() const { return bits_; }
  constexpr bool has(Channel c) const { return (bits_ & static_cast<std::uint16_t>(c)) != 0; }
  friend constexpr Channels operator|(Channels a, Channels b) {
    return FromMask(static_cast<std::uint16_t>(a.bits_ | b.bits_));
  }
  friend constexpr bool operator==(Channels a, Channels b) = default;

 private:
  std::uint16_t bits_ = 0;
};

constexpr Channels operator|(Channel a, Channel b) { return Channels(a) | Channels(b); }

enum class Interpolation : std::uint16_t { Nearest = 0, Bilinear = 1 };
enum class SharpenStrength : std::uint16_t { Normal = 0, Strong = 1 };

// ---------------------------------------------------------------------------
// Errors

class Error : public std::runtime_error {
 public:
  Error(std::string operation, const std::string& what)
      : std::runtime_error(operation + ": " + what), operation_(std::move(operation)) {}
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
};

// ---------------------------------------------------------------------------
// Progress

namespace detail {

using ProgressFn = std::function<void(std::int32_t row, std::int32_t rows)>;

// The library has one callback pair for the whole process. While any progress scope
// lives, the C++ layer installs its trampoline there, and every report goes to the
// innermost scope of the thread that made it (the library reports on the calling
// thread). Reports of threads without a scope go to the pair that was installed
// before the first scope, so C hosts and C++ scopes can share the library.
struct ProgressHub {
  std::mutex lock;
  std::uint32_t scopes = 0;  // live scopes, all threads
  QVIP_STATUSPROC outerProc = nullptr;
  std::uint32_t outerUser = 0;
};

inline ProgressHub& Hub() {
  // Never destroyed: a scope may end in a static object's destructor.
  static ProgressHub& hub = *new ProgressHub;
  return hub;
}

// One entry of a thread's scope stack.
struct ProgressScope {
  const ProgressFn* fn = nullptr;
  std::uint32_t reports = 0;  // reports received, counted for the layer's own checks
  ProgressScope* outer = nullptr;
};

inline ProgressScope*& InnermostScope() {
  thread_local ProgressScope* innermost = nullptr;
  static_assert(std::is_trivially_destructible_v<decltype(innermost)>);
  return innermost;
}

// The slot of the C call this layer is making on this thread, which keeps an
// exception thrown by a progress callable until that call has returned. The slot
// lives in the frame of the call (CallFrame); the thread-local is a raw pointer to
// it, null when the layer makes no call.
inline std::exception_ptr*& PendingSlot() {
  thread_local std::exception_ptr* slot = nullptr;
  static_assert(std::is_trivially_destructible_v<decltype(slot)>);
  return slot;
}

// One C call of this layer: its pending exception, in its own frame; an inner call
// (a callable that calls the layer) has its own and gives the outer one back.
class CallFrame {
 public:
  CallFrame() : outer_(std::exchange(PendingSlot(), &pending_)) {}
  ~CallFrame() { PendingSlot() = outer_; }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // Rethrows what a callable threw during the call, once.
  void RethrowPending() {
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
  }

 private:
  std::exception_ptr pending_;
  std::exception_ptr* const outer_;
};

inline std::int16_t QVIP_API ProgressTrampoline(std::uint32_t /*user*/, std::int32_t row,
                                                std::int32_t rows) {
  try {
    if (ProgressScope* scope = InnermostScope()) {
      // Each scope counts; the first that has a callable receives the report.
      for (ProgressScope* s = scope; s != nullptr; s = s->outer) {
        ++s->reports;
        if (s->fn != nullptr) {
          // The callable already failed during this call, or no call of this layer
          // can take its exception: the report is dropped.
          std::exception_ptr* pending = PendingSlot();
          if (pending != nullptr && !*pending) (*s->fn)(row, rows);
          return 1;
        }
      }
    }
    QVIP_STATUSPROC proc;
    std::uint32_t user;
    {
      ProgressHub& hub = Hub();
      std::lock_guard<std::mutex> guard(hub.lock);
      proc = hub.outerProc;
      user = hub.outerUser;
    }
    return proc != nullptr ? proc(user, row, rows) : std::int16_t{1};
  } catch (...) {
    std::exception_ptr* pending = PendingSlot();
    if (pending != nullptr && !*pending) *pending = std::current_exception();
  }
  return 1;
}

// Pushes a scope on this thread's stack and, for the first scope of the process,
// installs the trampoline.
class ScopeEntry {
 public:
  explicit ScopeEntry(const ProgressFn* fn) {
    entry_.fn = fn;
    ProgressHub& hub = Hub();
    {
      std::lock_guard<std::mutex> guard(hub.lock);
      if (hub.scopes++ == 0) {
        QVIP_GETSTATUSCALLBACK(&hub.outerProc, &hub.outerUser);
        QVIP_SETSTATUSCALLBACK(&ProgressTrampoline, 0);
      }
    }
    entry_.outer = InnermostScope();
    InnermostScope() = &entry_;
  }
  ~ScopeEntry() {
    InnermostScope() = entry_.outer;
    ProgressHub& hub = Hub();
    std::lock_guard<std::mutex> guard(hub.lock);
    if (--hub.scopes != 0) return;
    // A pair the host installed meanwhile stays; only the trampoline is taken out.
    QVIP_STATUSPROC installed = nullptr;
    QVIP_GETSTATUSCALLBACK(&installed, nullptr);
    if (installed == &ProgressTrampoline) QVIP_SETSTATUSCALLBACK(hub.outerProc, hub.outerUser);
  }
  ScopeEntry(const ScopeEntry&) = delete;
  ScopeEntry& operator=(const ScopeEntry&) = delete;

  std::uint32_t reports() const { return entry_.reports; }

 private:
  ProgressScope entry_;
};

// Runs one C call; a progress exception raised during it wins over its result.
template <class Call>
auto Invoke(Call&& call) {
  CallFrame frame;
  auto result = call();
  frame.RethrowPending();
  return result;
}

// The library's reason for the refusal of the last call on this thread.
inline std::string LastRefusal() { return QVIP_REASONTEXT(QVIP_GETLASTREASON()); }

}  // namespace detail

// Sends the library's progress reports made on this thread to `fn` while it lives;
// an inner scope on the same thread takes them over until it ends. Scopes on
// different threads each receive their own thread's reports. Reports of threads
// without a scope go to the callback pair that was installed before the first scope,
// which is put back when the last scope ends.
class ScopedProgress {
 public:
  explicit ScopedProgress(detail::ProgressFn fn) : fn_(std::move(fn)), entry_(&fn_) {}
  ScopedProgress(const ScopedProgress&) = delete;
  ScopedProgress& operator=(const ScopedProgress&) = delete;

 private:
  detail::ProgressFn fn_;
  detail::ScopeEntry entry_;
};

// ---------------------------------------------------------------------------
// Threads

// Threads each operation may use: 0 one per core, 1 the calling thread alone (the
// library's default), n up to n. Results and progress reports are the same at any
// count. Returns the previous setting.
inline int SetThreads(int count) {
  if (count < 0 || count > 32767) {
    throw Error("thread setting", "a thread count is 0 to 32767, not " + std::to_string(count));
  }
  return QVIP_SETTHREADS(static_cast<std::int16_t>(count));
}
inline int Threads() { return QVIP_GETTHREADS(); }

// ---------------------------------------------------------------------------
// Histogram statistics

using Counts = std::array<std::uint32_t, 256>;

inline QVIP_HISTOGRAMSTATS Analyze(const Counts& counts, std::int16_t first = 0,
                                   std::int16_t last = 255) {
  QVIP_HISTOGRAMSTATS stats{};
  if (QVIP_HISTOGRAMANALYZE(counts.data(), first, last, &stats) != 1)
    throw Error("histogram analysis", detail::LastRefusal() + " (" + std::to_string(first) +
                                          ".." + std::to_string(last) + ")");
  return stats;
}

// ---------------------------------------------------------------------------
// Image

// Owns one QVMEMORY block holding a packed DIB (header, colour table, rows).
class Image {
 public:
  static constexpr std::uint16_t kBlockFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;
  static constexpr std::uint32_t kHeaderSize = 40;

  Image() = default;
  ~Image() { Reset(); }
  Image(Image&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      Reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Row stride of a width at a depth, in bytes: rows padded to four bytes.
  static std::uint64_t StrideFor(std::uint32_t width, std::uint16_t bitCount) {
    return ((std::uint64_t{width} * bitCount + 31u) / 32u) * 4u;
  }

  // A new zero-filled image, bottom-up (positive height), with a 40-byte header and
  // `colours` colour-table entries (for depths of 8 bits or less).
  static Image Create(std::int32_t width, std::int32_t height, std::uint16_t bitCount = 24,
                      std::uint32_t colours = 0) {
    if (width < 0 || height < 0) throw Error("create", "negative size");
    const std::uint64_t rowBytes = StrideFor(static_cast<std::uint32_t>(width), bitCount);
    const std::uint64_t pixels = rowBytes * static_cast<std::uint32_t>(height);
    const std::uint64_t total = kHeaderSize + 4ull * colours + pixels;
    if (pixels > std::numeric_limits<std::uint32_t>::max() ||
        total > std::numeric_limits<std::uint32_t>::max())
      throw Error("create", "image of " + std::to_string(width) + "x" + std::to_string(height) +
                                " is too large");
    void* block = QVMM_ALLOCFLAGS(kBlockFlags, static_cast<std::uint32_t>(total));
    if (block == nullptr) throw Error("create", "out of memory");
    Image img;
    img.block_ = static_cast<std::uint8_t*>(block);
    img.Put<std::uint32_t>(0, kHeaderSize);
    img.Put<std::int32_t>(4, width);
    img.Put<std::int32_t>(8, height);
    img.Put<std::uint16_t>(12, 1);
    img.Put<std::uint16_t>(14, bitCount);
    img.Put<std::uint32_t>(20, static_cast<std::uint32_t>(pixels));
    img.Put<std::uint32_t>(32, colours);
    return img;
  }

  // Takes ownership of a QVMEMORY block that holds a packed DIB.
  static Image Adopt(void* block) {
    Image img;
    img.block_ = static_cast<std::uint8_t*>(block);
    return img;
  }
  // Gives the block up to the caller, who then releases it.
  void* Release() { return std::exchange(block_, nullptr); }
  void Reset() {
    if (block_ != nullptr) QVMM_FREE(std::exchange(block_, nullptr));
  }

  void* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

  // A copy of the whole block; an empty image gives an empty image.
  Image Clone() const {
    if (block_ == nullptr) return Image();
    const std::uint32_t size = QVMM_SIZE(block_);
    void* block = QVMM_ALLOCFLAGS(kBlockFlags, size);
    if (block == nullptr) throw Error("copy", "out of memory");
    if (size != 0) std::memcpy(block, block_, size);
    return Adopt(block);
  }

  // Header fields; an empty image reads as an all-zero header.
  std::uint32_t headerSize() const { return Get<std::uint32_t>(0); }
  std::int32_t width() const { return Get<std::int32_t>(4); }
  std::int32_t height() const { return Get<std::int32_t>(8); }
  std::uint16_t bitCount() const { return Get<std::uint16_t>(14); }
  std::uint32_t clrUsed() const { return Get<std::uint32_t>(32); }
  std::uint32_t colourCount() const {
    if (clrUsed() != 0) return clrUsed();
    return bitCount() <= 8 ? (1u << bitCount()) : 0u;
  }
  std::uint64_t stride() const {
    const std::int32_t w = width();
    return StrideFor(static_cast<std::uint32_t>(w < 0 ? 0 : w), bitCount());
  }
  std::uint32_t rows() const {
    const std::int32_t h = height();
    return h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
  }
  // Colour table entry i as stored (blue, green, red, reserved).
  std::span<std::uint8_t, 4> Colour(std::uint32_t i) const {
    RequireBlock("colour table");
    return std::span<std::uint8_t, 4>(block_ + headerSize() + 4ull * i, 4);
  }
  // Row r in memory order (row 0 is the bottom of a bottom-up picture), its
  // stride bytes including the fill.
  std::span<std::uint8_t> Row(std::uint32_t r) const {
    RequireBlock("row");
    const std::uint64_t start = headerSize() + 4ull * colourCount() + r * stride();
    return std::span<std::uint8_t>(block_ + start, static_cast<std::size_t>(stride()));
  }

  // Colour maps.
  void Invert(Channels ch) {
    Check("invert", Call([&] { return QVIP_MAPINVERT(block_, 0, ch.mask()); }) == 1);
  }
  void Posterize(Channels ch, std::int16_t levels) {
    Check("posterize", Call([&] { return QVIP_MAPPOSTERIZE(block_, 0, ch.mask(), levels); }) == 1);
  }
  void Threshold(Channels ch, std::int16_t threshold) {
    Check("threshold",
          Call([&] { return QVIP_MAPTHRESHOLD(block_, 0, ch.mask(), threshold); }) == 1);
  }
  void Swap(Channel first, Channel second) {
    Check("swap", Call([&] {
                    return QVIP_MAPSWAP(block_, 0, static_cast<std::uint16_t>(first),
                                        static_cast<std::uint16_t>(second));
                  }) == 1);
  }
  void Desaturate() {
    Check("desaturate", Call([&] { return QVIP_DESATURATE(block_, 0); }) == 1);
  }

  // Tone. The histogram of one byte of every pixel; Luminance is the library's type
  // 8, which counts the blue byte as auto levels does (not the pixel luminance).
  Counts Histogram(Channel ch) const {
    Counts counts{};
    const std::int16_t type = static_cast<std::int16_t>(ch);
    const std::int16_t r =
        detail::Invoke([&] { return QVIP_HISTOGRAM(block_, type, counts.data()); });
    Check("histogram", r == 1);
    return counts;
  }
  void AutoLevels() {
    Check("levels", Call([&] { return QVIP_AUTOLEVELS(block_); }) == 0);
  }
  // The gamma in hundredths, as the library takes it: 100 leaves the image unchanged,
  // 220 is a gamma of 2.2 (which lightens the mid-tones).
  void Gamma(double hundredths) {
    Check("gamma", Call([&] { return QVIP_GAMMACORRECT(block_, hundredths); }) == 0);
  }

  // Geometry: the block is replaced by the new one.
  void Resample(std::int16_t width, std::int16_t height, Interpolation mode) {
    Geometry("resize", [&] {
      return QVIP_RESAMPLE(block_, width, height, static_cast<std::uint16_t>(mode));
    });
  }
  // A rectangle in memory order (row 0 first), bounds inclusive.
  void Crop(const QVIP_RECT& rect) {
    Geometry("crop", [&] { return QVIP_CROP(block_, &rect); });
  }
  // A quarter turn, clockwise as a bottom-up picture is shown.
  void Rotate90() {
    Geometry("rotate", [&] { return QVIP_ROTATE90(block_, 0); });
  }

  // Filters. `kernel` holds kw x kh weights, row 0 first in memory order.
  void Convolve(Channels ch, std::span<const std::int16_t> kernel, std::int16_t kw, std::int16_t kh,
                std::int16_t divisor, std::int16_t bias, std::int16_t threshold) {
    if (kw < 1 || kh < 1 ||
        kernel.size() != static_cast<std::size_t>(kw) * static_cast<std::size_t>(kh))
      throw Error("convolve", "kernel size does not match its weights");
    Check("convolve", Call([&] {
                        return QVIP_FILTERCONVOLUTION(block_, 0, ch.mask(), kernel.data(), kw, kh,
                                                      divisor, bias, threshold, 0, 0);
                      }) == 1);
  }
  void Blur(Channels ch) {
    Check("blur", Call([&] { return QVIP_FILTERBLUR(block_, 0, ch.mask(), 0); }) == 1);
  }
  void Sharpen(Channels ch, SharpenStrength strength) {
    Check("sharpen", Call([&] {
                       return QVIP_FILTERSHARPEN(block_, 0, ch.mask(),
                                                 static_cast<std::uint16_t>(strength));
                     }) == 1);
  }
  // The library's despeckle result is always 0; its reason tells a refusal.
  void Despeckle(Channels ch, std::int16_t threshold) {
    Call([&] { return QVIP_FILTERDESPECKLE(block_, 0, ch.mask(), threshold); });
    Check("despeckle", QVIP_GETLASTREASON() == QVIP_REASON_NONE);
  }

 private:
  template <class T>
  T Get(std::size_t offset) const {
    if (block_ == nullptr) return T{};
    T v;
    std::memcpy(&v, block_ + offset, sizeof v);
    return v;
  }
  template <class T>
  void Put(std::size_t offset, T v) {
    std::memcpy(block_ + offset, &v, sizeof v);
  }

  template <class F>
  std::int16_t Call(F&& f) {
    return detail::Invoke(std::forward<F>(f));
  }

  void RequireBlock(const char* what) const {
    if (block_ == nullptr) throw Error(what, "empty image");
  }
  // The library's reason for refusing the call just made on this thread, with the
  // image's depth where the depth was the reason.
  std::string Refusal() const {
    const std::int16_t reason = QVIP_GETLASTREASON();
    std::string text = QVIP_REASONTEXT(reason);
    if (reason == QVIP_REASON_NOT_24_BIT || reason == QVIP_REASON_CROP_DEPTH ||
        reason == QVIP_REASON_ROTATE_DEPTH)
      text += " (this image has " + std::to_string(bitCount()) + " bits per pixel)";
    return text;
  }
  // Throws when a call was refused, with the library's reason.
  void Check(const char* op, bool ok) const {
    if (!ok) throw Error(op, Refusal());
  }
  // A geometry call returns the new block (having released the old one) or the
  // caller's own block when it did not finish. The new block is adopted before a
  // progress exception is rethrown, so nothing leaks and nothing dangles.
  template <class F>
  void Geometry(const char* op, F&& f) {
    detail::CallFrame frame;
    void* result = f();
    const bool finished = result != nullptr && result != block_;
    if (finished) block_ = static_cast<std::uint8_t*>(result);
    frame.RethrowPending();
    if (!finished) throw Error(op, Refusal());
  }

  std::uint8_t* block_ = nullptr;
};

}  // namespace qvimage

#endif  // QVIMAGE_HPP
