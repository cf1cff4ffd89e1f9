// Test helpers shared by every suite: an image block made the way a host makes one
// (from QVMEMORY, header written by hand), a recorder of progress reports, and a
// check that the memory manager is back where it started.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "qvimage.h"
#include "qvmemory.h"

namespace qvtest {

inline constexpr std::uint16_t kBlockFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;

struct DibShape {
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t bitCount = 24;
  std::uint32_t clrUsed = 0;      // as stored in the header
  std::uint32_t headerSize = 40;  // biSize
  std::uint32_t sizeImage = 0;    // as stored in the header
};

// The stride and row layout as a host computes them, independently of the library.
inline std::uint32_t HostStride(std::uint32_t width, std::uint32_t bitCount) {
  return ((width * bitCount + 31u) / 32u) * 4u;
}
inline std::uint32_t HostColourCount(const DibShape& s) {
  if (s.clrUsed != 0) return s.clrUsed;
  return s.bitCount <= 8 ? (1u << s.bitCount) : 0u;
}

// Owns one QVMEMORY image block. Geometry results are adopted with Replace, as a
// host replaces its pointer by what the call returns.
class TestDib {
 public:
  explicit TestDib(const DibShape& shape) {
    const std::uint32_t rows =
        static_cast<std::uint32_t>(shape.height < 0 ? -shape.height : shape.height);
    const std::uint32_t width = static_cast<std::uint32_t>(shape.width < 0 ? -shape.width : shape.width);
    const std::uint32_t bytes = shape.headerSize + 4u * HostColourCount(shape) +
                                HostStride(width, shape.bitCount) * rows;
    block_ = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kBlockFlags, bytes));
    Put<std::uint32_t>(0, shape.headerSize);
    Put<std::int32_t>(4, shape.width);
    Put<std::int32_t>(8, shape.height);
    Put<std::uint16_t>(12, 1);
    Put<std::uint16_t>(14, shape.bitCount);
    Put<std::uint32_t>(20, shape.sizeImage);
    Put<std::uint32_t>(32, shape.clrUsed);
  }
  TestDib(std::int32_t width, std::int32_t height) : TestDib(DibShape{width, height}) {}
  ~TestDib() { QVMM_FREE(block_); }
  TestDib(const TestDib&) = delete;
  TestDib& operator=(const TestDib&) = delete;
  TestDib(TestDib&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  TestDib& operator=(TestDib&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }

  void* get() const { return block_; }
  // Adopts the block a geometry operation returned (releasing nothing: the
  // operation has released the old block itself when it returned a new one).
  void Replace(void* block) { block_ = static_cast<std::uint8_t*>(block); }

  template <class T>
  T Get(std::size_t offset) const {
    T v;
    std::memcpy(&v, block_ + offset, sizeof v);
    return v;
  }
  template <class T>
  void Put(std::size_t offset, T v) {
    std::memcpy(block_ + offset, &v, sizeof v);
  }

  std::uint32_t biSize() const { return Get<std::uint32_t>(0); }
  std::int32_t biWidth() const { return Get<std::int32_t>(4); }
  std::int32_t biHeight() const { return Get<std::int32_t>(8); }
  std::uint16_t biBitCount() const { return Get<std::uint16_t>(14); }
  std::uint32_t biSizeImage() const { return Get<std::uint32_t>(20); }
  std::uint32_t biClrUsed() const { return Get<std::uint32_t>(32); }

  std::uint32_t stride() const {
    const std::int32_t w = biWidth();
    return HostStride(static_cast<std::uint32_t>(w < 0 ? -w : w), biBitCount());
  }
  std::uint32_t colourCount() const {
    DibShape s;
    s.bitCount = biBitCount();
    s.clrUsed = biClrUsed();
    return HostColourCount(s);
  }
  std::uint32_t bitsOffset() const { return biSize() + 4u * colourCount(); }
  std::uint8_t* colourTable() const { return block_ + biSize(); }
  // Row r in memory order (row 0 first).
  std::uint8_t* row(std::uint32_t r) const {
    return block_ + bitsOffset() + static_cast<std::size_t>(r) * stride();
  }
  std::uint32_t rows() const {
    const std::int32_t h = biHeight();
    return static_cast<std::uint32_t>(h < 0 ? -h : h);
  }
  std::size_t totalBytes() const {
    return bitsOffset() + static_cast<std::size_t>(stride()) * rows();
  }

  // 24-bit pixel (x, y), y in memory order: {blue, green, red}.
  std::array<std::uint8_t, 3> pixel(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = row(y) + 3u * x;
    return {p[0], p[1], p[2]};
  }
  void setPixel(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = row(y) + 3u * x;
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
  // Sets all three channels of every pixel from a grey picture given row 0 first.
  void setGrey(const std::vector<std::vector<std::uint8_t>>& rowsFirstInMemory) {
    for (std::uint32_t y = 0; y < rowsFirstInMemory.size(); ++y)
      for (std::uint32_t x = 0; x < rowsFirstInMemory[y].size(); ++x) {
        const std::uint8_t v = rowsFirstInMemory[y][x];
        setPixel(x, y, v, v, v);
      }
  }
  std::vector<std::vector<std::uint8_t>> channel(std::size_t byte) const {
    std::vector<std::vector<std::uint8_t>> out(rows());
    for (std::uint32_t y = 0; y < rows(); ++y)
      for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(biWidth()); ++x)
        out[y].push_back(row(y)[3u * x + byte]);
    return out;
  }
  // Fills every byte of the pixel rows (fill bytes included) from a generator.
  template <class Gen>
  void fillBytes(Gen&& gen) {
    for (std::uint32_t y = 0; y < rows(); ++y)
      for (std::uint32_t i = 0; i < stride(); ++i) row(y)[i] = gen(y, i);
  }
  std::vector<std::uint8_t> bytes() const { return {block_, block_ + totalBytes()}; }

 private:
  std::uint8_t* block_ = nullptr;
};

using Report = std::tuple<std::uint32_t, std::int32_t, std::int32_t>;  // user, row, rows

// Installs a callback that records every report, and restores the pair it found.
class ProgressRecorder {
 public:
  explicit ProgressRecorder(std::uint32_t user = 0x5eed) {
    QVIP_GETSTATUSCALLBACK(&savedProc_, &savedUser_);
    current() = this;
    QVIP_SETSTATUSCALLBACK(&ProgressRecorder::Record, user);
  }
  ~ProgressRecorder() {
    QVIP_SETSTATUSCALLBACK(savedProc_, savedUser_);
    current() = nullptr;
  }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  const std::vector<Report>& reports() const { return reports_; }
  // The (row, rows) pairs alone.
  std::vector<std::pair<std::int32_t, std::int32_t>> rows() const {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& [user, row, count] : reports_) out.emplace_back(row, count);
    return out;
  }
  std::int16_t result = 1;  // what the callback returns

 private:
  static ProgressRecorder*& current() {
    static ProgressRecorder* recorder = nullptr;
    return recorder;
  }
  static std::int16_t QVIP_API Record(std::uint32_t user, std::int32_t row, std::int32_t rows) {
    ProgressRecorder* self = current();
    self->reports_.emplace_back(user, row, rows);
    return self->result;
  }

  QVIP_STATUSPROC savedProc_ = nullptr;
  std::uint32_t savedUser_ = 0;
  std::vector<Report> reports_;
};

// Reports (0, n), (1, n), …, (n − 1, n).
inline std::vector<std::pair<std::int32_t, std::int32_t>> RowRun(std::int32_t n) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (std::int32_t r = 0; r < n; ++r) out.emplace_back(r, n);
  return out;
}

// Records every allocation the manager is asked for, and can refuse the k-th one.
class AllocationLog {
 public:
  explicit AllocationLog(int refuseAt = -1) : refuseAt_(refuseAt) {
    QVMM_SETALLOCHOOK(&AllocationLog::Hook, this);
  }
  ~AllocationLog() { QVMM_SETALLOCHOOK(nullptr, nullptr); }
  AllocationLog(const AllocationLog&) = delete;
  AllocationLog& operator=(const AllocationLog&) = delete;

  const std::vector<std::uint32_t>& sizes() const { return sizes_; }
  const std::vector<std::uint16_t>& flags() const { return flags_; }
  // Each call as the hook saw it: (flags, size), in order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> calls() const {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> calls;
    for (std::size_t i = 0; i < sizes_.size(); ++i) calls.emplace_back(flags_[i], sizes_[i]);
    return calls;
  }

 private:
  static std::int32_t QVMM_API Hook(std::uint16_t flags, std::uint32_t size, void* user) {
    auto* self = static_cast<AllocationLog*>(user);
    const int index = static_cast<int>(self->sizes_.size());
    self->sizes_.push_back(size);
    self->flags_.push_back(flags);
    return index == self->refuseAt_ ? 0 : 1;
  }

  int refuseAt_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint16_t> flags_;
};

// Checks, when it goes out of scope, that the manager holds exactly the blocks and
// bytes it held when the check began.
class MemoryBalance {
 public:
  MemoryBalance() : blocks_(QVMM_GETBLOCKCOUNT()), bytes_(QVMM_GETALLOCATEDBYTES()) {}
  ~MemoryBalance() {
    EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks_) << "live blocks changed";
    EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), bytes_) << "allocated bytes changed";
  }
  MemoryBalance(const MemoryBalance&) = delete;
  MemoryBalance& operator=(const MemoryBalance&) = delete;

 private:
  std::uint32_t blocks_;
  std::uint32_t bytes_;
};

}  // namespace qvtest
