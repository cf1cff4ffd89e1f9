// The fast quarter turn: the target is written in square tiles, so that the source
// rows a tile reads stay in the first-level cache while the tile's target rows are
// written. Within a tile a 3-byte pixel moves as one 4-byte load and store; the
// fourth byte stored is the first byte of the next target pixel, which is written
// after it. The pixels where that would reach past a row (the last pixel of a
// target row, and the last source column as the read) move byte by byte.
#include <algorithm>
#include <cstring>

#include "frame/dispatch.h"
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
      for (; j < wideEnd; ++j) CopyPixel<4>(in + std::size_t{j} * inStride, out + std::size_t{j} * 3);
    }
    for (; j < j1; ++j) CopyPixel<P>(in + std::size_t{j} * inStride, out + std::size_t{j} * P);
  }
}

template <std::size_t P>
QV_ALWAYS_INLINE void TurnTiles(const TurnSource& source, const TurnTarget& target) {
  // Tiles in increasing j within each band of target rows: a 4-byte store's spare
  // byte belongs to a pixel of the same row that a later tile writes.
  for (std::uint32_t r0 = 0; r0 < source.width; r0 += kTileRows) {
    const std::uint32_t r1 = std::min(source.width, r0 + kTileRows);
    for (std::uint32_t j0 = 0; j0 < source.height; j0 += kTilePixels) {
      TurnTile<P>(source, target, r0, r1, j0, std::min(source.height, j0 + kTilePixels));
    }
  }
}

QV_ALWAYS_INLINE void TurnByPixelSize(const TurnSource& source, const TurnTarget& target) {
  switch (source.pixelBytes) {
    case 1: TurnTiles<1>(source, target); break;
    case 2: TurnTiles<2>(source, target); break;
    case 3: TurnTiles<3>(source, target); break;
    default: TurnTiles<4>(source, target); break;
  }
}

using TurnFn = void(const TurnSource&, const TurnTarget&);

void TurnBaseline(const TurnSource& source, const TurnTarget& target) { TurnByPixelSize(source, target); }
QV_TARGET_AVX2 void TurnAvx2(const TurnSource& source, const TurnTarget& target) {
  TurnByPixelSize(source, target);
}

constexpr LevelKernels<TurnFn> kTurnKernels{.baseline = TurnBaseline, .avx2 = TurnAvx2};

}  // namespace

void TurnQuarterFast(const TurnSource& source, const TurnTarget& target) {
  PickKernel(kTurnKernels)(source, target);
}

}  // namespace qv
