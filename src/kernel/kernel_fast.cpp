// The fast quarter turn, one body for every level (frame/simd.h). 3- and 4-byte
// pixels turn in square blocks held in registers (as many pixels a side as a vector
// has 32-bit lanes: 4 × 4 with 16-byte vectors, 8 × 8 at AVX2, 16 × 16 at AVX-512):
// the block's source rows are loaded (a 3-byte pixel widened to a 32-bit lane),
// transposed as 32-bit lanes and stored as target rows, the blocks going in larger
// squares whose rows all stay in the translation buffer. SSE2, which cannot widen a
// 3-byte pixel, turns only 4-byte pixels in blocks. Whatever the blocks leave, and
// 1-byte pixels, turn in tiles of plain moves, small
// enough that the source rows a tile reads stay in the first-level cache; there a
// 3-byte pixel moves as one 4-byte load and store, whose fourth byte is the first
// byte of the next target pixel, written after it. The pixels where that would
// reach past a row (the last pixel of a target row, and the last source column as
// the read) move byte by byte.
#if !defined(QV_SIMD_PASS)

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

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

}  // namespace
}  // namespace qv

// No byte permutes in these loops: the VBMI level runs the AVX-512 version.
#define QV_SIMD_WITHOUT_VBMI
#define QV_SIMD_BODY "kernel/kernel_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {
namespace {

using TurnFn = void(const TurnSource&, const TurnTarget&);

constexpr LevelKernels<TurnFn> kTurnKernels = QV_SIMD_KERNELS(Turn);

}  // namespace

std::vector<SimdLevel> TurnKernelLevels() { return LevelsWithOwnKernel(kTurnKernels); }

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

#else

constexpr std::uint32_t kSquare = 128;  // blocks go in squares of this many pixels

// Target rows r0 … r0 + N − 1, pixels j0 … j0 + N − 1 (N = V::kLanes32): source rows
// j0 … j0 + N − 1, columns low + N − 1 … low.
template <class V, std::size_t P>
QV_ALWAYS_INLINE void TurnBlock(const TurnSource& source, const TurnTarget& target, std::uint32_t r0,
                                std::uint32_t j0) {
  constexpr std::uint32_t kBlock = V::kLanes32;
  const std::uint32_t low = source.width - kBlock - r0;
  typename V::Vec v[kBlock];
  for (std::uint32_t k = 0; k < kBlock; ++k) {
    const std::uint8_t* in = source.first + std::size_t{j0 + k} * source.stride + std::size_t{low} * P;
    v[k] = V::template LoadFirst<kBlock * P>(in);
    if constexpr (P == 3) v[k] = V::WidenPixels3(v[k]);
  }
  // v[k] lane i is source row j0 + k, column low + i; after, v[i] lane k.
  V::Transpose32(v);
  for (std::uint32_t c = 0; c < kBlock; ++c) {
    // Column low + c is target row r0 + N − 1 − c.
    std::uint8_t* out = target.first + std::size_t{r0 + kBlock - 1u - c} * target.stride + std::size_t{j0} * P;
    typename V::Vec pixels = v[c];
    if constexpr (P == 3) pixels = V::NarrowPixels3(pixels);
    V::template StoreFirst<kBlock * P>(out, pixels);
  }
}

// Target rows [0, rows), pixels [0, pixels) of each, both multiples of the block, in
// squares whose source and target rows all stay in the translation buffer.
template <class V, std::size_t P>
QV_ALWAYS_INLINE void TurnBlocks(const TurnSource& source, const TurnTarget& target, std::uint32_t rows,
                                 std::uint32_t pixels) {
  constexpr std::uint32_t kBlock = V::kLanes32;
  for (std::uint32_t rs = 0; rs < rows; rs += kSquare) {
    for (std::uint32_t js = 0; js < pixels; js += kSquare) {
      for (std::uint32_t r0 = rs; r0 < std::min(rows, rs + kSquare); r0 += kBlock) {
        for (std::uint32_t j0 = js; j0 < std::min(pixels, js + kSquare); j0 += kBlock) {
          TurnBlock<V, P>(source, target, r0, j0);
        }
      }
    }
  }
}

template <class V>
void Turn(const TurnSource& source, const TurnTarget& target) {
  constexpr bool kBlocks3 = V::kVector && V::kByteShuffle;
  constexpr bool kBlocks4 = V::kVector;
  if constexpr (!kBlocks4) {
    TurnByPixelSize(source, target);
  } else {
    constexpr std::uint32_t kBlock = V::kLanes32;
    const bool blocks = (source.pixelBytes == 3 && kBlocks3) || source.pixelBytes == 4;
    if (!blocks) {
      TurnByPixelSize(source, target);
      return;
    }
    const std::uint32_t rows = source.width / kBlock * kBlock;
    const std::uint32_t pixels = source.height / kBlock * kBlock;
    if (source.pixelBytes == 4) {
      TurnBlocks<V, 4>(source, target, rows, pixels);
    } else if constexpr (kBlocks3) {
      TurnBlocks<V, 3>(source, target, rows, pixels);
    }
    TurnRest(source, target, rows, pixels);
  }
}

#endif
