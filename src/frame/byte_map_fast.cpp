// The vector loop of a byte map, one body for every level (frame/simd.h).
//
// The loop steps 192 bytes (twelve 16-byte, six 32-byte or three 64-byte vectors),
// so the channel pattern of every vector is the same in every step; the vectors of
// the last, shorter step are loaded and stored partially (under masks at AVX-512),
// so bytes past the run are neither read nor written. The lookup is the level's own
// (Level::Lookup). A level with no vector lookup (SSE2, which has no byte shuffle)
// looks up each selected byte as the reference loops do.
#if !defined(QV_SIMD_PASS)

#include <cstring>

#include "frame/byte_map.h"

#define QV_SIMD_BODY "frame/byte_map_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {

const LevelKernels<MapBytesFn> kMapBytesKernels = QV_SIMD_KERNELS(MapBytes);

}  // namespace qv

#else

inline constexpr std::size_t kStep = kChannelPatternBytes;

template <class V>
void MapBytes(std::span<std::uint8_t> bytes, const ByteMap& map, const ChannelPattern& pattern) {
  std::uint8_t* const p = bytes.data();
  const std::size_t n = bytes.size();
  if constexpr (!V::kByteLookup) {
    // The selected bytes one by one, one channel at a time, the others not visited;
    // a run that is not whole pixels (a row with its fill bytes) is covered all the
    // same. (One pass over every byte is slower: the compiler turns it into a vector
    // loop that assembles its lookups lane by lane.)
    for (std::size_t c = 0; c < kPixelBytes; ++c) {
      if (pattern[c] == 0) continue;
      for (std::size_t i = c; i < n; i += kPixelBytes) p[i] = map[p[i]];
    }
  } else {
    constexpr std::size_t kPieces = kStep / V::kBytes;
    const typename V::ByteTable table = V::LoadByteTable(map.data());
    typename V::Mask selected[kPieces];
    for (std::size_t k = 0; k < kPieces; ++k) selected[k] = V::MaskFromBytes(pattern.data() + V::kBytes * k);
    std::size_t i = 0;
    for (; i + kStep <= n; i += kStep) {
      for (std::size_t k = 0; k < kPieces; ++k) {
        std::uint8_t* const at = p + i + V::kBytes * k;
        const typename V::Vec v = V::Load(at);
        V::Store(at, V::Select(selected[k], V::Lookup(table, v), v));
      }
    }
    for (std::size_t k = 0; i < n; i += V::kBytes, ++k) {
      const std::size_t live = n - i < V::kBytes ? n - i : V::kBytes;
      // Whole vectors of the last step go plainly; only the last piece is partial.
      const bool whole = live == V::kBytes;
      const typename V::Vec v = whole ? V::Load(p + i) : V::LoadPartial(p + i, live);
      const typename V::Vec mapped = V::Select(selected[k], V::Lookup(table, v), v);
      if (whole) {
        V::Store(p + i, mapped);
      } else {
        V::StorePartial(p + i, live, mapped);
      }
    }
  }
}

#endif
