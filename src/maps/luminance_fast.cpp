// The vector loop of the luminance, one body for every level (frame/simd.h): each
// pixel's three bytes become its luminance (or map[luminance]), from the 16-bit form
// of PixelLuminanceBy16BitParts in 32-bit lanes, one pixel a lane.
//
// A group is four pixels in each 16-byte lane (Level::LoadPixelQuads: lane k holds
// the 12 bytes of pixels 4k … 4k + 3); a byte shuffle within the lanes spreads the
// channels into the lanes' 16-bit halves for the multiply-adds. A step is four
// groups, three vectors of pixels: their luminances are packed into one vector of
// bytes in pixel order for the lookup and spread into the three vectors of grey
// (Level::SpreadTriples). The last bytes are done in a small buffer. A level without a byte shuffle (SSE2) takes
// the scalar rule.
#if !defined(QV_SIMD_PASS)

#include <array>
#include <cstring>

#include "frame/packed_dib.h"
#include "maps/luminance.h"

namespace qv {
namespace {

// The lane weights: word 0 of each lane multiplies green (or blue), word 1 red.
constexpr std::int32_t PairWeights(std::int16_t low, std::int16_t high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}
constexpr std::int32_t kGreenRedDecimal = PairWeights(kLumaDecimal[1], kLumaDecimal[2]);
constexpr std::int32_t kBlueDecimal = PairWeights(kLumaDecimal[0], 0);
constexpr std::int32_t kGreenRedError = PairWeights(kLumaError[1], kLumaError[2]);
constexpr std::int32_t kBlueError = PairWeights(kLumaError[0], 0);

using LaneIndex = std::array<std::uint8_t, 16>;
constexpr std::uint8_t kZero = 0x80;
// Green and red of pixel j into the two words of lane j; blue into the first.
constexpr LaneIndex kGreenRedBytes = {1, kZero, 2, kZero, 4, kZero, 5, kZero, 7, kZero, 8, kZero, 10, kZero, 11, kZero};
constexpr LaneIndex kBlueBytes = {0, kZero, kZero, kZero, 3, kZero, kZero, kZero,
                                  6, kZero, kZero, kZero, 9, kZero, kZero, kZero};
}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "maps/luminance_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

const LevelKernels<GreyFromLuminanceFn> kGreyFromLuminanceKernels = QV_SIMD_KERNELS(GreyFromLuminance);

}  // namespace qv

#else

// The luminance of the group at p, one pixel a 32-bit lane.
template <class V>
QV_ALWAYS_INLINE typename V::Vec LaneLuminance(typename V::Vec v) {
  const auto greenRed = V::Shuffle8(v, V::LaneIndex(kGreenRedBytes));
  const auto blue = V::Shuffle8(v, V::LaneIndex(kBlueBytes));
  const auto n = V::Add32(V::MulAddPairs(greenRed, V::Set32(kGreenRedDecimal)), V::MulAddPairs(blue, V::Set32(kBlueDecimal)));
  const auto d = V::Add32(V::MulAddPairs(greenRed, V::Set32(kGreenRedError)), V::MulAddPairs(blue, V::Set32(kBlueError)));
  const auto lowered = V::Add32(n, V::template ShiftRightS32<31>(d));  // n − 1 where d < 0
  const auto eighths = V::template ShiftRightU32<3>(lowered);
  return V::template ShiftRightU32<6>(
      V::MulHighU16(eighths, V::Set32(static_cast<std::int32_t>(kThousandthReciprocal))));
}

template <class V>
struct LuminanceStep {
  static constexpr std::size_t kGroupBytes = 12 * (V::kBytes / 16);
  static constexpr std::size_t kBytes = 4 * kGroupBytes;                     // written
  static constexpr std::size_t kReach = 3 * kGroupBytes + V::kPixelQuadReach;  // read
};

template <class V, class Table>
QV_ALWAYS_INLINE void GreyStep(std::uint8_t* p, const Table* table) {
  constexpr std::size_t kGroup = LuminanceStep<V>::kGroupBytes;
  typename V::Vec in[4];
  for (std::size_t g = 0; g < 4; ++g) in[g] = V::LoadPixelQuads(p + kGroup * g);
  const auto y01 = V::PackU32ToU16(LaneLuminance<V>(in[0]), LaneLuminance<V>(in[1]));
  const auto y23 = V::PackU32ToU16(LaneLuminance<V>(in[2]), LaneLuminance<V>(in[3]));
  auto y = V::PixelOrderFromQuads(V::PackU16ToU8(y01, y23));
  if (table != nullptr) y = V::Lookup(*table, y);
  typename V::Vec grey[3];
  V::SpreadTriples(y, grey);
  for (std::size_t s = 0; s < 3; ++s) V::Store(p + V::kBytes * s, grey[s]);
}

template <class V>
void GreyFromLuminance(std::span<std::uint8_t> pixels, const ByteMap* map) {
  if constexpr (!V::kByteShuffle) {
    for (std::size_t i = 0; i + kPixelBytes <= pixels.size(); i += kPixelBytes) {
      std::uint8_t y = PixelLuminance(pixels[i + kBlueByte], pixels[i + kGreenByte], pixels[i + kRedByte]);
      if (map != nullptr) y = (*map)[y];
      pixels[i] = y;
      pixels[i + 1] = y;
      pixels[i + 2] = y;
    }
  } else {
    typename V::ByteTable rows{};
    if (map != nullptr) rows = V::LoadByteTable(map->data());
    const typename V::ByteTable* const table = map != nullptr ? &rows : nullptr;
    constexpr std::size_t kStep = LuminanceStep<V>::kBytes;
    constexpr std::size_t kReach = LuminanceStep<V>::kReach;
    std::uint8_t* const p = pixels.data();
    const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
    std::size_t i = 0;
    for (; i + kReach <= n; i += kStep) GreyStep<V>(p + i, table);
    if (i == n) return;
    // Fewer than kReach bytes remain: one or two steps in a buffer.
    alignas(64) std::uint8_t rest[kStep + kReach] = {};
    std::memcpy(rest, p + i, n - i);
    for (std::size_t done = 0; done < n - i; done += kStep) GreyStep<V>(rest + done, table);
    std::memcpy(p + i, rest, n - i);
  }
}

#endif
