// Vector lookups of a 256-entry byte map, one per instruction-set level, for the fast
// loops that map bytes (the byte map itself, the luminance threshold). Each takes a
// vector of byte values and gives the vector of their map entries. Only for
// translation units that include <immintrin.h> on x86.
#pragma once

#include <immintrin.h>

#include "frame/byte_map.h"
#include "frame/dispatch.h"

namespace qv {

// AVX2 and AVX-512 BW: vpshufb looks up 16 entries by the low nibble; one lookup per
// value of the high nibble, merged where the high nibble matches. The map is held as
// its sixteen 16-entry rows, each repeated in every 128-bit lane.
struct NibbleRows256 {
  __m256i row[16];
};

QV_TARGET_AVX2 QV_ALWAYS_INLINE NibbleRows256 LoadNibbleRows256(const ByteMap& map) {
  NibbleRows256 rows;
  for (int h = 0; h < 16; ++h) {
    rows.row[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map.data() + 16 * h)));
  }
  return rows;
}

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

struct NibbleRows512 {
  __m512i row[16];
};

QV_TARGET_AVX512 QV_ALWAYS_INLINE NibbleRows512 LoadNibbleRows512(const ByteMap& map) {
  NibbleRows512 rows;
  for (int h = 0; h < 16; ++h) {
    // The zero-masked form: the plain one trips an uninitialised-value warning in
    // GCC 12's header.
    rows.row[h] =
        _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.data() + 16 * h)));
  }
  return rows;
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i LookupAvx512(const NibbleRows512& rows, __m512i v) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_and_si512(v, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
  __m512i result = _mm512_shuffle_epi8(rows.row[0], low);
  for (int h = 1; h < 16; ++h) {
    const __mmask64 here = _mm512_cmpeq_epi8_mask(high, _mm512_set1_epi8(static_cast<char>(h)));
    result = _mm512_mask_shuffle_epi8(result, here, rows.row[h], low);
  }
  return result;
}

// AVX-512 VBMI: vpermi2b looks up 128 entries at once; two of them cover the map, and
// the top bit of each byte picks the half.
struct MapQuarters {
  __m512i q0, q1, q2, q3;
};

QV_TARGET_AVX512_VBMI QV_ALWAYS_INLINE MapQuarters LoadMapQuarters(const ByteMap& map) {
  return {_mm512_loadu_si512(map.data()), _mm512_loadu_si512(map.data() + 64), _mm512_loadu_si512(map.data() + 128),
          _mm512_loadu_si512(map.data() + 192)};
}

QV_TARGET_AVX512_VBMI QV_ALWAYS_INLINE __m512i LookupVbmi(const MapQuarters& t, __m512i v) {
  const __m512i low = _mm512_permutex2var_epi8(t.q0, v, t.q1);   // entries 0 … 127
  const __m512i high = _mm512_permutex2var_epi8(t.q2, v, t.q3);  // entries 128 … 255
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
}

}  // namespace qv
