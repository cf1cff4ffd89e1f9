// The vector loops of a byte map, one per instruction-set level.
//
// Each vector loop steps 192 bytes (three 64-byte, six 32-byte or twelve 16-byte vectors),
// so the channel pattern of every vector is the same in every step; the last, shorter
// step is either masked (AVX-512) or done on a copy of the remaining bytes in a
// 192-byte buffer, of which only those bytes are written back.
//   AVX-512 VBMI: vpermi2b looks up 128 entries at once; two of them cover the map,
//                 and the top bit of each byte picks the half.
//   AVX-512 BW, AVX2: vpshufb looks up 16 entries by the low nibble; one lookup per
//                 value of the high nibble, merged where the high nibble matches.
//   baseline (SSE2 has no byte shuffle): a scalar lookup per selected byte, as the
//                 reference loops do.
#include "frame/byte_map.h"

#include <cstring>

#if QV_HAS_X86_LEVELS
#include <immintrin.h>
#endif

namespace qv {
namespace {

constexpr std::size_t kStep = kChannelPatternBytes;

void MapBytesBaseline(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  // The selected bytes are looked up one by one, one channel at a time, the others
  // not visited; a run that is not whole pixels (a row with its fill bytes) is
  // covered all the same. This is the reference loop's own work: without a byte
  // shuffle there is nothing faster to do. (One pass over every byte is slower: the
  // compiler turns it into a vector loop that assembles its lookups lane by lane.)
  const ByteMap& table = map;
  std::uint8_t* const p = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t c = 0; c < kPixelBytes; ++c) {
    if (pattern[c] == 0) continue;
    for (std::size_t i = c; i < n; i += kPixelBytes) p[i] = table[p[i]];
  }
}

#if QV_HAS_X86_LEVELS

// The map as sixteen 16-entry rows, each repeated in every 128-bit lane.
struct NibbleRows256 {
  __m256i row[16];
};

QV_TARGET_AVX2 QV_ALWAYS_INLINE __m256i LookupAvx2(const NibbleRows256& rows, __m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_and_si256(v, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  __m256i result = _mm256_shuffle_epi8(rows.row[0], low);
  for (int h = 1; h < 16; ++h) {
    const __m256i here = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(h)));
    result = _mm256_blendv_epi8(result, _mm256_shuffle_epi8(rows.row[h], low), here);
  }
  return result;
}

QV_TARGET_AVX2 QV_ALWAYS_INLINE void StepAvx2(std::uint8_t* p, const NibbleRows256& rows, const __m256i (&selected)[6]) {
  for (int k = 0; k < 6; ++k) {
    auto* at = reinterpret_cast<__m256i*>(p + 32 * k);
    const __m256i v = _mm256_loadu_si256(at);
    _mm256_storeu_si256(at, _mm256_blendv_epi8(v, LookupAvx2(rows, v), selected[k]));
  }
}

QV_TARGET_AVX2 void MapBytesAvx2(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  NibbleRows256 rows;
  for (int h = 0; h < 16; ++h) {
    rows.row[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map.data() + 16 * h)));
  }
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

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i LookupAvx512(const __m512i (&rows)[16], __m512i v) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_and_si512(v, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
  __m512i result = _mm512_shuffle_epi8(rows[0], low);
  for (int h = 1; h < 16; ++h) {
    const __mmask64 here = _mm512_cmpeq_epi8_mask(high, _mm512_set1_epi8(static_cast<char>(h)));
    result = _mm512_mask_shuffle_epi8(result, here, rows[h], low);
  }
  return result;
}

// The bytes of the 64-byte piece k of a step that remain, as a write mask.
QV_TARGET_AVX512 QV_ALWAYS_INLINE __mmask64 PieceMask(std::size_t remaining) {
  return remaining >= 64 ? ~__mmask64{0} : (__mmask64{1} << remaining) - 1;
}

QV_TARGET_AVX512 void MapBytesAvx512(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  __m512i rows[16];
  for (int h = 0; h < 16; ++h) {
    // The zero-masked form: the plain one trips an uninitialised-value warning in
    // GCC 12's header.
    rows[h] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.data() + 16 * h)));
  }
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

struct Quarters {
  __m512i q0, q1, q2, q3;
};

QV_TARGET_AVX512_VBMI QV_ALWAYS_INLINE __m512i LookupVbmi(const Quarters& t, __m512i v) {
  const __m512i low = _mm512_permutex2var_epi8(t.q0, v, t.q1);   // entries 0 … 127
  const __m512i high = _mm512_permutex2var_epi8(t.q2, v, t.q3);  // entries 128 … 255
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
}

QV_TARGET_AVX512_VBMI void MapBytesAvx512Vbmi(std::span<std::uint8_t> bytes, const ByteMap& map,
                                              const ChannelPattern& pattern) {
  const Quarters t{_mm512_loadu_si512(map.data()), _mm512_loadu_si512(map.data() + 64),
                   _mm512_loadu_si512(map.data() + 128), _mm512_loadu_si512(map.data() + 192)};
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
