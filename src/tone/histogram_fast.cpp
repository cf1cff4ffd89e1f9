// The counting loop of the histogram: eight pixels (24 bytes) are read as three
// 64-bit words and their counted bytes taken out by constant shifts, so a pixel
// costs one increment of its counter and an eighth of a read. The counting itself
// cannot be vectorised (counters collide), so one body serves every level, compiled
// at each.
#include <cstring>

#include "frame/packed_dib.h"
#include "tone/histogram.h"

namespace qv {
namespace {

// The counted byte of pixel k (0 … 7) of the eight whose 24 bytes are in w.
template <std::size_t Offset, std::size_t K>
QV_ALWAYS_INLINE std::size_t CountedValue(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
  constexpr std::size_t byte = kPixelBytes * K + Offset;
  const std::uint64_t word = byte < 8 ? w0 : byte < 16 ? w1 : w2;
  return static_cast<std::size_t>((word >> (8 * (byte % 8))) & 0xFF);
}

template <std::size_t Offset>
QV_ALWAYS_INLINE void CountRowAt(std::span<const std::uint8_t> pixels, std::span<std::uint32_t, 256> counts) {
  std::uint32_t* const c = counts.data();
  const std::uint8_t* p = pixels.data();
  const std::size_t n = pixels.size() / kPixelBytes;
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8, p += 8 * kPixelBytes) {
    // Three separate loads: one array in the frame would go through memory.
    std::uint64_t w0;
    std::uint64_t w1;
    std::uint64_t w2;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    ++c[CountedValue<Offset, 0>(w0, w1, w2)];
    ++c[CountedValue<Offset, 1>(w0, w1, w2)];
    ++c[CountedValue<Offset, 2>(w0, w1, w2)];
    ++c[CountedValue<Offset, 3>(w0, w1, w2)];
    ++c[CountedValue<Offset, 4>(w0, w1, w2)];
    ++c[CountedValue<Offset, 5>(w0, w1, w2)];
    ++c[CountedValue<Offset, 6>(w0, w1, w2)];
    ++c[CountedValue<Offset, 7>(w0, w1, w2)];
  }
  for (; x < n; ++x, p += kPixelBytes) ++c[p[Offset]];
}

QV_ALWAYS_INLINE void CountRowBody(std::span<const std::uint8_t> pixels, std::size_t offset,
                                   std::span<std::uint32_t, 256> counts) {
  switch (offset) {
    case kBlueByte: CountRowAt<kBlueByte>(pixels, counts); break;
    case kGreenByte: CountRowAt<kGreenByte>(pixels, counts); break;
    default: CountRowAt<kRedByte>(pixels, counts); break;
  }
}

void CountRowBaseline(std::span<const std::uint8_t> pixels, std::size_t offset, std::span<std::uint32_t, 256> counts) {
  CountRowBody(pixels, offset, counts);
}

#if QV_HAS_X86_LEVELS
QV_TARGET_AVX2 void CountRowAvx2(std::span<const std::uint8_t> pixels, std::size_t offset,
                                 std::span<std::uint32_t, 256> counts) {
  CountRowBody(pixels, offset, counts);
}
#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline, CountRowAvx2};
#else
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline};
#endif

}  // namespace qv
