// The counting loop of the histogram: eight pixels (24 bytes) read as three 64-bit
// words, their counted bytes taken out by shifts and counted into four tables in
// turn; then the four tables summed into the caller's. One body serves every level:
// only the summing is vectorised, at the level it is compiled for.
#include <cstring>

#include "frame/packed_dib.h"
#include "tone/histogram.h"

namespace qv {
namespace {

QV_ALWAYS_INLINE void CountRowBody(std::span<const std::uint8_t> pixels, std::size_t offset, HistogramLanes& lanes,
                                   std::span<std::uint32_t, 256> counts) {
  std::uint32_t* const l0 = lanes.lane[0];
  std::uint32_t* const l1 = lanes.lane[1];
  std::uint32_t* const l2 = lanes.lane[2];
  std::uint32_t* const l3 = lanes.lane[3];
  const std::uint8_t* p = pixels.data();
  const std::size_t n = pixels.size() / kPixelBytes;
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8, p += 8 * kPixelBytes) {
    std::uint64_t w[3];
    std::memcpy(w, p, sizeof w);
    // Pixel k's byte lies at bit 8 (3k + offset) of the 24 bytes.
    const auto at = [&](std::size_t k) -> std::size_t {
      const std::size_t bit = 8 * (3 * k + offset);
      return static_cast<std::size_t>((w[bit / 64] >> (bit % 64)) & 0xFF);
    };
    ++l0[at(0)];
    ++l1[at(1)];
    ++l2[at(2)];
    ++l3[at(3)];
    ++l0[at(4)];
    ++l1[at(5)];
    ++l2[at(6)];
    ++l3[at(7)];
  }
  for (; x < n; ++x, p += kPixelBytes) ++l0[p[offset]];
  for (std::size_t v = 0; v < 256; ++v) counts[v] = l0[v] + l1[v] + l2[v] + l3[v];
}

// The offset is one of three; each gets its own copy of the loop, whose shifts are
// then constants.
QV_ALWAYS_INLINE void CountRowByOffset(std::span<const std::uint8_t> pixels, std::size_t offset,
                                       HistogramLanes& lanes, std::span<std::uint32_t, 256> counts) {
  switch (offset) {
    case 0: CountRowBody(pixels, 0, lanes, counts); break;
    case 1: CountRowBody(pixels, 1, lanes, counts); break;
    default: CountRowBody(pixels, 2, lanes, counts); break;
  }
}

void CountRowBaseline(std::span<const std::uint8_t> pixels, std::size_t offset, HistogramLanes& lanes,
                      std::span<std::uint32_t, 256> counts) {
  CountRowByOffset(pixels, offset, lanes, counts);
}

#if QV_HAS_X86_LEVELS
QV_TARGET_AVX2 void CountRowAvx2(std::span<const std::uint8_t> pixels, std::size_t offset, HistogramLanes& lanes,
                                 std::span<std::uint32_t, 256> counts) {
  CountRowByOffset(pixels, offset, lanes, counts);
}

QV_TARGET_AVX512 void CountRowAvx512(std::span<const std::uint8_t> pixels, std::size_t offset,
                                     HistogramLanes& lanes, std::span<std::uint32_t, 256> counts) {
  CountRowByOffset(pixels, offset, lanes, counts);
}
#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline, CountRowAvx2, CountRowAvx512};
#else
const LevelKernels<CountRowFn> kCountRowKernels{CountRowBaseline};
#endif

}  // namespace qv
