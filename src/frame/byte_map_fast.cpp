// The vector loops of a byte map, one per instruction-set level.
//
// Each vector loop steps 192 bytes (three 64-byte or six 32-byte vectors), so the
// channel pattern of every vector is the same in every step; the last, shorter
// step is either masked (AVX-512) or done on a copy of the remaining bytes in a
// 192-byte buffer, of which only those bytes are written back. The vector lookups
// are those of frame/byte_lookup.h: vpshufb per nibble row at AVX2, vpermi2w on word
// pairs at AVX-512 BW, vpermi2b at AVX-512 VBMI. The baseline (SSE2 has no byte shuffle) looks up each
// selected byte as the reference loops do.
#include "frame/byte_map.h"

#include <cstring>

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

constexpr std::size_t kStep = kChannelPatternBytes;

void MapBytesBaseline(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  // The selected bytes are looked up one by one, one channel at a time, the others
  // not visited; a run that is not whole pixels (a row with its fill bytes) is
  // covered all the same. This is the reference loop's own work: without a byte
  // shuffle there is nothing faster to do. (One pass over every byte is slower: the
  // compiler turns it into a vector loop that assembles its lookups lane by lane.)
  std::uint8_t* const p = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t c = 0; c < kPixelBytes; ++c) {
    if (pattern[c] == 0) continue;
    for (std::size_t i = c; i < n; i += kPixelBytes) p[i] = map[p[i]];
  }
}

#if QV_HAS_X86_LEVELS

QV_TARGET_AVX2 QV_ALWAYS_INLINE void StepAvx2(std::uint8_t* p, const NibbleRows256& rows, const __m256i (&selected)[6]) {
  for (int k = 0; k < 6; ++k) {
    auto* at = reinterpret_cast<__m256i*>(p + 32 * k);
    const __m256i v = _mm256_loadu_si256(at);
    _mm256_storeu_si256(at, _mm256_blendv_epi8(v, LookupAvx2(rows, v), selected[k]));
  }
}

QV_TARGET_AVX2 void MapBytesAvx2(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  const NibbleRows256 rows = LoadNibbleRows256(map);
  __m256i selected[6];
  for (int k = 0; k < 6; ++k) selected[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern.data() + 32 * k));
  std::size_t i = 0;
  for (; i + kStep <= bytes.size(); i += kStep) StepAvx2(bytes.data() + i, rows, selected);
  if (i == bytes.size()) return;
  alignas(32) std::uint8_t rest[kStep] = {};
  const std::size_t n = bytes.size() - i;
  std::memcpy(rest, bytes.data() + i, n);
  StepAvx2(rest, rows, selected);
  std::memcpy(bytes.data() + i, rest, n);
}

// The bytes of the 64-byte piece k of a step that remain, as a write mask.
QV_TARGET_AVX512 QV_ALWAYS_INLINE __mmask64 PieceMask(std::size_t remaining) {
  return remaining >= 64 ? ~__mmask64{0} : (__mmask64{1} << remaining) - 1;
}

QV_TARGET_AVX512 void MapBytesAvx512(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  const MapWordQuarters rows = LoadMapWordQuarters(map);
  __mmask64 selected[3];
  for (int k = 0; k < 3; ++k) selected[k] = _mm512_movepi8_mask(_mm512_loadu_si512(pattern.data() + 64 * k));
  std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (int k = 0; k < 3; ++k) {
      const __m512i v = _mm512_loadu_si512(p + i + 64 * k);
      _mm512_storeu_si512(p + i + 64 * k, _mm512_mask_blend_epi8(selected[k], v, LookupAvx512(rows, v)));
    }
  }
  for (int k = 0; i < n; i += 64, ++k) {
    const __mmask64 live = PieceMask(n - i);
    const __m512i v = _mm512_maskz_loadu_epi8(live, p + i);
    _mm512_mask_storeu_epi8(p + i, live & selected[k], LookupAvx512(rows, v));
  }
}

QV_TARGET_AVX512_VBMI void MapBytesAvx512Vbmi(std::span<std::uint8_t> bytes, const ByteMap& map,
                                              const ChannelPattern& pattern) {
  const MapQuarters t = LoadMapQuarters(map);
  __mmask64 selected[3];
  for (int k = 0; k < 3; ++k) selected[k] = _mm512_movepi8_mask(_mm512_loadu_si512(pattern.data() + 64 * k));
  std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (int k = 0; k < 3; ++k) {
      const __m512i v = _mm512_loadu_si512(p + i + 64 * k);
      _mm512_storeu_si512(p + i + 64 * k, _mm512_mask_blend_epi8(selected[k], v, LookupVbmi(t, v)));
    }
  }
  for (int k = 0; i < n; i += 64, ++k) {
    const __mmask64 live = PieceMask(n - i);
    const __m512i v = _mm512_maskz_loadu_epi8(live, p + i);
    _mm512_mask_storeu_epi8(p + i, live & selected[k], LookupVbmi(t, v));
  }
}

#endif

}  // namespace

#if QV_HAS_X86_LEVELS
const LevelKernels<MapBytesFn> kMapBytesKernels{MapBytesBaseline, MapBytesAvx2, MapBytesAvx512, MapBytesAvx512Vbmi};
#else
const LevelKernels<MapBytesFn> kMapBytesKernels{MapBytesBaseline};
#endif

}  // namespace qv
