// The vector loops of the luminance: each pixel's three bytes become its luminance
// (or map[luminance]), from the 16-bit form of PixelLuminanceBy16BitParts in 32-bit
// lanes, one pixel a lane.
//   AVX-512 VBMI: 64 pixels (192 bytes) a step; vpermi2b spreads the channels into
//                 the lanes and gathers the results back into pixels; the last step
//                 is masked.
//   AVX-512 BW: 64 pixels a step, in groups of sixteen, four in each 128-bit
//                 quarter, as at AVX2; the last pixels through the AVX2 loop.
//   AVX2: 32 pixels a step, in groups of eight, four in each 128-bit half, spread
//                 and gathered with vpshufb; the halves are loaded 12 bytes apart
//                 and each writes its 12 bytes. The last bytes are done in a small
//                 buffer.
//   baseline: the scalar rule.
#include <array>
#include <cstring>

#include "frame/packed_dib.h"
#include "maps/luminance.h"

#if QV_HAS_X86_LEVELS
#include "frame/byte_lookup.h"
#endif

// GCC 12's AVX-512 header seeds some intrinsics with a deliberately undefined value
// and then warns about it where they are inlined; the warning says nothing about
// this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qv {
namespace {

void GreyFromLuminanceBaseline(std::span<std::uint8_t> pixels, const ByteMap* map) {
  for (std::size_t i = 0; i + kPixelBytes <= pixels.size(); i += kPixelBytes) {
    std::uint8_t y = PixelLuminance(pixels[i + kBlueByte], pixels[i + kGreenByte], pixels[i + kRedByte]);
    if (map != nullptr) y = (*map)[y];
    pixels[i] = y;
    pixels[i + 1] = y;
    pixels[i + 2] = y;
  }
}

#if QV_HAS_X86_LEVELS

// The lane weights: word 0 of each lane multiplies green (or blue), word 1 red.
constexpr std::int32_t PairWeights(std::int16_t low, std::int16_t high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}
constexpr std::int32_t kGreenRedDecimal = PairWeights(kLumaDecimal[1], kLumaDecimal[2]);
constexpr std::int32_t kBlueDecimal = PairWeights(kLumaDecimal[0], 0);
constexpr std::int32_t kGreenRedError = PairWeights(kLumaError[1], kLumaError[2]);
constexpr std::int32_t kBlueError = PairWeights(kLumaError[0], 0);

// --- AVX2 ---

// The luminance of eight pixels at p (bytes p[0, 28) are read), one a 32-bit lane:
// pixels 0 … 3 in the low half, 4 … 7 in the high half.
QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i LuminanceEightAvx2(const std::uint8_t* p) {
  const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p));
  const __m256i greenRed = _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1,  //
                          1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1));
  const __m256i blue = _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                          0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1));
  const __m256i n = _mm256_add_epi32(_mm256_madd_epi16(greenRed, _mm256_set1_epi32(kGreenRedDecimal)),
                                     _mm256_madd_epi16(blue, _mm256_set1_epi32(kBlueDecimal)));
  const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(greenRed, _mm256_set1_epi32(kGreenRedError)),
                                     _mm256_madd_epi16(blue, _mm256_set1_epi32(kBlueError)));
  const __m256i lowered = _mm256_add_epi32(n, _mm256_srai_epi32(d, 31));  // n − 1 where d < 0
  const __m256i eighths = _mm256_srli_epi32(lowered, 3);
  return _mm256_srli_epi32(
      _mm256_mulhi_epu16(eighths, _mm256_set1_epi32(static_cast<std::int32_t>(kThousandthReciprocal))), 6);
}

// 32 pixels at p: bytes p[0, 100) are read, p[0, 96) written. The four groups of
// eight are packed into one vector of bytes for the lookup: half h of that vector
// holds bytes 4g … 4g + 3 = pixels 4h … 4h + 3 of group g, so each group's grey
// bytes are gathered from within their own half.
QV_TARGET_AVX2 QV_ALWAYS_INLINE void GreyStepAvx2(std::uint8_t* p, const NibbleRows256* rows) {
  const __m256i y01 = _mm256_packus_epi32(LuminanceEightAvx2(p), LuminanceEightAvx2(p + 24));
  const __m256i y23 = _mm256_packus_epi32(LuminanceEightAvx2(p + 48), LuminanceEightAvx2(p + 72));
  __m256i y = _mm256_packus_epi16(y01, y23);
  if (rows != nullptr) y = LookupAvx2(*rows, y);
  for (int g = 0; g < 4; ++g) {
    const auto b = static_cast<char>(4 * g);
    const __m128i spread = _mm_setr_epi8(b, b, b, static_cast<char>(b + 1), static_cast<char>(b + 1),
                                         static_cast<char>(b + 1), static_cast<char>(b + 2), static_cast<char>(b + 2),
                                         static_cast<char>(b + 2), static_cast<char>(b + 3), static_cast<char>(b + 3),
                                         static_cast<char>(b + 3), -1, -1, -1, -1);
    const __m256i grey = _mm256_shuffle_epi8(y, _mm256_broadcastsi128_si256(spread));
    // Twelve bytes from each half: a wider store would run into the next group.
    const __m128i halves[2] = {_mm256_castsi256_si128(grey), _mm256_extracti128_si256(grey, 1)};
    for (int h = 0; h < 2; ++h) {
      std::uint8_t* const at = p + 24 * g + 12 * h;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(at), halves[h]);
      const auto last = static_cast<std::uint32_t>(_mm_extract_epi32(halves[h], 2));
      std::memcpy(at + 8, &last, 4);
    }
  }
}

QV_TARGET_AVX2 void GreyFromLuminanceAvx2(std::span<std::uint8_t> pixels, const ByteMap* map) {
  NibbleRows256 rows{};
  if (map != nullptr) rows = LoadNibbleRows256(*map);
  const NibbleRows256* const table = map != nullptr ? &rows : nullptr;
  constexpr std::size_t kStep = 32 * kPixelBytes;
  constexpr std::size_t kReach = kStep + 4;  // the bytes a step reads
  std::uint8_t* const p = pixels.data();
  const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
  std::size_t i = 0;
  for (; i + kReach <= n; i += kStep) GreyStepAvx2(p + i, table);
  if (i == n) return;
  // Fewer than 100 bytes (up to 33 pixels) remain: one or two steps in a buffer.
  alignas(32) std::uint8_t rest[kStep + kReach] = {};
  std::memcpy(rest, p + i, n - i);
  GreyStepAvx2(rest, table);
  if (n - i > kStep) GreyStepAvx2(rest + kStep, table);
  std::memcpy(p + i, rest, n - i);
}

// --- AVX-512 BW ---

// The luminance of sixteen pixels at p (bytes p[0, 64) are read), one a 32-bit lane:
// the four pixels of each 128-bit quarter k come from bytes 12k … 12k + 15, which a
// dword permute puts in place (12 bytes are 3 dwords).
QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i LuminanceSixteenAvx512(__m512i bytes) {
  const __m512i v = _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12), bytes);
  const __m512i greenRed = _mm512_shuffle_epi8(
      v, _mm512_broadcast_i32x4(_mm_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1)));
  const __m512i blue = _mm512_shuffle_epi8(
      v, _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1)));
  const __m512i n = _mm512_add_epi32(_mm512_madd_epi16(greenRed, _mm512_set1_epi32(kGreenRedDecimal)),
                                     _mm512_madd_epi16(blue, _mm512_set1_epi32(kBlueDecimal)));
  const __m512i d = _mm512_add_epi32(_mm512_madd_epi16(greenRed, _mm512_set1_epi32(kGreenRedError)),
                                     _mm512_madd_epi16(blue, _mm512_set1_epi32(kBlueError)));
  const __m512i lowered = _mm512_add_epi32(n, _mm512_srai_epi32(d, 31));  // n − 1 where d < 0
  const __m512i eighths = _mm512_srli_epi32(lowered, 3);
  return _mm512_srli_epi32(
      _mm512_mulhi_epu16(eighths, _mm512_set1_epi32(static_cast<std::int32_t>(kThousandthReciprocal))), 6);
}

// 64 pixels at p: bytes p[0, 208) are read, p[0, 192) written. As at AVX2, the four
// groups are packed into one vector of bytes for the lookup (quarter k holding
// pixels 4k … 4k + 3 of each group), spread back within each quarter, and the
// quarters' 12 bytes joined by a dword permute. The last 16 bytes of each group's
// store are the next group's bytes as they were read; the step's last group is
// stored under a mask instead.
QV_TARGET_AVX512 QV_ALWAYS_INLINE void GreyStepAvx512(std::uint8_t* p, const MapWordQuarters* map) {
  __m512i in[4];
  for (int g = 0; g < 4; ++g) in[g] = _mm512_loadu_si512(p + 48 * g);
  const __m512i y01 = _mm512_packus_epi32(LuminanceSixteenAvx512(in[0]), LuminanceSixteenAvx512(in[1]));
  const __m512i y23 = _mm512_packus_epi32(LuminanceSixteenAvx512(in[2]), LuminanceSixteenAvx512(in[3]));
  __m512i y = _mm512_packus_epi16(y01, y23);
  if (map != nullptr) y = LookupAvx512(*map, y);
  const __m512i join = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 12, 13, 14, 15);
  for (int g = 0; g < 4; ++g) {
    const auto b = static_cast<char>(4 * g);
    const __m128i spread = _mm_setr_epi8(b, b, b, static_cast<char>(b + 1), static_cast<char>(b + 1),
                                         static_cast<char>(b + 1), static_cast<char>(b + 2), static_cast<char>(b + 2),
                                         static_cast<char>(b + 2), static_cast<char>(b + 3), static_cast<char>(b + 3),
                                         static_cast<char>(b + 3), -1, -1, -1, -1);
    const __m512i grey = _mm512_shuffle_epi8(y, _mm512_broadcast_i32x4(spread));
    // Dwords 12 … 15 keep the group's own bytes 48 … 63: the next group's, unchanged.
    const __m512i out = _mm512_mask_permutexvar_epi32(in[g], 0x0FFF, join, grey);
    if (g < 3) {
      _mm512_storeu_si512(p + 48 * g, out);
    } else {
      _mm512_mask_storeu_epi32(p + 48 * g, 0x0FFF, out);
    }
  }
}

QV_TARGET_AVX512 void GreyFromLuminanceAvx512(std::span<std::uint8_t> pixels, const ByteMap* map) {
  MapWordQuarters words{};
  if (map != nullptr) words = LoadMapWordQuarters(*map);
  const MapWordQuarters* const table = map != nullptr ? &words : nullptr;
  constexpr std::size_t kStep = 64 * kPixelBytes;
  constexpr std::size_t kReach = kStep + 16;  // the bytes a step reads
  std::uint8_t* const p = pixels.data();
  const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
  std::size_t i = 0;
  for (; i + kReach <= n; i += kStep) GreyStepAvx512(p + i, table);
  // The last pixels (fewer than 70) through the AVX2 loop.
  if (i < n) GreyFromLuminanceAvx2(pixels.subspan(i, n - i), map);
}

// --- AVX-512 VBMI ---

struct LuminanceVbmi {
  __m512i greenRedIndex[4];  // per group of 16 pixels: green, 0, red, 0 in each lane
  __m512i blueIndex[4];      // blue, 0, 0, 0
  __m512i packIndex;         // byte 0 of each lane of two groups, into 32 bytes
  __m512i spreadIndex[3];    // luminance j into bytes 3j, 3j + 1, 3j + 2
  MapQuarters map;           // the map, when there is one
};

QV_TARGET_AVX512_VBMI QV_ALWAYS_INLINE __m512i LaneLuminanceVbmi(const LuminanceVbmi& k, int group, __m512i a,
                                                                 __m512i b) {
  const __m512i greenRed = _mm512_maskz_permutex2var_epi8(0x5555555555555555ull, a, k.greenRedIndex[group], b);
  const __m512i blue = _mm512_maskz_permutex2var_epi8(0x1111111111111111ull, a, k.blueIndex[group], b);
  const __m512i n = _mm512_add_epi32(_mm512_madd_epi16(greenRed, _mm512_set1_epi32(kGreenRedDecimal)),
                                     _mm512_madd_epi16(blue, _mm512_set1_epi32(kBlueDecimal)));
  const __m512i d = _mm512_add_epi32(_mm512_madd_epi16(greenRed, _mm512_set1_epi32(kGreenRedError)),
                                     _mm512_madd_epi16(blue, _mm512_set1_epi32(kBlueError)));
  const __m512i lowered = _mm512_mask_sub_epi32(n, _mm512_movepi32_mask(d), n, _mm512_set1_epi32(1));
  // (The zero-masked shifts: the plain ones trip an uninitialised-value warning in
  // GCC 12's header.)
  const __m512i eighths = _mm512_maskz_srli_epi32(0xFFFF, lowered, 3);
  return _mm512_maskz_srli_epi32(
      0xFFFF, _mm512_mulhi_epu16(eighths, _mm512_set1_epi32(static_cast<std::int32_t>(kThousandthReciprocal))), 6);
}

// 64 pixels from the three vectors of a step, into the three vectors of grey.
QV_TARGET_AVX512_VBMI QV_ALWAYS_INLINE void GreyStepVbmi(const LuminanceVbmi& k, bool mapped, __m512i (&v)[3]) {
  const __m512i y0 = LaneLuminanceVbmi(k, 0, v[0], v[1]);
  const __m512i y1 = LaneLuminanceVbmi(k, 1, v[0], v[1]);
  const __m512i y2 = LaneLuminanceVbmi(k, 2, v[1], v[2]);
  const __m512i y3 = LaneLuminanceVbmi(k, 3, v[1], v[2]);
  const __m512i first = _mm512_permutex2var_epi8(y0, k.packIndex, y1);
  const __m512i second = _mm512_permutex2var_epi8(y2, k.packIndex, y3);
  __m512i y = _mm512_inserti64x4(first, _mm512_castsi512_si256(second), 1);
  if (mapped) y = LookupVbmi(k.map, y);
  for (int s = 0; s < 3; ++s) v[s] = _mm512_permutexvar_epi8(k.spreadIndex[s], y);
}

// The byte indices of the VBMI loop, fixed at compile time. Groups 0 and 1 read the
// pair (step vectors 0, 1), groups 2 and 3 the pair (1, 2): their first bytes lie at
// 0 and 48 of the first pair, 32 and 80 of the second.
using ByteIndex = std::array<std::uint8_t, 64>;
constexpr int kGroupStart[4] = {0, 48, 32, 80};

constexpr ByteIndex GreenRedIndex(int group) {
  ByteIndex index{};
  for (int j = 0; j < 16; ++j) {
    index[static_cast<std::size_t>(4 * j)] = static_cast<std::uint8_t>(kGroupStart[group] + 3 * j + 1);
    index[static_cast<std::size_t>(4 * j + 2)] = static_cast<std::uint8_t>(kGroupStart[group] + 3 * j + 2);
  }
  return index;
}
constexpr ByteIndex BlueIndex(int group) {
  ByteIndex index{};
  for (int j = 0; j < 16; ++j) index[static_cast<std::size_t>(4 * j)] = static_cast<std::uint8_t>(kGroupStart[group] + 3 * j);
  return index;
}
constexpr ByteIndex PackIndex() {
  ByteIndex index{};
  for (int i = 0; i < 32; ++i) index[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i < 16 ? 4 * i : 64 + 4 * (i - 16));
  return index;
}
constexpr ByteIndex SpreadIndex(int part) {
  ByteIndex index{};
  for (int i = 0; i < 64; ++i) index[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((64 * part + i) / 3);
  return index;
}
alignas(64) constexpr ByteIndex kGreenRedIndex[4] = {GreenRedIndex(0), GreenRedIndex(1), GreenRedIndex(2), GreenRedIndex(3)};
alignas(64) constexpr ByteIndex kBlueIndex[4] = {BlueIndex(0), BlueIndex(1), BlueIndex(2), BlueIndex(3)};
alignas(64) constexpr ByteIndex kPackIndex = PackIndex();
alignas(64) constexpr ByteIndex kSpreadIndex[3] = {SpreadIndex(0), SpreadIndex(1), SpreadIndex(2)};

QV_TARGET_AVX512_VBMI void GreyFromLuminanceVbmi(std::span<std::uint8_t> pixels, const ByteMap* map) {
  LuminanceVbmi k;
  for (int g = 0; g < 4; ++g) {
    k.greenRedIndex[g] = _mm512_load_si512(kGreenRedIndex[g].data());
    k.blueIndex[g] = _mm512_load_si512(kBlueIndex[g].data());
  }
  k.packIndex = _mm512_load_si512(kPackIndex.data());
  for (int s = 0; s < 3; ++s) k.spreadIndex[s] = _mm512_load_si512(kSpreadIndex[s].data());
  const bool mapped = map != nullptr;
  if (mapped) {
    k.map = LoadMapQuarters(*map);
  } else {
    k.map = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  }

  constexpr std::size_t kStep = 3 * 64;
  std::uint8_t* const p = pixels.data();
  const std::size_t n = pixels.size() - pixels.size() % kPixelBytes;
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    __m512i v[3] = {_mm512_loadu_si512(p + i), _mm512_loadu_si512(p + i + 64), _mm512_loadu_si512(p + i + 128)};
    GreyStepVbmi(k, mapped, v);
    for (int s = 0; s < 3; ++s) _mm512_storeu_si512(p + i + 64 * s, v[s]);
  }
  if (i == n) return;
  __mmask64 live[3];
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t start = i + 64 * s;
    const std::size_t count = start >= n ? 0 : n - start;
    live[s] = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
  }
  __m512i v[3] = {_mm512_maskz_loadu_epi8(live[0], p + i), _mm512_maskz_loadu_epi8(live[1], p + i + 64),
                  _mm512_maskz_loadu_epi8(live[2], p + i + 128)};
  GreyStepVbmi(k, mapped, v);
  for (std::size_t s = 0; s < 3; ++s) _mm512_mask_storeu_epi8(p + i + 64 * s, live[s], v[s]);
}

#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<GreyFromLuminanceFn> kGreyFromLuminanceKernels{GreyFromLuminanceBaseline, GreyFromLuminanceAvx2,
                                                                  GreyFromLuminanceAvx512, GreyFromLuminanceVbmi};
#else
const LevelKernels<GreyFromLuminanceFn> kGreyFromLuminanceKernels{GreyFromLuminanceBaseline};
#endif

}  // namespace qv
