// The fast walk of Resample. It writes exactly the reference bytes, with three
// changes of method:
// - destination pixels are visited directly: pixel j takes column x_j = floor(j × W / w)
//   and accumulator e_j = j × W mod w (the reference's column accumulator at that
//   pixel), stepped by the quotient and remainder of W / w;
// - in nearest mode a destination row made from the same source row as the one
//   before it is a copy of that row;
// - the truncated products are taken from double products, corrected where rounding
//   could have crossed an integer (FastTruncatedProduct), instead of in extended
//   precision.
#include <algorithm>
#include <bit>
#include <span>

#include "frame/row_walk.h"
#include "geometry/resample_walk.h"

namespace qv {
namespace {

// mantissa × n < acc × 2^shift, for mantissa < 2^53, n and acc < 2^32, 53 ≤ shift ≤ 67.
bool ProductBelowShifted(std::uint64_t mantissa, std::uint32_t n, std::uint32_t acc, int shift) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Wide;
  return Wide{mantissa} * n < (Wide{acc} << shift);
#else
  // Both sides as two 64-bit halves, where the target has no 128-bit integer.
  const std::uint64_t low = (mantissa & 0xffffffffu) * n;
  const std::uint64_t high = (mantissa >> 32) * n + (low >> 32);
  const std::uint64_t productHigh = high >> 32;
  const std::uint64_t productLow = (high << 32) | (low & 0xffffffffu);
  const std::uint64_t shiftedHigh =
      shift >= 64 ? std::uint64_t{acc} << (shift - 64) : std::uint64_t{acc} >> (64 - shift);
  const std::uint64_t shiftedLow = shift >= 64 ? 0 : std::uint64_t{acc} << shift;
  return productHigh < shiftedHigh || (productHigh == shiftedHigh && productLow < shiftedLow);
#endif
}

// A weight as the walk holds it, and whether it lies below the exact quotient acc / n.
struct Weight {
  double value;
  int below;  // 1 or 0
};

// ResampleWeight(acc, n) with its side of acc / n: the weight is m × 2^-s exactly, so
// the test is m × n < acc × 2^s in integers.
Weight MakeWeight(std::uint32_t acc, std::uint32_t n) {
  if (acc == 0) return {0.0, 0};
  const double value = ResampleWeight(acc, n);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto exponent = static_cast<int>((bits >> 52) & 0x7ffu);
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1u)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - exponent;  // 53 … 67 for a weight in [2^-15, 1)
  return {value, ProductBelowShifted(mantissa, n, acc, shift) ? 1 : 0};
}

// T(d × weight) for a weight of acc / n, |d| ≤ 255, n ≤ 32767: the same value as the
// exact product truncated. The double product p lies within 2^-43 of d × acc / n,
// and that quotient is either an integer or at least 1/n ≥ 2^-15 away from one; so
// trunc(p) is exact unless p is an integer k = d × acc / n, in which case the exact
// product falls short of k (by less than one, toward zero) precisely when the weight
// lies below acc / n and k is not 0. Branch-free: p lands on an integer for a third
// of the products in some enlargements.
int FastTruncatedProduct(int d, Weight weight) {
  const double p = d * weight.value;
  const int t = static_cast<int>(p);
  const int onInteger = static_cast<double>(t) == p ? 1 : 0;
  const int sign = (d > 0) - (d < 0);
  return t - (onInteger & weight.below) * sign;
}

// Destination pixel j's source column and accumulator, stepped pixel by pixel.
struct ColumnStep {
  std::uint32_t quotient;
  std::uint32_t remainder;
  std::uint32_t width;  // destination width

  void Advance(std::uint32_t& x, std::uint32_t& acc) const {
    x += quotient;
    acc += remainder;
    if (acc >= width) {
      acc -= width;
      ++x;
    }
  }
};

void WriteNearestRow(std::span<const std::uint8_t> row, std::span<std::uint8_t> out, ColumnStep step) {
  std::uint32_t x = 0;
  std::uint32_t acc = 0;
  for (std::size_t at = 0; at < out.size(); at += kPixelBytes) {
    const std::size_t from = std::size_t{x} * kPixelBytes;
    out[at] = row[from];
    out[at + 1] = row[from + 1];
    out[at + 2] = row[from + 2];
    step.Advance(x, acc);
  }
}

void WriteBilinearRow(std::span<const std::uint8_t> row0, std::span<const std::uint8_t> row1,
                      std::uint32_t sourceWidth, std::span<std::uint8_t> out, ColumnStep step,
                      Weight fy) {
  std::uint32_t x = 0;
  std::uint32_t acc = 0;
  for (std::size_t at = 0; at < out.size(); at += kPixelBytes) {
    const std::size_t i0 = std::size_t{x} * kPixelBytes;
    const std::size_t i1 = x + 1 < sourceWidth ? i0 + kPixelBytes : i0;
    const Weight fx = MakeWeight(acc, step.width);
    for (std::size_t c = 0; c < kPixelBytes; ++c) {
      const int p00 = row0[i0 + c];
      const int top = p00 + FastTruncatedProduct(row0[i1 + c] - p00, fx);
      int value = top;
      if (fy.value != 0.0) {
        const int p01 = row1[i0 + c];
        const int bottom = p01 + FastTruncatedProduct(row1[i1 + c] - p01, fx);
        value += FastTruncatedProduct(bottom - top, fy);
      }
      out[at + c] = static_cast<std::uint8_t>(value);
    }
    step.Advance(x, acc);
  }
}

}  // namespace

void ResampleFast(PackedDib source, PackedDib target, bool interpolate) {
  const std::uint32_t sourceWidth = source.PixelsPerRow();
  const std::uint32_t sourceHeight = source.Rows();
  const std::uint32_t width = target.PixelsPerRow();
  const std::uint32_t height = target.Rows();
  const ColumnStep step{sourceWidth / width, sourceWidth % width, width};

  std::uint32_t rowAcc = 0;
  std::uint32_t r = 0;
  ForEachRow(source.Height(), [&](std::uint32_t y) {
    const std::span<const std::uint8_t> row0 = source.RowPixels(y);
    const std::span<const std::uint8_t> row1 = source.RowPixels(y + 1 < sourceHeight ? y + 1 : y);
    for (bool first = true; rowAcc < height; first = false) {
      const std::span<std::uint8_t> out = target.RowPixels(r);
      if (sourceWidth == 0) {
        // No source column: the row stays as the new block made it.
      } else if (interpolate) {
        WriteBilinearRow(row0, row1, sourceWidth, out, step, MakeWeight(rowAcc, height));
      } else if (!first) {
        std::ranges::copy(target.RowPixels(r - 1), out.begin());
      } else {
        WriteNearestRow(row0, out, step);
      }
      ++r;
      rowAcc += sourceHeight;
    }
    rowAcc -= height;
  });
}

}  // namespace qv
