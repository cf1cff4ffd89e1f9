// The vector layer: one traits struct per instruction-set level, so that a fast
// kernel is written once and compiled at every level.
//
// How a kernel is written
//   A `*_fast.cpp` file writes each kernel as a template over a traits type V
//   (`template <class V> void MapBytes(...)`) using only V's members: V::Vec, V::Load,
//   V::Select, V::Lookup, ... . The file then includes frame/simd_each_level.h,
//   which includes the file again once per level, each time inside that level's
//   namespace (level_sse2, level_avx2, level_avx512, level_vbmi, level_neon or
//   level_portable) and inside a region that compiles every function for the level
//   (`#pragma GCC target`, or clang's attribute push: the same features as the
//   QV_TARGET_* marks). QV_SIMD_KERNELS(MapBytes) then names the instantiations in a
//   LevelKernels table. A template body is needed twice over: a function marked for
//   a level cannot inline an always-inline function of that level through an
//   unmarked template, and `if constexpr` on V's capabilities discards a branch only
//   in a template.
//
//     #if !defined(QV_SIMD_PASS)
//     #include "frame/simd.h"        // and whatever else the file needs: the body
//     ...                            // itself includes nothing
//     #define QV_SIMD_BODY "maps/example_fast.cpp"
//     #include "frame/simd_each_level.h"
//     namespace qv {
//     const LevelKernels<ExampleFn> kExampleKernels = QV_SIMD_KERNELS(Example);
//     }
//     #else
//     template <class V> void Example(std::span<std::uint8_t> bytes) { ... }
//     #endif
//
// What a level has
//   Every vector level: Vec and Mask (a byte-lane mask: a vector of 0x00/0xFF bytes,
//   or an AVX-512 k register), kBytes, kLanes32; Load/Store (unaligned),
//   StoreStreaming (to a kBytes-aligned address, past the caches where the level can:
//   for results too large to stay cached; a thread that streamed calls EndStreaming
//   before another thread may read what it wrote),
//   LoadPartial/StorePartial (the first n bytes, the rest of the vector 0; bytes past
//   n neither read nor written), LoadFirst<N>/StoreFirst<N> (the same with a constant
//   N), Zero, Set8/Set16/Set32, MaskFromBytes, Select, And/Or/AndNot, Add8/16/32,
//   Sub32, AddSatU8/AddSatU16, shifts of 16- and 32-bit lanes, MulAddPairs
//   (pmaddwd: i16 pairs to i32), MulHighU16, Equal8, PackU16ToU8, WidenLowU8 /
//   WidenHighU8, ShiftBytesDown<D>/ShiftBytesUp<D> (the whole vector, zeros in) and
//   ShiftBytesDownFrom<D>/ShiftBytesUpFrom<D> (the neighbouring vector's bytes in).
//   Where kByteShuffle: Shuffle8 (a byte shuffle within each 16-byte lane, indices
//   0 … 15 or 0x80 for 0), PackU32ToU16, Transpose32 (kLanes32 vectors as a square of
//   32-bit lanes), WidenPixels3/NarrowPixels3 (3-byte pixels to and from 32-bit
//   lanes), LoadPixelQuads/StorePixelQuads/PixelOrderFromQuads (four 3-byte pixels in each 16-byte
//   lane, and bytes packed from such groups put back in pixel order), SpreadTriples
//   (byte j into bytes 3j … 3j + 2 of three vectors).
//   Byte distances: AbsDiffU8 (|a − b|; one instruction where kOneStepAbsDiffU8, else
//   three), CircularDistanceU8 (min(|a − b|, 256 − |a − b|), from one subtraction:
//   two instructions from SSSE3 on).
//   Where kByteLookup: ByteTable, LoadByteTable, Lookup (a 256-entry byte map, each
//   level in its own form: nibble vpshufb at AVX2, vpermi2w at AVX-512 BW, vpermi2b at
//   VBMI, tbl/tbx on NEON).
//   Avx2Lane is AVX2 on 16-byte vectors (SSE2's members, with palignr and pblendvb).
//   SSE2 (the x86-64 baseline) has no byte shuffle: kernels that need one take their
//   scalar path there. `Scalar` (a build with no vector level) has no vector at all.
//
// New operations go into every struct that can give them exactly; a level that
// cannot leaves them out and says so in its capability flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/dispatch.h"

#if QV_HAS_X86_LEVELS
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QV_HAS_NEON_LEVEL 1
#else
#define QV_HAS_NEON_LEVEL 0
#endif

// Regions whose functions are compiled for one level (see simd_each_level.h).
#define QV_SIMD_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QV_SIMD_BEGIN_TARGET(features) \
  QV_SIMD_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define QV_SIMD_END_TARGET QV_SIMD_PRAGMA(clang attribute pop)
#else
#define QV_SIMD_BEGIN_TARGET(features) QV_SIMD_PRAGMA(GCC push_options) QV_SIMD_PRAGMA(GCC target(features))
#define QV_SIMD_END_TARGET QV_SIMD_PRAGMA(GCC pop_options)
#endif

namespace qv::simd {

// The 16-byte index of Shuffle8 that widens four 3-byte pixels to 32-bit lanes, and
// the one that narrows them back (the last four bytes 0).
inline constexpr std::array<std::uint8_t, 16> kWidenPixels3 = {0, 1, 2, 0x80, 3, 4, 5, 0x80,
                                                               6, 7, 8, 0x80, 9, 10, 11, 0x80};
inline constexpr std::array<std::uint8_t, 16> kNarrowPixels3 = {0, 1, 2, 4, 5, 6, 8, 9,
                                                                10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};

// SpreadTriples' indices: byte b of the three vectors out takes byte b / 3 of y. Where
// a level cannot move bytes across its 16-byte lanes, a dword permute first brings
// dwords d0 … d0 + 3 into each lane (d0 the dword of the lane's first byte), then a
// shuffle within the lane picks the bytes.
template <std::size_t kBytes>
constexpr std::size_t TripleFirstDword(std::size_t s, std::size_t lane) {
  return (kBytes * s + 16 * lane) / 3 / 4;
}
template <std::size_t kBytes>
constexpr std::array<std::int32_t, kBytes / 4> TripleDwords(std::size_t s) {
  std::array<std::int32_t, kBytes / 4> index{};
  for (std::size_t lane = 0; lane < kBytes / 16; ++lane) {
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t d = TripleFirstDword<kBytes>(s, lane) + j;
      index[4 * lane + j] = static_cast<std::int32_t>(d < kBytes / 4 ? d : kBytes / 4 - 1);
    }
  }
  return index;
}
template <std::size_t kBytes>
constexpr std::array<std::uint8_t, kBytes> TripleBytesInLanes(std::size_t s) {
  std::array<std::uint8_t, kBytes> index{};
  for (std::size_t i = 0; i < kBytes; ++i) {
    index[i] = static_cast<std::uint8_t>((kBytes * s + i) / 3 - 4 * TripleFirstDword<kBytes>(s, i / 16));
  }
  return index;
}
template <std::size_t kBytes>
constexpr std::array<std::uint8_t, kBytes> TripleBytes(std::size_t s) {
  std::array<std::uint8_t, kBytes> index{};
  for (std::size_t i = 0; i < kBytes; ++i) index[i] = static_cast<std::uint8_t>((kBytes * s + i) / 3);
  return index;
}
template <std::size_t kBytes>
alignas(64) inline constexpr std::array<std::int32_t, kBytes / 4> kTripleDwords[3] = {
    TripleDwords<kBytes>(0), TripleDwords<kBytes>(1), TripleDwords<kBytes>(2)};
template <std::size_t kBytes>
alignas(64) inline constexpr std::array<std::uint8_t, kBytes> kTripleBytesInLanes[3] = {
    TripleBytesInLanes<kBytes>(0), TripleBytesInLanes<kBytes>(1), TripleBytesInLanes<kBytes>(2)};
template <std::size_t kBytes>
alignas(64) inline constexpr std::array<std::uint8_t, kBytes> kTripleBytes[3] = {
    TripleBytes<kBytes>(0), TripleBytes<kBytes>(1), TripleBytes<kBytes>(2)};

// Makes the compiler hold v in a register from here on: a value loaded once and used
// by several instructions is otherwise often loaded again by each of them (a memory
// operand), which costs where loads bound a loop. Changes nothing else. GCC needs it;
// clang checks the operand's width against the features of this helper rather than
// of the kernel it is inlined into, and refuses a 256- or 512-bit one, so clang
// builds go without.
template <class Vec>
QV_ALWAYS_INLINE void KeepInRegister(Vec& v) {
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
  asm("" : "+v"(v));
#elif defined(__GNUC__) && !defined(__clang__) && defined(__aarch64__)
  asm("" : "+w"(v));
#else
  (void)v;
#endif
}

// A build with no vector level: kernels take their scalar paths.
struct Scalar {
  static constexpr bool kVector = false;
  static constexpr bool kByteShuffle = false;
  static constexpr bool kByteLookup = false;
};

}  // namespace qv::simd

#if QV_HAS_X86_LEVELS || defined(__SSE2__)

namespace qv::simd {

// ---------------------------------------------------------------------------------
// SSE2: 16 bytes; the x86-64 baseline. No byte shuffle.
struct Sse2 {
  using Vec = __m128i;
  using Mask = __m128i;
  static constexpr bool kVector = true;
  static constexpr bool kByteShuffle = false;
  static constexpr bool kByteLookup = false;
  static constexpr bool kOneStepAbsDiffU8 = false;
  static constexpr std::size_t kBytes = 16;
  static constexpr std::size_t kLanes32 = 4;

  static QV_ALWAYS_INLINE Vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static QV_ALWAYS_INLINE void Store(void* p, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static QV_ALWAYS_INLINE void StoreStreaming(void* p, Vec v) { _mm_stream_si128(static_cast<__m128i*>(p), v); }
  static QV_ALWAYS_INLINE void EndStreaming() { _mm_sfence(); }
  static QV_ALWAYS_INLINE Vec LoadPartial(const void* p, std::size_t n) {
    alignas(64) std::uint8_t buffer[kBytes] = {};
    std::memcpy(buffer, p, n);
    return Load(buffer);
  }
  static QV_ALWAYS_INLINE void StorePartial(void* p, std::size_t n, Vec v) {
    alignas(16) std::uint8_t buffer[kBytes];
    Store(buffer, v);
    std::memcpy(p, buffer, n);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE Vec LoadFirst(const void* p) {
    if constexpr (N == 16) return Load(p);
    if constexpr (N == 8) return _mm_loadl_epi64(static_cast<const __m128i*>(p));
    if constexpr (N != 16 && N != 8) return LoadPartial(p, N);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE void StoreFirst(void* p, Vec v) {
    if constexpr (N == 16) Store(p, v);
    if constexpr (N == 8) _mm_storel_epi64(static_cast<__m128i*>(p), v);
    if constexpr (N != 16 && N != 8) StorePartial(p, N, v);
  }

  static QV_ALWAYS_INLINE Vec Zero() { return _mm_setzero_si128(); }
  static QV_ALWAYS_INLINE Vec Set8(std::uint8_t x) { return _mm_set1_epi8(static_cast<char>(x)); }
  static QV_ALWAYS_INLINE Vec Set16(std::int16_t x) { return _mm_set1_epi16(x); }
  static QV_ALWAYS_INLINE Vec Set32(std::int32_t x) { return _mm_set1_epi32(x); }

  static QV_ALWAYS_INLINE Mask MaskFromBytes(const void* p) { return Load(p); }
  static QV_ALWAYS_INLINE Vec Select(Mask m, Vec yes, Vec no) {
    return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no));
  }
  static QV_ALWAYS_INLINE Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static QV_ALWAYS_INLINE Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static QV_ALWAYS_INLINE Vec AndNot(Vec a, Vec b) { return _mm_andnot_si128(b, a); }  // a & ~b

  static QV_ALWAYS_INLINE Vec Add8(Vec a, Vec b) { return _mm_add_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec Add16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Add32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec Sub32(Vec a, Vec b) { return _mm_sub_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU8(Vec a, Vec b) { return _mm_adds_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU16(Vec a, Vec b) { return _mm_adds_epu16(a, b); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v) { return _mm_srli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft16(Vec v) { return _mm_slli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU32(Vec v) { return _mm_srli_epi32(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS32(Vec v) { return _mm_srai_epi32(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft32(Vec v) { return _mm_slli_epi32(v, S); }
  static QV_ALWAYS_INLINE Vec MulAddPairs(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MulHighU16(Vec a, Vec b) { return _mm_mulhi_epu16(a, b); }
  static QV_ALWAYS_INLINE Mask Equal8(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8(Vec a, Vec b) { return _mm_packus_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec WidenLowU8(Vec v) { return _mm_unpacklo_epi8(v, Zero()); }
  static QV_ALWAYS_INLINE Vec WidenHighU8(Vec v) { return _mm_unpackhi_epi8(v, Zero()); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDown(Vec v) { return _mm_srli_si128(v, D); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUp(Vec v) { return _mm_slli_si128(v, D); }
  // The same with the neighbouring vector's bytes in place of the zeros: v's bytes
  // from D on, then next's first D; previous's last D bytes, then v's.
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) {
    return _mm_or_si128(_mm_srli_si128(v, D), _mm_slli_si128(next, 16 - D));
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return _mm_or_si128(_mm_slli_si128(v, D), _mm_srli_si128(previous, 16 - D));
  }

  // Four rows of four 32-bit lanes: v[i] lane k becomes v[k] lane i.
  static QV_ALWAYS_INLINE void Transpose32(Vec (&v)[kLanes32]) {
    const Vec t0 = _mm_unpacklo_epi32(v[0], v[1]);
    const Vec t1 = _mm_unpackhi_epi32(v[0], v[1]);
    const Vec t2 = _mm_unpacklo_epi32(v[2], v[3]);
    const Vec t3 = _mm_unpackhi_epi32(v[2], v[3]);
    v[0] = _mm_unpacklo_epi64(t0, t2);
    v[1] = _mm_unpackhi_epi64(t0, t2);
    v[2] = _mm_unpacklo_epi64(t1, t3);
    v[3] = _mm_unpackhi_epi64(t1, t3);
  }

  // The first n ≤ kBytes bytes: a plain load or store when n is kBytes, else as
  // LoadPartial / StorePartial (for loops whose last vector is shorter).
  static QV_ALWAYS_INLINE Vec LoadUpTo(const void* p, std::size_t n) { return n == kBytes ? Load(p) : LoadPartial(p, n); }
  static QV_ALWAYS_INLINE void StoreUpTo(void* p, std::size_t n, Vec v) {
    if (n == kBytes) Store(p, v); else StorePartial(p, n, v);
  }
  // ---- Arithmetic of the filters: signed 16- and 32-bit lanes, byte distances. ----
  static QV_ALWAYS_INLINE Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static QV_ALWAYS_INLINE Vec Sub16(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Mul16(Vec a, Vec b) { return _mm_mullo_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MaxS16(Vec a, Vec b) { return _mm_max_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MinS16(Vec a, Vec b) { return _mm_min_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatS16(Vec a, Vec b) { return _mm_adds_epi16(a, b); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS16(Vec v) { return _mm_srai_epi16(v, S); }
  static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v, int count) { return _mm_srl_epi16(v, _mm_cvtsi32_si128(count)); }
  // |v|, with −32,768 staying 0x8000 (SSE2 has no pabsw: (v ^ sign) − sign).
  static QV_ALWAYS_INLINE Vec AbsS16(Vec v) {
    const Vec sign = _mm_srai_epi16(v, 15);
    return _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
  }
  static QV_ALWAYS_INLINE Vec AbsS32(Vec v) {
    const Vec sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
  }
  // SSE2 has no 32-bit min and max: compare and select.
  static QV_ALWAYS_INLINE Vec MaxS32(Vec a, Vec b) { return Select(_mm_cmpgt_epi32(a, b), a, b); }
  static QV_ALWAYS_INLINE Vec MinS32(Vec a, Vec b) { return Select(_mm_cmpgt_epi32(a, b), b, a); }
  // (x × m) >> shift in every 32-bit lane, the product in 64 bits (x, m < 2^32, and a
  // result below 2^32).
  static QV_ALWAYS_INLINE Vec MulShiftRightU32(Vec x, Vec m, int shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const Vec even = _mm_srl_epi64(_mm_mul_epu32(x, m), count);
    const Vec odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), m), count);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
  }
  static QV_ALWAYS_INLINE Vec PackS32ToS16(Vec a, Vec b) { return _mm_packs_epi32(a, b); }
  // The bytes of a and b side by side, as WidenLowU8 / WidenHighU8 order the lanes.
  static QV_ALWAYS_INLINE Vec InterleaveLow8(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveHigh8(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
  // WidenLowU8(a) + WidenLowU8(b), and the same of the high halves.
  static QV_ALWAYS_INLINE Vec WidenAddLowU8(Vec a, Vec b) { return _mm_add_epi16(WidenLowU8(a), WidenLowU8(b)); }
  static QV_ALWAYS_INLINE Vec WidenAddHighU8(Vec a, Vec b) { return _mm_add_epi16(WidenHighU8(a), WidenHighU8(b)); }
  // The first and the second half of the bytes widened in their order, and packed
  // back in their order.
  static QV_ALWAYS_INLINE Vec WidenFirstHalfU8(Vec v) { return WidenLowU8(v); }
  static QV_ALWAYS_INLINE Vec WidenSecondHalfU8(Vec v) { return WidenHighU8(v); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8InOrder(Vec a, Vec b) { return _mm_packus_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec SubSatU8(Vec a, Vec b) { return _mm_subs_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MinU8(Vec a, Vec b) { return _mm_min_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MaxU8(Vec a, Vec b) { return _mm_max_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AbsDiffU8(Vec a, Vec b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
  // No pabsb before SSSE3: the smaller of d and −d, as unsigned bytes.
  static QV_ALWAYS_INLINE Vec CircularDistanceU8(Vec a, Vec b) {
    return _mm_min_epu8(_mm_sub_epi8(a, b), _mm_sub_epi8(b, a));
  }
  static QV_ALWAYS_INLINE Mask GreaterEqualU8(Vec a, Vec b) { return _mm_cmpeq_epi8(_mm_max_epu8(a, b), a); }
  static QV_ALWAYS_INLINE Mask LessEqualU8(Vec a, Vec b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, b), a); }
  static QV_ALWAYS_INLINE Mask AndMasks(Mask a, Mask b) { return _mm_and_si128(a, b); }
};

}  // namespace qv::simd

#endif  // SSE2

#if QV_HAS_X86_LEVELS

namespace qv::simd {

QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX2)

// ---------------------------------------------------------------------------------
// AVX2: 32 bytes, two 16-byte lanes.
struct Avx2 {
  using Vec = __m256i;
  using Mask = __m256i;
  static constexpr bool kVector = true;
  static constexpr bool kByteShuffle = true;
  static constexpr bool kByteLookup = true;
  static constexpr bool kOneStepAbsDiffU8 = false;
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kLanes32 = 8;

  static QV_ALWAYS_INLINE Vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static QV_ALWAYS_INLINE void Store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static QV_ALWAYS_INLINE void StoreStreaming(void* p, Vec v) { _mm256_stream_si256(static_cast<__m256i*>(p), v); }
  static QV_ALWAYS_INLINE void EndStreaming() { _mm_sfence(); }
  static QV_ALWAYS_INLINE Vec LoadPartial(const void* p, std::size_t n) {
    alignas(64) std::uint8_t buffer[kBytes] = {};
    std::memcpy(buffer, p, n);
    return Load(buffer);
  }
  static QV_ALWAYS_INLINE void StorePartial(void* p, std::size_t n, Vec v) {
    alignas(32) std::uint8_t buffer[kBytes];
    Store(buffer, v);
    std::memcpy(p, buffer, n);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE Vec LoadFirst(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if constexpr (N == 32) return Load(p);
    if constexpr (N == 24) {
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 16));
      return _mm256_inserti128_si256(_mm256_castsi128_si256(head), tail, 1);
    }
    if constexpr (N != 32 && N != 24) return LoadPartial(p, N);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE void StoreFirst(void* p, Vec v) {
    auto* b = static_cast<std::uint8_t*>(p);
    if constexpr (N == 32) Store(p, v);
    if constexpr (N == 24) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_castsi256_si128(v));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(b + 16), _mm256_extracti128_si256(v, 1));
    }
    if constexpr (N != 32 && N != 24) StorePartial(p, N, v);
  }

  static QV_ALWAYS_INLINE Vec Zero() { return _mm256_setzero_si256(); }
  static QV_ALWAYS_INLINE Vec Set8(std::uint8_t x) { return _mm256_set1_epi8(static_cast<char>(x)); }
  static QV_ALWAYS_INLINE Vec Set16(std::int16_t x) { return _mm256_set1_epi16(x); }
  static QV_ALWAYS_INLINE Vec Set32(std::int32_t x) { return _mm256_set1_epi32(x); }

  static QV_ALWAYS_INLINE Mask MaskFromBytes(const void* p) { return Load(p); }
  static QV_ALWAYS_INLINE Vec Select(Mask m, Vec yes, Vec no) { return _mm256_blendv_epi8(no, yes, m); }
  static QV_ALWAYS_INLINE Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static QV_ALWAYS_INLINE Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static QV_ALWAYS_INLINE Vec AndNot(Vec a, Vec b) { return _mm256_andnot_si256(b, a); }

  static QV_ALWAYS_INLINE Vec Add8(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec Sub32(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU8(Vec a, Vec b) { return _mm256_adds_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU16(Vec a, Vec b) { return _mm256_adds_epu16(a, b); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v) { return _mm256_srli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft16(Vec v) { return _mm256_slli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU32(Vec v) { return _mm256_srli_epi32(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS32(Vec v) { return _mm256_srai_epi32(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft32(Vec v) { return _mm256_slli_epi32(v, S); }
  static QV_ALWAYS_INLINE Vec MulAddPairs(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MulHighU16(Vec a, Vec b) { return _mm256_mulhi_epu16(a, b); }
  static QV_ALWAYS_INLINE Mask Equal8(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec PackU32ToU16(Vec a, Vec b) { return _mm256_packus_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec WidenLowU8(Vec v) { return _mm256_unpacklo_epi8(v, Zero()); }
  static QV_ALWAYS_INLINE Vec WidenHighU8(Vec v) { return _mm256_unpackhi_epi8(v, Zero()); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDown(Vec v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUp(Vec v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 16 - D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, next, 0x21), v, D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(previous, v, 0x21), 16 - D);
  }

  static QV_ALWAYS_INLINE Vec Shuffle8(Vec v, Vec index) { return _mm256_shuffle_epi8(v, index); }
  // Index of a 16-byte pattern repeated in every lane.
  static QV_ALWAYS_INLINE Vec LaneIndex(const std::array<std::uint8_t, 16>& index) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(index.data())));
  }

  // Eight 3-byte pixels (the first 24 bytes) to 32-bit lanes, and back.
  static QV_ALWAYS_INLINE Vec WidenPixels3(Vec v) {
    return Shuffle8(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5)),
                    LaneIndex(kWidenPixels3));
  }
  static QV_ALWAYS_INLINE Vec NarrowPixels3(Vec v) {
    return _mm256_permutevar8x32_epi32(Shuffle8(v, LaneIndex(kNarrowPixels3)),
                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0));
  }

  // Lane k holds bytes p[12k, 12k + 16): four pixels and four bytes more (28 bytes
  // are read). PixelOrderFromQuads takes the bytes packed from four such groups
  // (lane k holding pixels 4k … 4k + 3 of each group, as PackU32ToU16 and
  // PackU16ToU8 leave them) into pixel order; SpreadTriples puts byte j of y into
  // bytes 3j, 3j + 1, 3j + 2 of out.
  static constexpr std::size_t kPixelQuadReach = 28;
  static QV_ALWAYS_INLINE Vec LoadPixelQuads(const std::uint8_t* p) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p));
  }
  // The first 12 bytes of each lane to p[12k, 12k + 12): the inverse of LoadPixelQuads
  // for four pixels a lane (nothing else is written).
  static QV_ALWAYS_INLINE void StorePixelQuads(std::uint8_t* p, Vec v) {
    const __m128i halves[2] = {_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)};
    for (int h = 0; h < 2; ++h) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12 * h), halves[h]);
      const auto last = static_cast<std::uint32_t>(_mm_extract_epi32(halves[h], 2));
      std::memcpy(p + 12 * h + 8, &last, 4);
    }
  }
  static QV_ALWAYS_INLINE Vec PixelOrderFromQuads(Vec v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  static QV_ALWAYS_INLINE void SpreadTriples(Vec y, Vec (&out)[3]) {
    for (std::size_t s = 0; s < 3; ++s) {
      out[s] = Shuffle8(_mm256_permutevar8x32_epi32(y, Load(kTripleDwords<kBytes>[s].data())),
                        Load(kTripleBytesInLanes<kBytes>[s].data()));
    }
  }

  // Eight rows of eight 32-bit lanes: v[i] lane k becomes v[k] lane i.
  static QV_ALWAYS_INLINE void Transpose32(Vec (&v)[kLanes32]) {
    Vec t[8];
    for (int k = 0; k < 8; k += 2) {
      t[k] = _mm256_unpacklo_epi32(v[k], v[k + 1]);
      t[k + 1] = _mm256_unpackhi_epi32(v[k], v[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
      v[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
      v[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
      v[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
      v[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    // v[4q + m], lane b: rows 4q … 4q + 3 of column 4b + m.
    for (int m = 0; m < 4; ++m) {
      t[m] = _mm256_permute2x128_si256(v[m], v[m + 4], 0x20);
      t[m + 4] = _mm256_permute2x128_si256(v[m], v[m + 4], 0x31);
    }
    for (int k = 0; k < 8; ++k) v[k] = t[k];
  }

  // vpshufb looks up 16 entries by the low nibble; one lookup per value of the high
  // nibble, merged where the high nibble matches. The map is held as its sixteen
  // 16-entry rows, each repeated in both lanes.
  struct ByteTable {
    Vec row[16];
  };
  static QV_ALWAYS_INLINE ByteTable LoadByteTable(const std::uint8_t* map) {
    ByteTable table;
    for (int h = 0; h < 16; ++h) {
      table.row[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16 * h)));
    }
    return table;
  }
  static QV_ALWAYS_INLINE Vec Lookup(const ByteTable& table, Vec v) {
    const Vec nibble = Set8(0x0F);
    const Vec low = And(v, nibble);
    const Vec high = And(_mm256_srli_epi16(v, 4), nibble);
    Vec result = _mm256_shuffle_epi8(table.row[0], low);
    for (int h = 1; h < 16; ++h) {
      const Vec here = _mm256_cmpeq_epi8(high, Set8(static_cast<std::uint8_t>(h)));
      result = _mm256_blendv_epi8(result, _mm256_shuffle_epi8(table.row[h], low), here);
    }
    return result;
  }

  // The first n ≤ kBytes bytes: a plain load or store when n is kBytes, else as
  // LoadPartial / StorePartial (for loops whose last vector is shorter).
  static QV_ALWAYS_INLINE Vec LoadUpTo(const void* p, std::size_t n) { return n == kBytes ? Load(p) : LoadPartial(p, n); }
  static QV_ALWAYS_INLINE void StoreUpTo(void* p, std::size_t n, Vec v) {
    if (n == kBytes) Store(p, v); else StorePartial(p, n, v);
  }
  // ---- Arithmetic of the filters: signed 16- and 32-bit lanes, byte distances. ----
  static QV_ALWAYS_INLINE Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static QV_ALWAYS_INLINE Vec Sub16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Mul16(Vec a, Vec b) { return _mm256_mullo_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MaxS16(Vec a, Vec b) { return _mm256_max_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MinS16(Vec a, Vec b) { return _mm256_min_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatS16(Vec a, Vec b) { return _mm256_adds_epi16(a, b); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS16(Vec v) { return _mm256_srai_epi16(v, S); }
  static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v, int count) { return _mm256_srl_epi16(v, _mm_cvtsi32_si128(count)); }
  static QV_ALWAYS_INLINE Vec AbsS16(Vec v) { return _mm256_abs_epi16(v); }
  static QV_ALWAYS_INLINE Vec AbsS32(Vec v) { return _mm256_abs_epi32(v); }
  static QV_ALWAYS_INLINE Vec MaxS32(Vec a, Vec b) { return _mm256_max_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec MinS32(Vec a, Vec b) { return _mm256_min_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec MulShiftRightU32(Vec x, Vec m, int shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const Vec even = _mm256_srl_epi64(_mm256_mul_epu32(x, m), count);
    const Vec odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m), count);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
  }
  static QV_ALWAYS_INLINE Vec PackS32ToS16(Vec a, Vec b) { return _mm256_packs_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveLow8(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveHigh8(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
  // Each pair of bytes summed by a multiply-add with ones.
  static QV_ALWAYS_INLINE Vec WidenAddLowU8(Vec a, Vec b) {
    return _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), _mm256_set1_epi8(1));
  }
  static QV_ALWAYS_INLINE Vec WidenAddHighU8(Vec a, Vec b) {
    return _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), _mm256_set1_epi8(1));
  }
  static QV_ALWAYS_INLINE Vec WidenFirstHalfU8(Vec v) { return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)); }
  static QV_ALWAYS_INLINE Vec WidenSecondHalfU8(Vec v) { return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8InOrder(Vec a, Vec b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
  }
  static QV_ALWAYS_INLINE Vec SubSatU8(Vec a, Vec b) { return _mm256_subs_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MinU8(Vec a, Vec b) { return _mm256_min_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MaxU8(Vec a, Vec b) { return _mm256_max_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AbsDiffU8(Vec a, Vec b) {
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
  }
  static QV_ALWAYS_INLINE Vec CircularDistanceU8(Vec a, Vec b) { return _mm256_abs_epi8(_mm256_sub_epi8(a, b)); }
  static QV_ALWAYS_INLINE Mask GreaterEqualU8(Vec a, Vec b) { return _mm256_cmpeq_epi8(_mm256_max_epu8(a, b), a); }
  static QV_ALWAYS_INLINE Mask LessEqualU8(Vec a, Vec b) { return _mm256_cmpeq_epi8(_mm256_min_epu8(a, b), a); }
  static QV_ALWAYS_INLINE Mask AndMasks(Mask a, Mask b) { return _mm256_and_si256(a, b); }
};

// AVX2's instructions on 16-byte vectors (palignr, pblendvb), for a kernel whose
// shifts cost less within one lane than across two.
struct Avx2Lane : Sse2 {
  static QV_ALWAYS_INLINE Vec CircularDistanceU8(Vec a, Vec b) { return _mm_abs_epi8(_mm_sub_epi8(a, b)); }
  static QV_ALWAYS_INLINE Vec Select(Mask m, Vec yes, Vec no) { return _mm_blendv_epi8(no, yes, m); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) {
    return _mm_alignr_epi8(next, v, D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return _mm_alignr_epi8(v, previous, 16 - D);
  }
};

QV_SIMD_END_TARGET

QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX512)

// ---------------------------------------------------------------------------------
// AVX-512 F, BW, VL, DQ: 64 bytes, four 16-byte lanes; masks are k registers.
struct Avx512 {
  using Vec = __m512i;
  using Mask = __mmask64;
  static constexpr bool kVector = true;
  static constexpr bool kByteShuffle = true;
  static constexpr bool kByteLookup = true;
  static constexpr bool kOneStepAbsDiffU8 = false;
  static constexpr std::size_t kBytes = 64;
  static constexpr std::size_t kLanes32 = 16;

  // The mask of the first n of 64 byte lanes (n ≤ 64).
  static QV_ALWAYS_INLINE Mask FirstBytes(std::size_t n) { return n >= 64 ? ~Mask{0} : FirstLanes(n); }

  static QV_ALWAYS_INLINE Vec Load(const void* p) { return _mm512_loadu_si512(p); }
  static QV_ALWAYS_INLINE void Store(void* p, Vec v) { _mm512_storeu_si512(p, v); }
  static QV_ALWAYS_INLINE void StoreStreaming(void* p, Vec v) { _mm512_stream_si512(static_cast<__m512i*>(p), v); }
  static QV_ALWAYS_INLINE void EndStreaming() { _mm_sfence(); }
  static QV_ALWAYS_INLINE Vec LoadPartial(const void* p, std::size_t n) {
    return _mm512_maskz_loadu_epi8(FirstBytes(n), p);
  }
  static QV_ALWAYS_INLINE void StorePartial(void* p, std::size_t n, Vec v) {
    _mm512_mask_storeu_epi8(p, FirstBytes(n), v);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE Vec LoadFirst(const void* p) {
    if constexpr (N == 64) return Load(p);
    if constexpr (N != 64) return _mm512_maskz_loadu_epi8(FirstLanes(N), p);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE void StoreFirst(void* p, Vec v) {
    if constexpr (N == 64) Store(p, v);
    if constexpr (N != 64) _mm512_mask_storeu_epi8(p, FirstLanes(N), v);
  }
  // Stores the bytes of v where m is set.
  static QV_ALWAYS_INLINE void StoreMasked(void* p, Mask m, Vec v) { _mm512_mask_storeu_epi8(p, m, v); }

  static QV_ALWAYS_INLINE Vec Zero() { return _mm512_setzero_si512(); }
  static QV_ALWAYS_INLINE Vec Set8(std::uint8_t x) { return _mm512_set1_epi8(static_cast<char>(x)); }
  static QV_ALWAYS_INLINE Vec Set16(std::int16_t x) { return _mm512_set1_epi16(x); }
  static QV_ALWAYS_INLINE Vec Set32(std::int32_t x) { return _mm512_set1_epi32(x); }

  static QV_ALWAYS_INLINE Mask MaskFromBytes(const void* p) { return _mm512_movepi8_mask(Load(p)); }
  static QV_ALWAYS_INLINE Vec Select(Mask m, Vec yes, Vec no) { return _mm512_mask_blend_epi8(m, no, yes); }
  static QV_ALWAYS_INLINE Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
  static QV_ALWAYS_INLINE Vec Or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
  static QV_ALWAYS_INLINE Vec AndNot(Vec a, Vec b) { return _mm512_andnot_si512(b, a); }

  static QV_ALWAYS_INLINE Vec Add8(Vec a, Vec b) { return _mm512_add_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec Add16(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Add32(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec Sub32(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU8(Vec a, Vec b) { return _mm512_adds_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU16(Vec a, Vec b) { return _mm512_adds_epu16(a, b); }
  // (The zero-masked shifts: the plain ones trip an uninitialised-value warning in
  // GCC 12's header.)
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v) { return _mm512_srli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft16(Vec v) { return _mm512_slli_epi16(v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU32(Vec v) { return _mm512_maskz_srli_epi32(0xFFFF, v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS32(Vec v) { return _mm512_maskz_srai_epi32(0xFFFF, v, S); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft32(Vec v) { return _mm512_maskz_slli_epi32(0xFFFF, v, S); }
  static QV_ALWAYS_INLINE Vec MulAddPairs(Vec a, Vec b) { return _mm512_madd_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MulHighU16(Vec a, Vec b) { return _mm512_mulhi_epu16(a, b); }
  static QV_ALWAYS_INLINE Mask Equal8(Vec a, Vec b) { return _mm512_cmpeq_epi8_mask(a, b); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8(Vec a, Vec b) { return _mm512_packus_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec PackU32ToU16(Vec a, Vec b) { return _mm512_packus_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec WidenLowU8(Vec v) { return _mm512_unpacklo_epi8(v, Zero()); }
  static QV_ALWAYS_INLINE Vec WidenHighU8(Vec v) { return _mm512_unpackhi_epi8(v, Zero()); }
  // valignq brings the neighbouring lane in, palignr shifts by bytes within lanes.
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDown(Vec v) {
    return _mm512_alignr_epi8(_mm512_alignr_epi64(Zero(), v, 2), v, D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUp(Vec v) {
    return _mm512_alignr_epi8(v, _mm512_alignr_epi64(v, Zero(), 6), 16 - D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) {
    return _mm512_alignr_epi8(_mm512_alignr_epi64(next, v, 2), v, D);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return _mm512_alignr_epi8(v, _mm512_alignr_epi64(v, previous, 6), 16 - D);
  }

  static QV_ALWAYS_INLINE Vec Shuffle8(Vec v, Vec index) { return _mm512_shuffle_epi8(v, index); }
  static QV_ALWAYS_INLINE Vec LaneIndex(const std::array<std::uint8_t, 16>& index) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(index.data())));
  }

  // Sixteen 3-byte pixels (the first 48 bytes) to 32-bit lanes, and back.
  static QV_ALWAYS_INLINE Vec WidenPixels3(Vec v) {
    return Shuffle8(
        _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11), v),
        LaneIndex(kWidenPixels3));
  }
  static QV_ALWAYS_INLINE Vec NarrowPixels3(Vec v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0),
                                    Shuffle8(v, LaneIndex(kNarrowPixels3)));
  }

  // Lane k holds bytes p[12k, 12k + 16), from one load of 64 bytes put in place by a
  // dword permute (12 bytes are 3 dwords). PixelOrderFromQuads and SpreadTriples as
  // at AVX2.
  static constexpr std::size_t kPixelQuadReach = 64;
  static QV_ALWAYS_INLINE Vec LoadPixelQuads(const std::uint8_t* p) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12), Load(p));
  }
  // The first 12 bytes of each lane to p[12k, 12k + 12), under a mask.
  static QV_ALWAYS_INLINE void StorePixelQuads(std::uint8_t* p, Vec v) {
    const Vec join = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 12, 13, 14, 15);
    _mm512_mask_storeu_epi32(p, 0x0FFF, _mm512_permutexvar_epi32(join, v));
  }
  static QV_ALWAYS_INLINE Vec PixelOrderFromQuads(Vec v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
  }
  static QV_ALWAYS_INLINE void SpreadTriples(Vec y, Vec (&out)[3]) {
    for (std::size_t s = 0; s < 3; ++s) {
      out[s] = Shuffle8(_mm512_permutexvar_epi32(Load(kTripleDwords<kBytes>[s].data()), y),
                        Load(kTripleBytesInLanes<kBytes>[s].data()));
    }
  }

  // Sixteen rows of sixteen 32-bit lanes: v[i] lane k becomes v[k] lane i.
  static QV_ALWAYS_INLINE void Transpose32(Vec (&v)[kLanes32]) {
    Vec t[16];
    for (int k = 0; k < 16; k += 2) {
      t[k] = _mm512_unpacklo_epi32(v[k], v[k + 1]);
      t[k + 1] = _mm512_unpackhi_epi32(v[k], v[k + 1]);
    }
    for (int k = 0; k < 16; k += 4) {
      v[k] = _mm512_unpacklo_epi64(t[k], t[k + 2]);
      v[k + 1] = _mm512_unpackhi_epi64(t[k], t[k + 2]);
      v[k + 2] = _mm512_unpacklo_epi64(t[k + 1], t[k + 3]);
      v[k + 3] = _mm512_unpackhi_epi64(t[k + 1], t[k + 3]);
    }
    // v[4q + m], lane b: rows 4q … 4q + 3 of column 4b + m.
    for (int k = 0; k < 4; ++k) {
      t[k] = _mm512_shuffle_i32x4(v[k], v[k + 4], 0x88);
      t[k + 4] = _mm512_shuffle_i32x4(v[k], v[k + 4], 0xdd);
      t[k + 8] = _mm512_shuffle_i32x4(v[k + 8], v[k + 12], 0x88);
      t[k + 12] = _mm512_shuffle_i32x4(v[k + 8], v[k + 12], 0xdd);
    }
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm512_shuffle_i32x4(t[k], t[k + 8], 0x88);
      v[k + 4] = _mm512_shuffle_i32x4(t[k + 4], t[k + 12], 0x88);
      v[k + 8] = _mm512_shuffle_i32x4(t[k], t[k + 8], 0xdd);
      v[k + 12] = _mm512_shuffle_i32x4(t[k + 4], t[k + 12], 0xdd);
    }
  }

  // No byte permute at BW, but vpermi2w looks up 64 words at once. The map is held as
  // 128 words, entry pair (2j, 2j + 1) in word j, in four vectors. Each byte v of a
  // word lane finds word v >> 1 (two lookups and a blend on v's top bit) and takes
  // its low or high byte by v's lowest bit; the even and the odd bytes of the lanes
  // go through this one after the other.
  struct ByteTable {
    Vec w0, w1, w2, w3;
  };
  static QV_ALWAYS_INLINE ByteTable LoadByteTable(const std::uint8_t* map) {
    // Little-endian: bytes 2j and 2j + 1 of the map are already word j.
    return {Load(map), Load(map + 64), Load(map + 128), Load(map + 192)};
  }
  static QV_ALWAYS_INLINE Vec Lookup(const ByteTable& t, Vec v) {
    const Vec lowByte = Set16(0x00FF);
    // Even bytes: value e = v & 0xFF, word e >> 1, byte e & 1 of it, into the low byte.
    const Vec even = And(v, lowByte);
    const Vec evenWordIndex = _mm512_srli_epi16(even, 1);
    const Vec evenWord = _mm512_mask_blend_epi16(_mm512_test_epi16_mask(v, Set16(0x0080)),
                                                 _mm512_permutex2var_epi16(t.w0, evenWordIndex, t.w1),
                                                 _mm512_permutex2var_epi16(t.w2, evenWordIndex, t.w3));
    const Vec evenShift = _mm512_slli_epi16(And(v, Set16(0x0001)), 3);
    const Vec evenResult = And(_mm512_srlv_epi16(evenWord, evenShift), lowByte);
    // Odd bytes: value o = v >> 8, word o >> 1, byte o & 1 of it, into the high byte.
    const Vec oddWordIndex = _mm512_srli_epi16(v, 9);
    const Vec oddWord = _mm512_mask_blend_epi16(_mm512_test_epi16_mask(v, Set16(static_cast<std::int16_t>(0x8000))),
                                                _mm512_permutex2var_epi16(t.w0, oddWordIndex, t.w1),
                                                _mm512_permutex2var_epi16(t.w2, oddWordIndex, t.w3));
    // An even o has its entry in the low byte, which moves up by 8.
    const Vec oddShift = _mm512_srli_epi16(_mm512_andnot_si512(v, Set16(0x0100)), 5);
    const Vec oddResult = _mm512_andnot_si512(lowByte, _mm512_sllv_epi16(oddWord, oddShift));
    return Or(evenResult, oddResult);
  }

  // The first n ≤ kBytes bytes: a plain load or store when n is kBytes, else as
  // LoadPartial / StorePartial (for loops whose last vector is shorter).
  static QV_ALWAYS_INLINE Vec LoadUpTo(const void* p, std::size_t n) { return n == kBytes ? Load(p) : LoadPartial(p, n); }
  static QV_ALWAYS_INLINE void StoreUpTo(void* p, std::size_t n, Vec v) {
    if (n == kBytes) Store(p, v); else StorePartial(p, n, v);
  }
  // ---- Arithmetic of the filters: signed 16- and 32-bit lanes, byte distances. ----
  static QV_ALWAYS_INLINE Vec Xor(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  static QV_ALWAYS_INLINE Vec Sub16(Vec a, Vec b) { return _mm512_sub_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec Mul16(Vec a, Vec b) { return _mm512_mullo_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MaxS16(Vec a, Vec b) { return _mm512_max_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec MinS16(Vec a, Vec b) { return _mm512_min_epi16(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatS16(Vec a, Vec b) { return _mm512_adds_epi16(a, b); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS16(Vec v) { return _mm512_srai_epi16(v, S); }
  static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v, int count) { return _mm512_srl_epi16(v, _mm_cvtsi32_si128(count)); }
  static QV_ALWAYS_INLINE Vec AbsS16(Vec v) { return _mm512_abs_epi16(v); }
  static QV_ALWAYS_INLINE Vec AbsS32(Vec v) { return _mm512_abs_epi32(v); }
  static QV_ALWAYS_INLINE Vec MaxS32(Vec a, Vec b) { return _mm512_max_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec MinS32(Vec a, Vec b) { return _mm512_min_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec MulShiftRightU32(Vec x, Vec m, int shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const Vec even = _mm512_srl_epi64(_mm512_mul_epu32(x, m), count);
    const Vec odd = _mm512_srl_epi64(_mm512_mul_epu32(_mm512_srli_epi64(x, 32), m), count);
    return _mm512_or_si512(even, _mm512_slli_epi64(odd, 32));
  }
  static QV_ALWAYS_INLINE Vec PackS32ToS16(Vec a, Vec b) { return _mm512_packs_epi32(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveLow8(Vec a, Vec b) { return _mm512_unpacklo_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveHigh8(Vec a, Vec b) { return _mm512_unpackhi_epi8(a, b); }
  static QV_ALWAYS_INLINE Vec WidenAddLowU8(Vec a, Vec b) {
    return _mm512_maddubs_epi16(_mm512_unpacklo_epi8(a, b), _mm512_set1_epi8(1));
  }
  static QV_ALWAYS_INLINE Vec WidenAddHighU8(Vec a, Vec b) {
    return _mm512_maddubs_epi16(_mm512_unpackhi_epi8(a, b), _mm512_set1_epi8(1));
  }
  static QV_ALWAYS_INLINE Vec WidenFirstHalfU8(Vec v) { return _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)); }
  static QV_ALWAYS_INLINE Vec WidenSecondHalfU8(Vec v) {
    return _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
  }
  static QV_ALWAYS_INLINE Vec PackU16ToU8InOrder(Vec a, Vec b) {
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_packus_epi16(a, b));
  }
  static QV_ALWAYS_INLINE Vec SubSatU8(Vec a, Vec b) { return _mm512_subs_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MinU8(Vec a, Vec b) { return _mm512_min_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec MaxU8(Vec a, Vec b) { return _mm512_max_epu8(a, b); }
  static QV_ALWAYS_INLINE Vec AbsDiffU8(Vec a, Vec b) { return _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b)); }
  static QV_ALWAYS_INLINE Vec CircularDistanceU8(Vec a, Vec b) { return _mm512_abs_epi8(_mm512_sub_epi8(a, b)); }
  static QV_ALWAYS_INLINE Mask GreaterEqualU8(Vec a, Vec b) { return _mm512_cmpge_epu8_mask(a, b); }
  static QV_ALWAYS_INLINE Mask LessEqualU8(Vec a, Vec b) { return _mm512_cmple_epu8_mask(a, b); }
  static QV_ALWAYS_INLINE Mask AndMasks(Mask a, Mask b) { return a & b; }
};

QV_SIMD_END_TARGET

QV_SIMD_BEGIN_TARGET(QV_FEATURES_AVX512_VBMI)

// ---------------------------------------------------------------------------------
// AVX-512 VBMI: AVX-512 with byte permutes over the whole vector.
struct Vbmi : Avx512 {
  // vpermb: one instruction each.
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDown(Vec v) {
    return _mm512_maskz_permutexvar_epi8(FirstLanes(64 - D), ShiftIndex(D), v);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUp(Vec v) {
    return _mm512_maskz_permutexvar_epi8(~FirstLanes(D), ShiftIndex(-D), v);
  }
  // vpermi2b: indices from 64 on take the second vector's bytes.
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) {
    return _mm512_permutex2var_epi8(v, ShiftIndex(D), next);
  }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return _mm512_permutex2var_epi8(previous, ShiftIndex(64 - D), v);
  }
  // Byte i takes byte i + d (in range only where the mask above keeps it).
  static QV_ALWAYS_INLINE Vec ShiftIndex(int d) {
    return _mm512_add_epi8(_mm512_set_epi64(0x3F3E3D3C3B3A3938, 0x3736353433323130, 0x2F2E2D2C2B2A2928,
                                            0x2726252423222120, 0x1F1E1D1C1B1A1918, 0x1716151413121110,
                                            0x0F0E0D0C0B0A0908, 0x0706050403020100),
                           Set8(static_cast<std::uint8_t>(d)));
  }

  // vpermb moves bytes across the whole vector: one instruction a vector.
  static QV_ALWAYS_INLINE void SpreadTriples(Vec y, Vec (&out)[3]) {
    for (std::size_t s = 0; s < 3; ++s) out[s] = _mm512_permutexvar_epi8(Load(kTripleBytes<kBytes>[s].data()), y);
  }

  // vpermi2b looks up 128 entries at once; two of them cover the map, and the top
  // bit of each byte picks the half.
  struct ByteTable {
    Vec q0, q1, q2, q3;
  };
  static QV_ALWAYS_INLINE ByteTable LoadByteTable(const std::uint8_t* map) {
    return {Load(map), Load(map + 64), Load(map + 128), Load(map + 192)};
  }
  static QV_ALWAYS_INLINE Vec Lookup(const ByteTable& t, Vec v) {
    const Vec low = _mm512_permutex2var_epi8(t.q0, v, t.q1);   // entries 0 … 127
    const Vec high = _mm512_permutex2var_epi8(t.q2, v, t.q3);  // entries 128 … 255
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high);
  }

  // vpermi2b: byte i of the result is byte index[i] & 127 of the 128 bytes lower:upper.
  static QV_ALWAYS_INLINE Vec PermuteBytesOfTwo(Vec lower, Vec index, Vec upper) {
    return _mm512_permutex2var_epi8(lower, index, upper);
  }
};

QV_SIMD_END_TARGET

}  // namespace qv::simd

#endif  // QV_HAS_X86_LEVELS

#if QV_HAS_NEON_LEVEL

namespace qv::simd {

// ---------------------------------------------------------------------------------
// NEON: 16 bytes, always present on AArch64. Vec is a vector of bytes; each
// operation reinterprets it as its lanes.
struct Neon {
  using Vec = uint8x16_t;
  using Mask = uint8x16_t;
  static constexpr bool kVector = true;
  static constexpr bool kByteShuffle = true;
  static constexpr bool kByteLookup = true;
  static constexpr bool kOneStepAbsDiffU8 = true;
  static constexpr std::size_t kBytes = 16;
  static constexpr std::size_t kLanes32 = 4;

  static QV_ALWAYS_INLINE Vec Load(const void* p) { return vld1q_u8(static_cast<const std::uint8_t*>(p)); }
  static QV_ALWAYS_INLINE void Store(void* p, Vec v) { vst1q_u8(static_cast<std::uint8_t*>(p), v); }
  // No streaming store in the intrinsics: an ordinary store, already ordered.
  static QV_ALWAYS_INLINE void StoreStreaming(void* p, Vec v) { Store(p, v); }
  static QV_ALWAYS_INLINE void EndStreaming() {}
  static QV_ALWAYS_INLINE Vec LoadPartial(const void* p, std::size_t n) {
    alignas(64) std::uint8_t buffer[kBytes] = {};
    std::memcpy(buffer, p, n);
    return Load(buffer);
  }
  static QV_ALWAYS_INLINE void StorePartial(void* p, std::size_t n, Vec v) {
    alignas(16) std::uint8_t buffer[kBytes];
    Store(buffer, v);
    std::memcpy(p, buffer, n);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE Vec LoadFirst(const void* p) {
    if constexpr (N == 16) return Load(p);
    if constexpr (N == 12) {
      std::uint64_t head;
      std::uint32_t tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, static_cast<const std::uint8_t*>(p) + 8, 4);
      return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(head), vcreate_u64(tail)));
    }
    if constexpr (N != 16 && N != 12) return LoadPartial(p, N);
  }
  template <std::size_t N>
  static QV_ALWAYS_INLINE void StoreFirst(void* p, Vec v) {
    if constexpr (N == 16) Store(p, v);
    if constexpr (N == 12) {
      auto* b = static_cast<std::uint8_t*>(p);
      vst1_u8(b, vget_low_u8(v));
      vst1q_lane_u32(reinterpret_cast<std::uint32_t*>(b + 8), vreinterpretq_u32_u8(v), 2);
    }
    if constexpr (N != 16 && N != 12) StorePartial(p, N, v);
  }

  static QV_ALWAYS_INLINE Vec Zero() { return vdupq_n_u8(0); }
  static QV_ALWAYS_INLINE Vec Set8(std::uint8_t x) { return vdupq_n_u8(x); }
  static QV_ALWAYS_INLINE Vec Set16(std::int16_t x) { return vreinterpretq_u8_s16(vdupq_n_s16(x)); }
  static QV_ALWAYS_INLINE Vec Set32(std::int32_t x) { return vreinterpretq_u8_s32(vdupq_n_s32(x)); }

  static QV_ALWAYS_INLINE Mask MaskFromBytes(const void* p) { return Load(p); }
  static QV_ALWAYS_INLINE Vec Select(Mask m, Vec yes, Vec no) { return vbslq_u8(m, yes, no); }
  static QV_ALWAYS_INLINE Vec And(Vec a, Vec b) { return vandq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec Or(Vec a, Vec b) { return vorrq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec AndNot(Vec a, Vec b) { return vbicq_u8(a, b); }

  static QV_ALWAYS_INLINE uint16x8_t U16(Vec v) { return vreinterpretq_u16_u8(v); }
  static QV_ALWAYS_INLINE int16x8_t S16(Vec v) { return vreinterpretq_s16_u8(v); }
  static QV_ALWAYS_INLINE uint32x4_t U32(Vec v) { return vreinterpretq_u32_u8(v); }
  static QV_ALWAYS_INLINE int32x4_t S32(Vec v) { return vreinterpretq_s32_u8(v); }

  static QV_ALWAYS_INLINE Vec Add8(Vec a, Vec b) { return vaddq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec Add16(Vec a, Vec b) { return vreinterpretq_u8_u16(vaddq_u16(U16(a), U16(b))); }
  static QV_ALWAYS_INLINE Vec Add32(Vec a, Vec b) { return vreinterpretq_u8_u32(vaddq_u32(U32(a), U32(b))); }
  static QV_ALWAYS_INLINE Vec Sub32(Vec a, Vec b) { return vreinterpretq_u8_u32(vsubq_u32(U32(a), U32(b))); }
  static QV_ALWAYS_INLINE Vec AddSatU8(Vec a, Vec b) { return vqaddq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec AddSatU16(Vec a, Vec b) { return vreinterpretq_u8_u16(vqaddq_u16(U16(a), U16(b))); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v) { return vreinterpretq_u8_u16(vshrq_n_u16(U16(v), S)); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft16(Vec v) { return vreinterpretq_u8_u16(vshlq_n_u16(U16(v), S)); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightU32(Vec v) { return vreinterpretq_u8_u32(vshrq_n_u32(U32(v), S)); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS32(Vec v) { return vreinterpretq_u8_s32(vshrq_n_s32(S32(v), S)); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftLeft32(Vec v) { return vreinterpretq_u8_u32(vshlq_n_u32(U32(v), S)); }
  // pmaddwd: the products of the i16 pairs, each pair summed into an i32 lane.
  static QV_ALWAYS_INLINE Vec MulAddPairs(Vec a, Vec b) {
    const int32x4_t low = vmull_s16(vget_low_s16(S16(a)), vget_low_s16(S16(b)));
    const int32x4_t high = vmull_high_s16(S16(a), S16(b));
    return vreinterpretq_u8_s32(vpaddq_s32(low, high));
  }
  static QV_ALWAYS_INLINE Vec MulHighU16(Vec a, Vec b) {
    const uint32x4_t low = vmull_u16(vget_low_u16(U16(a)), vget_low_u16(U16(b)));
    const uint32x4_t high = vmull_high_u16(U16(a), U16(b));
    return vreinterpretq_u8_u16(vuzp2q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high)));
  }
  static QV_ALWAYS_INLINE Mask Equal8(Vec a, Vec b) { return vceqq_u8(a, b); }
  // packus: signed lanes narrowed with unsigned saturation.
  static QV_ALWAYS_INLINE Vec PackU16ToU8(Vec a, Vec b) { return vcombine_u8(vqmovun_s16(S16(a)), vqmovun_s16(S16(b))); }
  static QV_ALWAYS_INLINE Vec PackU32ToU16(Vec a, Vec b) {
    return vreinterpretq_u8_u16(vcombine_u16(vqmovun_s32(S32(a)), vqmovun_s32(S32(b))));
  }
  static QV_ALWAYS_INLINE Vec WidenLowU8(Vec v) { return vreinterpretq_u8_u16(vmovl_u8(vget_low_u8(v))); }
  static QV_ALWAYS_INLINE Vec WidenHighU8(Vec v) { return vreinterpretq_u8_u16(vmovl_high_u8(v)); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDown(Vec v) { return vextq_u8(v, Zero(), D); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUp(Vec v) { return vextq_u8(Zero(), v, 16 - D); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesDownFrom(Vec v, Vec next) { return vextq_u8(v, next, D); }
  template <int D> static QV_ALWAYS_INLINE Vec ShiftBytesUpFrom(Vec previous, Vec v) {
    return vextq_u8(previous, v, 16 - D);
  }

  // tbl gives 0 for an index of 16 or more, as vpshufb does for 0x80.
  static QV_ALWAYS_INLINE Vec Shuffle8(Vec v, Vec index) { return vqtbl1q_u8(v, index); }
  static QV_ALWAYS_INLINE Vec LaneIndex(const std::array<std::uint8_t, 16>& index) { return Load(index.data()); }

  static QV_ALWAYS_INLINE Vec WidenPixels3(Vec v) { return Shuffle8(v, LaneIndex(kWidenPixels3)); }
  static QV_ALWAYS_INLINE Vec NarrowPixels3(Vec v) { return Shuffle8(v, LaneIndex(kNarrowPixels3)); }

  // One lane: the groups are already in pixel order.
  static constexpr std::size_t kPixelQuadReach = 16;
  static QV_ALWAYS_INLINE Vec LoadPixelQuads(const std::uint8_t* p) { return Load(p); }
  static QV_ALWAYS_INLINE void StorePixelQuads(std::uint8_t* p, Vec v) { StoreFirst<12>(p, v); }
  static QV_ALWAYS_INLINE Vec PixelOrderFromQuads(Vec v) { return v; }
  static QV_ALWAYS_INLINE void SpreadTriples(Vec y, Vec (&out)[3]) {
    for (std::size_t s = 0; s < 3; ++s) out[s] = Shuffle8(y, Load(kTripleBytes<kBytes>[s].data()));
  }

  static QV_ALWAYS_INLINE void Transpose32(Vec (&v)[kLanes32]) {
    const uint32x4x2_t a = vtrnq_u32(U32(v[0]), U32(v[1]));
    const uint32x4x2_t b = vtrnq_u32(U32(v[2]), U32(v[3]));
    v[0] = vreinterpretq_u8_u32(vcombine_u32(vget_low_u32(a.val[0]), vget_low_u32(b.val[0])));
    v[1] = vreinterpretq_u8_u32(vcombine_u32(vget_low_u32(a.val[1]), vget_low_u32(b.val[1])));
    v[2] = vreinterpretq_u8_u32(vcombine_u32(vget_high_u32(a.val[0]), vget_high_u32(b.val[0])));
    v[3] = vreinterpretq_u8_u32(vcombine_u32(vget_high_u32(a.val[1]), vget_high_u32(b.val[1])));
  }

  // tbl looks up 64 entries at once; tbx the next 64 where the index, less 64, is in
  // range, and keeps the entry found so far elsewhere.
  struct ByteTable {
    uint8x16x4_t quarter[4];
  };
  static QV_ALWAYS_INLINE ByteTable LoadByteTable(const std::uint8_t* map) {
    ByteTable table;
    for (int q = 0; q < 4; ++q) table.quarter[q] = vld1q_u8_x4(map + 64 * q);
    return table;
  }
  static QV_ALWAYS_INLINE Vec Lookup(const ByteTable& t, Vec v) {
    const Vec step = Set8(64);
    Vec result = vqtbl4q_u8(t.quarter[0], v);
    v = vsubq_u8(v, step);
    result = vqtbx4q_u8(result, t.quarter[1], v);
    v = vsubq_u8(v, step);
    result = vqtbx4q_u8(result, t.quarter[2], v);
    v = vsubq_u8(v, step);
    return vqtbx4q_u8(result, t.quarter[3], v);
  }

  // The first n ≤ kBytes bytes: a plain load or store when n is kBytes, else as
  // LoadPartial / StorePartial (for loops whose last vector is shorter).
  static QV_ALWAYS_INLINE Vec LoadUpTo(const void* p, std::size_t n) { return n == kBytes ? Load(p) : LoadPartial(p, n); }
  static QV_ALWAYS_INLINE void StoreUpTo(void* p, std::size_t n, Vec v) {
    if (n == kBytes) Store(p, v); else StorePartial(p, n, v);
  }
  // ---- Arithmetic of the filters: signed 16- and 32-bit lanes, byte distances. ----
  static QV_ALWAYS_INLINE Vec Xor(Vec a, Vec b) { return veorq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec Sub16(Vec a, Vec b) { return vreinterpretq_u8_u16(vsubq_u16(U16(a), U16(b))); }
  static QV_ALWAYS_INLINE Vec Mul16(Vec a, Vec b) { return vreinterpretq_u8_u16(vmulq_u16(U16(a), U16(b))); }
  static QV_ALWAYS_INLINE Vec MaxS16(Vec a, Vec b) { return vreinterpretq_u8_s16(vmaxq_s16(S16(a), S16(b))); }
  static QV_ALWAYS_INLINE Vec MinS16(Vec a, Vec b) { return vreinterpretq_u8_s16(vminq_s16(S16(a), S16(b))); }
  static QV_ALWAYS_INLINE Vec AddSatS16(Vec a, Vec b) { return vreinterpretq_u8_s16(vqaddq_s16(S16(a), S16(b))); }
  template <int S> static QV_ALWAYS_INLINE Vec ShiftRightS16(Vec v) { return vreinterpretq_u8_s16(vshrq_n_s16(S16(v), S)); }
  static QV_ALWAYS_INLINE Vec ShiftRightU16(Vec v, int count) {
    return vreinterpretq_u8_u16(vshlq_u16(U16(v), vdupq_n_s16(static_cast<std::int16_t>(-count))));
  }
  // vabsq keeps −32,768 (and −2^31) as it is, as pabsw and pabsd do.
  static QV_ALWAYS_INLINE Vec AbsS16(Vec v) { return vreinterpretq_u8_s16(vabsq_s16(S16(v))); }
  static QV_ALWAYS_INLINE Vec AbsS32(Vec v) { return vreinterpretq_u8_s32(vabsq_s32(S32(v))); }
  static QV_ALWAYS_INLINE Vec MaxS32(Vec a, Vec b) { return vreinterpretq_u8_s32(vmaxq_s32(S32(a), S32(b))); }
  static QV_ALWAYS_INLINE Vec MinS32(Vec a, Vec b) { return vreinterpretq_u8_s32(vminq_s32(S32(a), S32(b))); }
  static QV_ALWAYS_INLINE Vec MulShiftRightU32(Vec x, Vec m, int shift) {
    const int64x2_t count = vdupq_n_s64(-shift);
    const uint64x2_t low = vshlq_u64(vmull_u32(vget_low_u32(U32(x)), vget_low_u32(U32(m))), count);
    const uint64x2_t high = vshlq_u64(vmull_high_u32(U32(x), U32(m)), count);
    return vreinterpretq_u8_u32(vuzp1q_u32(vreinterpretq_u32_u64(low), vreinterpretq_u32_u64(high)));
  }
  static QV_ALWAYS_INLINE Vec PackS32ToS16(Vec a, Vec b) {
    return vreinterpretq_u8_s16(vcombine_s16(vqmovn_s32(S32(a)), vqmovn_s32(S32(b))));
  }
  static QV_ALWAYS_INLINE Vec InterleaveLow8(Vec a, Vec b) { return vzip1q_u8(a, b); }
  static QV_ALWAYS_INLINE Vec InterleaveHigh8(Vec a, Vec b) { return vzip2q_u8(a, b); }
  static QV_ALWAYS_INLINE Vec WidenAddLowU8(Vec a, Vec b) { return vreinterpretq_u8_u16(vaddl_u8(vget_low_u8(a), vget_low_u8(b))); }
  static QV_ALWAYS_INLINE Vec WidenAddHighU8(Vec a, Vec b) { return vreinterpretq_u8_u16(vaddl_high_u8(a, b)); }
  static QV_ALWAYS_INLINE Vec WidenFirstHalfU8(Vec v) { return WidenLowU8(v); }
  static QV_ALWAYS_INLINE Vec WidenSecondHalfU8(Vec v) { return WidenHighU8(v); }
  static QV_ALWAYS_INLINE Vec PackU16ToU8InOrder(Vec a, Vec b) { return PackU16ToU8(a, b); }
  static QV_ALWAYS_INLINE Vec SubSatU8(Vec a, Vec b) { return vqsubq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec MinU8(Vec a, Vec b) { return vminq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec MaxU8(Vec a, Vec b) { return vmaxq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec AbsDiffU8(Vec a, Vec b) { return vabdq_u8(a, b); }
  static QV_ALWAYS_INLINE Vec CircularDistanceU8(Vec a, Vec b) {
    const Vec d = vsubq_u8(a, b);
    return vminq_u8(d, vsubq_u8(vdupq_n_u8(0), d));
  }
  static QV_ALWAYS_INLINE Mask GreaterEqualU8(Vec a, Vec b) { return vcgeq_u8(a, b); }
  static QV_ALWAYS_INLINE Mask LessEqualU8(Vec a, Vec b) { return vcleq_u8(a, b); }
  static QV_ALWAYS_INLINE Mask AndMasks(Mask a, Mask b) { return vandq_u8(a, b); }
};

}  // namespace qv::simd

#endif  // QV_HAS_NEON_LEVEL
