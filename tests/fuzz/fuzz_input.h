// Reads a fuzz input as a sequence of small values. Past the end every value is 0,
// so any input, the empty one included, is a complete test case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qvfuzz {

class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  T Take() {
    T v{};
    const std::size_t n = sizeof v < Left() ? sizeof v : Left();
    if (n != 0) std::memcpy(&v, bytes_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  // A value in lo..hi (inclusive).
  std::int64_t InRange(std::int64_t lo, std::int64_t hi) {
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1u;
    const std::uint64_t v = Take<std::uint32_t>();
    return lo + static_cast<std::int64_t>(span == 0 ? v : v % span);
  }
  bool Flag() { return (Take<std::uint8_t>() & 1u) != 0; }
  template <class T, std::size_t N>
  T Pick(const T (&choices)[N]) {
    return choices[static_cast<std::size_t>(InRange(0, N - 1))];
  }
  std::size_t Left() const { return bytes_.size() - pos_; }
  // What is left, consumed.
  std::span<const std::uint8_t> Rest() {
    std::span<const std::uint8_t> rest = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return rest;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qvfuzz
