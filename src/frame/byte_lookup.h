// Vector lookups of a 256-entry byte map, one per instruction-set level, for the fast
// loops that map bytes (the byte map itself, the luminance threshold). Each takes a
// vector of byte values and gives the vector of their map entries. Only for
// translation units that include <immintrin.h> on x86.
#pragma once

#include <immintrin.h>

#include "frame/byte_map.h"
#include "frame/dispatch.h"

namespace qv {

// AVX2: vpshufb looks up 16 entries by the low nibble; one lookup per value of the
// high nibble, merged where the high nibble matches. The map is held as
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

// AVX-512 BW: no byte permute, but vpermi2w looks up 64 words at once. The map is
// held as 128 words, entry pair (2j, 2j + 1) in word j, in four vectors. Each byte v
// of a word lane finds word v >> 1 (two lookups and a blend on v's top bit) and takes
// its low or high byte by v's lowest bit; the even and the odd bytes of the lanes go
// through this one after the other.
struct MapWordQuarters {
  __m512i w0, w1, w2, w3;
};

QV_TARGET_AVX512 QV_ALWAYS_INLINE MapWordQuarters LoadMapWordQuarters(const ByteMap& map) {
  // Little-endian: bytes 2j and 2j + 1 of the map are already word j.
  return {_mm512_loadu_si512(map.data()), _mm512_loadu_si512(map.data() + 64), _mm512_loadu_si512(map.data() + 128),
          _mm512_loadu_si512(map.data() + 192)};
}

QV_TARGET_AVX512 QV_ALWAYS_INLINE __m512i LookupAvx512(const MapWordQuarters& t, __m512i v) {
  const __m512i lowByte = _mm512_set1_epi16(0x00FF);
  // Even bytes: value e = v & 0xFF, word e >> 1, byte e & 1 of it, into the low byte.
  const __m512i even = _mm512_and_si512(v, lowByte);
  const __m512i evenWordIndex = _mm512_srli_epi16(even, 1);
  const __m512i evenWord =
      _mm512_mask_blend_epi16(_mm512_test_epi16_mask(v, _mm512_set1_epi16(0x0080)),
                              _mm512_permutex2var_epi16(t.w0, evenWordIndex, t.w1),
                              _mm512_permutex2var_epi16(t.w2, evenWordIndex, t.w3));
  const __m512i evenShift = _mm512_slli_epi16(_mm512_and_si512(v, _mm512_set1_epi16(0x0001)), 3);
  const __m512i evenResult = _mm512_and_si512(_mm512_srlv_epi16(evenWord, evenShift), lowByte);
  // Odd bytes: value o = v >> 8, word o >> 1, byte o & 1 of it, into the high byte.
  const __m512i oddWordIndex = _mm512_srli_epi16(v, 9);
  const __m512i oddWord =
      _mm512_mask_blend_epi16(_mm512_test_epi16_mask(v, _mm512_set1_epi16(static_cast<short>(0x8000))),
                              _mm512_permutex2var_epi16(t.w0, oddWordIndex, t.w1),
                              _mm512_permutex2var_epi16(t.w2, oddWordIndex, t.w3));
  // An even o has its entry in the low byte, which moves up by 8.
  const __m512i oddShift = _mm512_srli_epi16(_mm512_andnot_si512(v, _mm512_set1_epi16(0x0100)), 5);
  const __m512i oddResult = _mm512_andnot_si512(lowByte, _mm512_sllv_epi16(oddWord, oddShift));
  return _mm512_or_si512(evenResult, oddResult);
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
