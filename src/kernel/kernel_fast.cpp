// The fast quarter turn. At the AVX2 and AVX-512 levels 3- and 4-byte pixels turn in
// square blocks held in registers (8 × 8 and 16 × 16): the block's source rows are
// loaded, transposed as 32-bit lanes and stored as target rows, the blocks going in
// larger squares whose rows all stay in the translation buffer. Whatever the blocks
// leave, 1-byte pixels and the baseline level turn in tiles of plain moves, small
// enough that the source rows a tile reads stay in the first-level cache; there a
// 3-byte pixel moves as one 4-byte load and store, whose fourth byte is the first
// byte of the next target pixel, written after it. The pixels where that would
// reach past a row (the last pixel of a target row, and the last source column as
// the read) move byte by byte.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "frame/dispatch.h"
#include "frame/row_walk.h"
#include "frame/threads.h"
#include "kernel/kernel_loops.h"

namespace qv {
namespace {

constexpr std::uint32_t kTileRows = 64;    // target rows of a tile
constexpr std::uint32_t kTilePixels = 16;  // target pixels of each of its rows

template <std::size_t P>
QV_ALWAYS_INLINE void CopyPixel(const std::uint8_t* from, std::uint8_t* to) {
  std::memcpy(to, from, P);
}

// Target rows [r0, r1), pixels [j0, j1) of each.
template <std::size_t P>
QV_ALWAYS_INLINE void TurnTile(const TurnSource& source, const TurnTarget& target, std::uint32_t r0,
                               std::uint32_t r1, std::uint32_t j0, std::uint32_t j1) {
  const std::uint8_t* const first = source.first;
  const std::size_t inStride = source.stride;
  for (std::uint32_t r = r0; r < r1; ++r) {
    std::uint8_t* out = target.first + std::size_t{r} * target.stride;
    const std::uint8_t* in = first + std::size_t{source.width - 1u - r} * P;
    std::uint32_t j = j0;
    if constexpr (P == 3) {
      // A 4-byte move reads within the row unless it starts at the last source
      // column (r = 0), and writes within the row unless j is its last pixel.
      const std::uint32_t wideEnd = r == 0 ? j0 : std::min(j1, source.height - 1u);
      for (; j < wideEnd; ++j)
        CopyPixel<4>(in + std::size_t{j} * inStride, out + std::size_t{j} * 3);
    }
    for (; j < j1; ++j) CopyPixel<P>(in + std::size_t{j} * inStride, out + std::size_t{j} * P);
  }
}

// Target rows [rowBegin, rowEnd), pixels [pixelBegin, pixelEnd) of each, in tiles.
template <std::size_t P>
QV_ALWAYS_INLINE void TurnTiles(const TurnSource& source, const TurnTarget& target,
                                std::uint32_t rowBegin, std::uint32_t rowEnd,
                                std::uint32_t pixelBegin, std::uint32_t pixelEnd) {
  // Tiles in increasing j within each band of target rows: a 4-byte store's spare
  // byte belongs to a pixel of the same row that a later tile writes.
  for (std::uint32_t r0 = rowBegin; r0 < rowEnd; r0 += kTileRows) {
    const std::uint32_t r1 = std::min(rowEnd, r0 + kTileRows);
    for (std::uint32_t j0 = pixelBegin; j0 < pixelEnd; j0 += kTilePixels) {
      TurnTile<P>(source, target, r0, r1, j0, std::min(pixelEnd, j0 + kTilePixels));
    }
  }
}

QV_ALWAYS_INLINE void TurnRegion(const TurnSource& source, const TurnTarget& target,
                                 std::uint32_t rowBegin, std::uint32_t rowEnd,
                                 std::uint32_t pixelBegin, std::uint32_t pixelEnd) {
  switch (source.pixelBytes) {
    case 1: TurnTiles<1>(source, target, rowBegin, rowEnd, pixelBegin, pixelEnd); break;
    case 2: TurnTiles<2>(source, target, rowBegin, rowEnd, pixelBegin, pixelEnd); break;
    case 3: TurnTiles<3>(source, target, rowBegin, rowEnd, pixelBegin, pixelEnd); break;
    default: TurnTiles<4>(source, target, rowBegin, rowEnd, pixelBegin, pixelEnd); break;
  }
}

QV_ALWAYS_INLINE void TurnByPixelSize(const TurnSource& source, const TurnTarget& target) {
  TurnRegion(source, target, 0, source.width, 0, source.height);
}

// What the blocks leave: whole target rows from `rows` on, and the pixels from
// `pixels` on of the rows before. The tiles write their pixels in increasing order,
// so a 4-byte store's spare byte lands on a pixel of its own part written after it.
QV_ALWAYS_INLINE void TurnRest(const TurnSource& source, const TurnTarget& target,
                               std::uint32_t rows, std::uint32_t pixels) {
  TurnRegion(source, target, rows, source.width, 0, source.height);
  TurnRegion(source, target, 0, rows, pixels, source.height);
}

#if QV_HAS_X86_LEVELS
// 16 × 16 pixels of 3 or 4 bytes at a time in AVX-512 registers: 16 source rows of
// 16 pixels are loaded (a 3-byte pixel widened to a 32-bit lane),
// transposed as 32-bit lanes and stored as 16 target rows of 16 pixels, every load
// and store masked to the pixel bytes. The turn's rows and columns that do not fill
// a whole block are left to the tiles.
constexpr std::uint32_t kBlock = 16;    // pixels on each side of a block
constexpr std::uint32_t kSquare = 128;  // blocks go in squares of this many pixels

// GCC 12 warns about the undefined vector its own permute and unpack intrinsics
// start from, wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

template <std::size_t P>
struct BlockShape {
  static constexpr __mmask64 kPixelMask =
      P == 4 ? ~__mmask64{0} : (__mmask64{1} << (kBlock * P)) - 1u;
};

// 3-byte pixels widened to 32-bit lanes and back: 32-bit words moved across the
// 128-bit blocks, then bytes moved within each block.
struct PixelWidening {
  __m512i widenWords;   // block b takes words 3b … 3b + 2 (12 bytes, 4 pixels)
  __m512i widenBytes;   // bytes 3k … 3k + 2 of a block into lane k
  __m512i narrowBytes;  // the reverse: lane k to bytes 3k … 3k + 2
  __m512i narrowWords;  // words 3b … 3b + 2 of the row from block b
};

QV_TARGET_AVX512 inline PixelWidening MakePixelWidening() {
  alignas(64) std::int32_t widenWords[16];
  alignas(64) std::int32_t narrowWords[16];
  alignas(64) std::int8_t widenBytes[64];
  alignas(64) std::int8_t narrowBytes[64];
  for (int i = 0; i < 16; ++i) {
    widenWords[i] = (i / 4) * 3 + std::min(i % 4, 2);
    narrowWords[i] = i < 12 ? (i / 3) * 4 + i % 3 : 0;
  }
  for (int i = 0; i < 64; ++i) {
    const int inBlock = i % 16;
    widenBytes[i] =
        static_cast<std::int8_t>(inBlock % 4 == 3 ? -128 : (inBlock / 4) * 3 + inBlock % 4);
    narrowBytes[i] =
        static_cast<std::int8_t>(inBlock < 12 ? (inBlock / 3) * 4 + inBlock % 3 : -128);
  }
  return {_mm512_load_si512(widenWords), _mm512_load_si512(widenBytes),
          _mm512_load_si512(narrowBytes), _mm512_load_si512(narrowWords)};
}

// Target rows r0 … r0 + 15, pixels j0 … j0 + 15: source rows j0 … j0 + 15,
// columns low + 15 … low.
template <std::size_t P>
QV_TARGET_AVX512 inline void TurnBlock(const TurnSource& source, const TurnTarget& target,
                                       const PixelWidening& shape, std::uint32_t r0,
                                       std::uint32_t j0) {
  const std::uint32_t low = source.width - kBlock - r0;
  __m512i v[16];
  for (std::uint32_t k = 0; k < 16; ++k) {
    const std::uint8_t* in =
        source.first + std::size_t{j0 + k} * source.stride + std::size_t{low} * P;
    v[k] = _mm512_maskz_loadu_epi8(BlockShape<P>::kPixelMask, in);
    if constexpr (P == 3) {
      v[k] =
          _mm512_shuffle_epi8(_mm512_permutexvar_epi32(shape.widenWords, v[k]), shape.widenBytes);
    }
  }
  // v[k] lane i is source row j0 + k, column low + i; four rounds of shuffles make
  // v[i] lane k of it.
  __m512i t[16];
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
  // v[4q + m], 128-bit block b: rows 4q … 4q + 3 of column 4b + m.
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
  for (std::uint32_t c = 0; c < 16; ++c) {
    // Column low + c is target row r0 + 15 − c.
    std::uint8_t* out =
        target.first + std::size_t{r0 + kBlock - 1u - c} * target.stride + std::size_t{j0} * P;
    __m512i pixels = v[c];
    if constexpr (P == 3) {
      pixels = _mm512_permutexvar_epi32(shape.narrowWords,
                                        _mm512_shuffle_epi8(pixels, shape.narrowBytes));
    }
    _mm512_mask_storeu_epi8(out, BlockShape<P>::kPixelMask, pixels);
  }
}

// Target rows [0, rows), pixels [0, pixels) of each, both multiples of the block, in
// squares whose source and target rows all stay in the translation buffer.
template <std::size_t P>
QV_TARGET_AVX512 inline void TurnBlocks(const TurnSource& source, const TurnTarget& target,
                                        std::uint32_t rows, std::uint32_t pixels) {
  const PixelWidening shape = MakePixelWidening();
  for (std::uint32_t rs = 0; rs < rows; rs += kSquare) {
    for (std::uint32_t js = 0; js < pixels; js += kSquare) {
      for (std::uint32_t r0 = rs; r0 < std::min(rows, rs + kSquare); r0 += kBlock) {
        for (std::uint32_t j0 = js; j0 < std::min(pixels, js + kSquare); j0 += kBlock) {
          TurnBlock<P>(source, target, shape, r0, j0);
        }
      }
    }
  }
}

QV_TARGET_AVX512 void TurnAvx512(const TurnSource& source, const TurnTarget& target) {
  if (source.pixelBytes != 3 && source.pixelBytes != 4) {
    TurnByPixelSize(source, target);
    return;
  }
  const std::uint32_t rows = source.width / kBlock * kBlock;
  const std::uint32_t pixels = source.height / kBlock * kBlock;
  if (source.pixelBytes == 3) {
    TurnBlocks<3>(source, target, rows, pixels);
  } else {
    TurnBlocks<4>(source, target, rows, pixels);
  }
  TurnRest(source, target, rows, pixels);
}

// The same in AVX2 registers, 8 × 8 pixels at a time.
constexpr std::uint32_t kBlock8 = 8;

struct PixelWidening8 {
  __m256i widenWords;  // block b takes words 3b … 3b + 2
  __m256i widenBytes;
  __m256i narrowBytes;
  __m256i narrowWords;
};

QV_TARGET_AVX2 inline PixelWidening8 MakePixelWidening8() {
  alignas(32) std::int32_t widenWords[8];
  alignas(32) std::int32_t narrowWords[8];
  alignas(32) std::int8_t widenBytes[32];
  alignas(32) std::int8_t narrowBytes[32];
  for (int i = 0; i < 8; ++i) {
    widenWords[i] = (i / 4) * 3 + std::min(i % 4, 2);
    narrowWords[i] = i < 6 ? (i / 3) * 4 + i % 3 : 0;
  }
  for (int i = 0; i < 32; ++i) {
    const int inBlock = i % 16;
    widenBytes[i] =
        static_cast<std::int8_t>(inBlock % 4 == 3 ? -128 : (inBlock / 4) * 3 + inBlock % 4);
    narrowBytes[i] =
        static_cast<std::int8_t>(inBlock < 12 ? (inBlock / 3) * 4 + inBlock % 3 : -128);
  }
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(widenWords)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(widenBytes)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(narrowBytes)),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(narrowWords))};
}

template <std::size_t P>
QV_TARGET_AVX2 inline void TurnBlock8(const TurnSource& source, const TurnTarget& target,
                                      const PixelWidening8& shape, std::uint32_t r0,
                                      std::uint32_t j0) {
  const std::uint32_t low = source.width - kBlock8 - r0;
  __m256i v[8];
  for (std::uint32_t k = 0; k < 8; ++k) {
    const std::uint8_t* in =
        source.first + std::size_t{j0 + k} * source.stride + std::size_t{low} * P;
    if constexpr (P == 3) {
      // 24 bytes as 16 and 8.
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 16));
      v[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(head), tail, 1);
      v[k] = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v[k], shape.widenWords),
                                 shape.widenBytes);
    } else {
      v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    }
  }
  __m256i t[8];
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
  // v[4q + m], 128-bit block b: rows 4q … 4q + 3 of column 4b + m.
  for (int m = 0; m < 4; ++m) {
    t[m] = _mm256_permute2x128_si256(v[m], v[m + 4], 0x20);
    t[m + 4] = _mm256_permute2x128_si256(v[m], v[m + 4], 0x31);
  }
  for (std::uint32_t c = 0; c < 8; ++c) {
    std::uint8_t* out =
        target.first + std::size_t{r0 + kBlock8 - 1u - c} * target.stride + std::size_t{j0} * P;
    __m256i pixels = t[c];
    if constexpr (P == 3) {
      pixels = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(pixels, shape.narrowBytes),
                                           shape.narrowWords);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(pixels));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(pixels, 1));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pixels);
    }
  }
}

template <std::size_t P>
QV_TARGET_AVX2 inline void TurnBlocks8(const TurnSource& source, const TurnTarget& target,
                                       std::uint32_t rows, std::uint32_t pixels) {
  const PixelWidening8 shape = MakePixelWidening8();
  for (std::uint32_t rs = 0; rs < rows; rs += kSquare) {
    for (std::uint32_t js = 0; js < pixels; js += kSquare) {
      for (std::uint32_t r0 = rs; r0 < std::min(rows, rs + kSquare); r0 += kBlock8) {
        for (std::uint32_t j0 = js; j0 < std::min(pixels, js + kSquare); j0 += kBlock8) {
          TurnBlock8<P>(source, target, shape, r0, j0);
        }
      }
    }
  }
}

QV_TARGET_AVX2 void TurnAvx2(const TurnSource& source, const TurnTarget& target) {
  if (source.pixelBytes != 3 && source.pixelBytes != 4) {
    TurnByPixelSize(source, target);
    return;
  }
  const std::uint32_t rows = source.width / kBlock8 * kBlock8;
  const std::uint32_t pixels = source.height / kBlock8 * kBlock8;
  if (source.pixelBytes == 3) {
    TurnBlocks8<3>(source, target, rows, pixels);
  } else {
    TurnBlocks8<4>(source, target, rows, pixels);
  }
  TurnRest(source, target, rows, pixels);
}

#pragma GCC diagnostic pop
#endif

using TurnFn = void(const TurnSource&, const TurnTarget&);

void TurnBaseline(const TurnSource& source, const TurnTarget& target) {
  TurnByPixelSize(source, target);
}
#if QV_HAS_X86_LEVELS
constexpr LevelKernels<TurnFn> kTurnKernels{
    .baseline = TurnBaseline, .avx2 = TurnAvx2, .avx512 = TurnAvx512};
#else
constexpr LevelKernels<TurnFn> kTurnKernels{.baseline = TurnBaseline};
#endif

}  // namespace

// Target rows a … b − 1 are source pixels width − b … width − a − 1 of every source
// row: the same turn over that stretch of the source. Bands of whole 64-row steps
// keep every band's blocks whole, so the threads split the turn without a seam.
void TurnQuarterFast(const TurnSource& source, const TurnTarget& target) {
  TurnFn* const turn = PickKernel(kTurnKernels);
  constexpr std::uint32_t kBandStep = 64;
  const std::uint32_t steps = (source.width + kBandStep - 1) / kBandStep;
  const unsigned threads = WalkThreadsFor(
      static_cast<std::int32_t>(std::min<std::uint32_t>(steps, INT32_MAX)),
      std::uint64_t{kBandStep} * source.height * source.pixelBytes);
  if (threads <= 1) {
    turn(source, target);
    return;
  }
  const std::uint32_t bands = std::min<std::uint32_t>(steps, threads * 4u);
  auto firstRow = [&](std::uint32_t band) {
    return std::min(source.width,
                    static_cast<std::uint32_t>(std::uint64_t{band} * steps / bands) * kBandStep);
  };
  RunBands(
      bands, threads,
      [&](std::uint32_t band, unsigned) {
        const std::uint32_t a = firstRow(band);
        const std::uint32_t b = firstRow(band + 1);
        TurnSource part = source;
        part.first = source.first + std::size_t{source.width - b} * source.pixelBytes;
        part.width = b - a;
        turn(part, TurnTarget{target.first + std::size_t{a} * target.stride, target.stride});
      },
      [](std::uint32_t) {});
}

}  // namespace qv
