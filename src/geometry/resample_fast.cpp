// The fast walk of Resample. It writes exactly the reference bytes, with these
// changes of method:
// - the source column of every destination pixel, floor(j × W / w), and its weight
//   are worked out once per call into a column table, instead of stepping an
//   accumulator and dividing for every destination pixel of every row;
// - the truncated products are integer arithmetic on 16-bit lanes
//   (TruncationWeight), which gives the extended-precision products truncated;
// - in bilinear mode the horizontal blend of a source row, which is the same for
//   every destination row it serves as top or bottom, is made once into a scratch
//   row; a destination row is then the vertical blend of two such rows;
// - in nearest mode a destination row made from the same source row as the one
//   before it is a copy of that row;
// - pixels are gathered by plain moves, or at the AVX-512 VBMI level by byte
//   permutes over windows of 128 source bytes (the layer's PermuteBytesOfTwo), whose
//   indices are also worked out once per call.
// - when the result is streamed (ResampleStreams), whole 64-byte lines of every
//   destination row are written with streaming stores from rows or buffers kept in
//   the caches: a nearest row is gathered once into a scratch row and streamed to
//   each destination row made from it, a vertical blend goes through a small buffer.
// Scratch: the column table and two blended rows (or, nearest and streamed, one
// gathered row), taken from the library's heap per call; when they cannot be had the reference walk runs instead. The kernel, the work
// of one source row between two reports, is one body compiled at every level
// (frame/simd.h); its blends are plain loops that each level's compiler vectorises.
#if !defined(QV_SIMD_PASS)

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <span>

#include "frame/dispatch.h"
#include "frame/row_walk.h"
#include "frame/streaming.h"
#include "geometry/resample_loops.h"

namespace qv {

// The weight is W = ceil(acc × 2^23 / n), one less when the double weight lies below
// acc / n and that matters. With |d| ≤ 255 and n ≤ 32767, |d| × W / 2^23 lies within
// 255 / 2^23 < 1 / n of d × acc / n, and the exact product d × weight within far less;
// d × acc / n is either an integer k or at least 1 / n away from every integer. So
// both truncate alike, except where d × acc / n = k: the exact product then falls
// short of k (and truncates to k − 1 toward zero) exactly when the double weight lies
// below acc / n, which the smaller W reproduces. That case needs acc / n = i / g in
// lowest terms with g ≤ 255; the test fx × g < i is exact in extended precision
// (53 + 8 significant bits).
TruncationWeight MakeTruncationWeight(std::uint32_t acc, std::uint32_t n) {
  if (acc == 0) return {};
  const std::uint32_t common = std::gcd(acc, n);
  const std::uint32_t numerator = acc / common;
  const std::uint32_t denominator = n / common;
  std::uint64_t weight = ((std::uint64_t{acc} << 23) + n - 1u) / n;
  if (denominator <= 255u) {
    if (WeightFallsShort<Extended>(ResampleWeight(acc, n), numerator, denominator)) --weight;
  }
  return {static_cast<std::uint16_t>(weight >> 16), static_cast<std::uint16_t>(weight & 0xffffu)};
}

namespace {

// Destination pixels gathered by one byte permute: 63 bytes from a window of 128
// source bytes.
constexpr std::uint32_t kPermutePixels = 21;

// Destination pixels are gathered and blended in runs of this many, through
// buffers on the stack; a whole number of permutes.
constexpr std::size_t kRunPixels = 24 * kPermutePixels;

// One permute's worth of destination pixels: the window's first source byte and,
// for each destination byte, the index in the window of its byte in the pixel and in
// the next source pixel. Only where every index fits the window.
struct PermuteRun {
  alignas(64) std::uint8_t first[64];
  alignas(64) std::uint8_t second[64];
  std::size_t start = 0;
  bool fits = false;
};

struct ColumnTable {
  std::uint32_t width = 0;                // destination pixels
  std::unique_ptr<std::size_t[]> offset;  // byte of source pixel x_j in its row
  std::unique_ptr<std::uint8_t[]> step;   // 3 to the next source pixel, 0 at the last column
  std::unique_ptr<std::uint16_t[]> high;  // weight halves per destination byte
  std::unique_ptr<std::uint16_t[]> low;
  // Pixels [0, wide) may move as 4-byte loads and stores: their source pixel and the
  // next one are neither of the last two columns, and they are not the last
  // destination pixel.
  std::uint32_t wide = 0;
  std::size_t sourceRowBytes = 0;
  std::unique_ptr<PermuteRun[]> runs;  // only for the levels that permute bytes

  bool Obtained() const { return offset != nullptr && step != nullptr; }
};

// The permute runs of a table; false when they cannot be had.
bool AddPermuteRuns(ColumnTable& table) {
  const std::uint32_t count = (table.width + kPermutePixels - 1u) / kPermutePixels;
  table.runs.reset(new (std::nothrow) PermuteRun[count]);
  if (table.runs == nullptr) return false;
  for (std::uint32_t k = 0; k < count; ++k) {
    PermuteRun& run = table.runs[k];
    const std::uint32_t j0 = k * kPermutePixels;
    const std::uint32_t n = std::min(kPermutePixels, table.width - j0);
    run.start = table.offset[j0];
    run.fits =
        table.offset[j0 + n - 1u] + table.step[j0 + n - 1u] + kPixelBytes - 1u - run.start < 128u;
    for (std::uint32_t b = 0; b < 64; ++b) {
      const std::uint32_t j = j0 + std::min(b / 3u, n - 1u);
      const std::size_t at = table.offset[j] + b % 3u - run.start;
      run.first[b] = static_cast<std::uint8_t>(run.fits ? at : 0);
      run.second[b] = static_cast<std::uint8_t>(run.fits ? at + table.step[j] : 0);
    }
  }
  return true;
}

// The table for a source of sourceWidth ≥ 1 pixels, weights only when interpolating.
ColumnTable MakeColumnTable(std::uint32_t sourceWidth, std::uint32_t width, bool interpolate) {
  ColumnTable table;
  table.width = width;
  table.offset.reset(new (std::nothrow) std::size_t[width]);
  table.step.reset(new (std::nothrow) std::uint8_t[width]);
  if (interpolate) {
    table.high.reset(new (std::nothrow) std::uint16_t[std::size_t{width} * kPixelBytes]);
    table.low.reset(new (std::nothrow) std::uint16_t[std::size_t{width} * kPixelBytes]);
    if (table.high == nullptr || table.low == nullptr) return {};
  }
  if (!table.Obtained()) return {};

  table.wide = width - 1u;
  table.sourceRowBytes = std::size_t{sourceWidth} * kPixelBytes;
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::uint64_t position = std::uint64_t{j} * sourceWidth;
    const auto x = static_cast<std::uint32_t>(position / width);
    const auto acc = static_cast<std::uint32_t>(position % width);
    table.offset[j] = std::size_t{x} * kPixelBytes;
    table.step[j] = x + 1u < sourceWidth ? kPixelBytes : 0;
    if (x + 2u >= sourceWidth) table.wide = std::min(table.wide, j);
    if (interpolate) {
      const TruncationWeight weight = MakeTruncationWeight(acc, width);
      for (std::size_t c = 0; c < kPixelBytes; ++c) {
        table.high[j * kPixelBytes + c] = weight.high;
        table.low[j * kPixelBytes + c] = weight.low;
      }
    }
  }
  return table;
}

struct ResampleJob {
  PackedDib source;
  PackedDib target;
  const ColumnTable* table;
  bool bilinear;
  // Scratch rows of 3 × width bytes: in bilinear mode two blended rows; in nearest
  // mode, when the result is streamed, one gathered row; otherwise none.
  std::uint8_t* scratch;
  // The streamed row copy (frame/streaming.h) where the destination rows are
  // written with streaming stores, else null.
  RowCopyFn* streamed;
};

// Where the walk stands between source rows.
struct WalkState {
  std::uint32_t rowAcc = 0;
  std::uint32_t r = 0;  // next destination row
  // Blended source rows in two slots, row y in slot y mod 2, so that rows y and y + 1
  // are held together; at first neither slot holds a row. A slot's row is in its
  // scratch row, or in the destination row it was blended straight into (a row with
  // no vertical blend), which nothing writes again.
  std::uint32_t held[2] = {1, 0};
  const std::uint8_t* heldAt[2] = {nullptr, nullptr};

  // The state of the walk as it reaches source row y: the next destination row is
  // the first whose source row is y or later, r = ceil(y × h / H), and the row
  // accumulator then holds r × H − y × h, as the running sums of the walk leave it.
  // A band of source rows on another thread starts from here.
  static WalkState At(std::uint32_t y, std::uint32_t sourceHeight, std::uint32_t height) {
    const std::uint64_t before = std::uint64_t{y} * height;
    const std::uint64_t r = (before + sourceHeight - 1) / sourceHeight;
    WalkState state;
    state.r = static_cast<std::uint32_t>(r);
    state.rowAcc = static_cast<std::uint32_t>(r * sourceHeight - before);
    return state;
  }
};

using SourceRowFn = void(const ResampleJob&, WalkState&, std::uint32_t);

}  // namespace
}  // namespace qv

#define QV_SIMD_BODY "geometry/resample_fast.cpp"
#include "frame/simd_each_level.h"

namespace qv {
namespace {

const LevelKernels<SourceRowFn> kSourceRowKernels = QV_SIMD_KERNELS(SourceRow);

}  // namespace

void ResampleFast(PackedDib source, PackedDib target, bool interpolate, bool streamed) {
  const std::uint32_t sourceWidth = source.PixelsPerRow();
  const std::uint32_t width = target.PixelsPerRow();
  if (sourceWidth == 0) {
    // No source column: every row stays as the new block made it.
    ForEachRow(source.Height(), [](std::uint32_t) {});
    return;
  }
  ColumnTable table = MakeColumnTable(sourceWidth, width, interpolate);
  // Each thread blends into two scratch rows of its own (bilinear), or gathers into
  // one before streaming it to its destination rows (nearest, streamed); with no
  // memory for more than one thread's rows the walk keeps to one thread.
  const std::size_t rowBytes = std::size_t{width} * kPixelBytes;
  const std::size_t scratchRows = interpolate ? 2 : (streamed ? 1 : 0);
  unsigned threads = ResampleThreads(source, target);
  std::unique_ptr<std::uint8_t[]> scratch;
  if (scratchRows != 0) {
    scratch.reset(new (std::nothrow) std::uint8_t[scratchRows * rowBytes * threads]);
    if (scratch == nullptr && threads > 1) {
      threads = 1;
      scratch.reset(new (std::nothrow) std::uint8_t[scratchRows * rowBytes]);
    }
  }
  std::unique_ptr<WalkState[]> states(new (std::nothrow) WalkState[threads]);
  std::unique_ptr<std::uint32_t[]> nextRow(new (std::nothrow) std::uint32_t[threads]);
  // The VBMI kernel gathers by permutes, from indices made for it.
  const bool permutes = ActiveSimdLevel() == SimdLevel::kAvx512Vbmi;
  RowCopyFn* const stream = streamed ? RowCopyFor(true) : nullptr;
  if (!table.Obtained() || (scratchRows != 0 && scratch == nullptr) || states == nullptr ||
      nextRow == nullptr || (permutes && !AddPermuteRuns(table))) {
    ResampleReference(source, target, interpolate);
    return;
  }
  SourceRowFn* const sourceRow = PickKernel(kSourceRowKernels);
  std::fill_n(nextRow.get(), threads, 0u);
  ForEachRowOnThreads(source.Height(), threads, [&](std::uint32_t y, unsigned slot) {
    // A thread that starts a new band picks the walk up where that band begins.
    if (nextRow[slot] != y) states[slot] = WalkState::At(y, source.Rows(), target.Rows());
    nextRow[slot] = y + 1;
    const ResampleJob job{source, target, &table, interpolate,
                          scratchRows != 0 ? scratch.get() + scratchRows * rowBytes * slot : nullptr,
                          stream};
    sourceRow(job, states[slot], y);
  });
  // The pool fences each band a helper finishes; the calling thread's own rows are
  // fenced here, before the result is handed out.
  if (streamed) EndStreamedStores();
}

}  // namespace qv

#else

// out[i] = first[i] + T((second[i] − first[i]) × weight i), for n bytes; the weight
// per byte from two arrays, or one weight for all (Broadcast).
struct PerByte {
  const std::uint16_t* __restrict high;
  const std::uint16_t* __restrict low;
  QV_ALWAYS_INLINE std::uint16_t High(std::size_t i) const { return high[i]; }
  QV_ALWAYS_INLINE std::uint16_t Low(std::size_t i) const { return low[i]; }
};
struct Broadcast {
  std::uint16_t high;
  std::uint16_t low;
  QV_ALWAYS_INLINE std::uint16_t High(std::size_t) const { return high; }
  QV_ALWAYS_INLINE std::uint16_t Low(std::size_t) const { return low; }
};

// In 16-bit lanes: |d| × high < 2^15 and the high half of |d| × low < 2^8, so the
// sum, floor(|d| × W / 2^16), stays below 2^15.
template <class Weights>
QV_ALWAYS_INLINE void Blend(const std::uint8_t* __restrict first,
                            const std::uint8_t* __restrict second, Weights weights,
                            std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = static_cast<std::int16_t>(second[i] - first[i]);
    const auto a = static_cast<std::uint16_t>(d < 0 ? -d : d);
    const auto lowPart = static_cast<std::uint16_t>((std::uint32_t{a} * weights.Low(i)) >> 16);
    const auto q =
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(a * weights.High(i) + lowPart) >> 7);
    const auto t = static_cast<std::int16_t>(d < 0 ? -q : q);
    out[i] = static_cast<std::uint8_t>(first[i] + t);
  }
}

QV_ALWAYS_INLINE void MovePixel(const std::uint8_t* from, std::uint8_t* to) {
  std::memcpy(to, from, kPixelBytes);
}
QV_ALWAYS_INLINE void MoveWide(const std::uint8_t* from, std::uint8_t* to) {
  std::memcpy(to, from, 4);
}

// Gathers destination pixels [j0, j1) from a source row by plain moves: the pixels
// alone (nearest), or the pixels and their next source pixels (bilinear) into two
// buffers. A 4-byte store's spare byte lands on the next pixel, written after it.
struct MoveGather {
  QV_ALWAYS_INLINE static void Pixels(const ColumnTable& table, const std::uint8_t* row,
                                      std::uint32_t j0, std::uint32_t j1, std::uint8_t* out) {
    const std::uint32_t wideEnd = std::clamp(table.wide, j0, j1);
    std::uint32_t j = j0;
    for (; j < wideEnd; ++j)
      MoveWide(row + table.offset[j], out + std::size_t{j - j0} * kPixelBytes);
    for (; j < j1; ++j) MovePixel(row + table.offset[j], out + std::size_t{j - j0} * kPixelBytes);
  }

  QV_ALWAYS_INLINE static void Pairs(const ColumnTable& table, const std::uint8_t* row,
                                     std::uint32_t j0, std::uint32_t j1, std::uint8_t* left,
                                     std::uint8_t* right) {
    const std::uint32_t wideEnd = std::clamp(table.wide, j0, j1);
    std::uint32_t j = j0;
    for (; j < wideEnd; ++j) {
      const std::uint8_t* p = row + table.offset[j];
      MoveWide(p, left + std::size_t{j - j0} * kPixelBytes);
      MoveWide(p + table.step[j], right + std::size_t{j - j0} * kPixelBytes);
    }
    for (; j < j1; ++j) {
      const std::uint8_t* p = row + table.offset[j];
      MovePixel(p, left + std::size_t{j - j0} * kPixelBytes);
      MovePixel(p + table.step[j], right + std::size_t{j - j0} * kPixelBytes);
    }
  }
};

// Gathers by byte permutes of two vectors (V::PermuteBytesOfTwo, AVX-512 VBMI) where
// a run's bytes lie within 128 source bytes (enlarging, and reducing by up to about
// two), by plain moves elsewhere. j0 is a multiple of kPermutePixels. Window loads
// are partial to the source row's pixel bytes, stores to the run's destination bytes.
template <class V>
struct PermuteGather {
  static typename V::Vec Permute(const ColumnTable& table, const std::uint8_t* row, const PermuteRun& run,
                                 const std::uint8_t* index) {
    const std::size_t available = table.sourceRowBytes - run.start;
    const typename V::Vec lower = V::LoadPartial(row + run.start, std::min<std::size_t>(available, 64));
    const typename V::Vec upper =
        available > 64 ? V::LoadPartial(row + run.start + 64, std::min<std::size_t>(available - 64, 64)) : V::Zero();
    return V::PermuteBytesOfTwo(lower, V::Load(index), upper);
  }

  static void Pixels(const ColumnTable& table, const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1,
                     std::uint8_t* out) {
    for (std::uint32_t j = j0; j < j1; j += kPermutePixels) {
      const std::uint32_t n = std::min(kPermutePixels, j1 - j);
      const PermuteRun& run = table.runs[j / kPermutePixels];
      std::uint8_t* to = out + std::size_t{j - j0} * kPixelBytes;
      if (run.fits) {
        V::StorePartial(to, n * kPixelBytes, Permute(table, row, run, run.first));
      } else {
        MoveGather::Pixels(table, row, j, j + n, to);
      }
    }
  }

  static void Pairs(const ColumnTable& table, const std::uint8_t* row, std::uint32_t j0, std::uint32_t j1,
                    std::uint8_t* left, std::uint8_t* right) {
    for (std::uint32_t j = j0; j < j1; j += kPermutePixels) {
      const std::uint32_t n = std::min(kPermutePixels, j1 - j);
      const PermuteRun& run = table.runs[j / kPermutePixels];
      const std::size_t at = std::size_t{j - j0} * kPixelBytes;
      if (run.fits) {
        // The buffers have room for a whole vector past their last run.
        V::Store(left + at, Permute(table, row, run, run.first));
        V::Store(right + at, Permute(table, row, run, run.second));
      } else {
        MoveGather::Pairs(table, row, j, j + n, left + at, right + at);
      }
    }
  }
};

// The horizontal blend of source row `row` into `out` (3 × width bytes).
template <class Gather>
QV_ALWAYS_INLINE void BlendRow(const ColumnTable& table, const std::uint8_t* row,
                               std::uint8_t* out) {
  // Room past the run for the spare bytes of wider stores.
  alignas(64) std::uint8_t left[kRunPixels * kPixelBytes + 64];
  alignas(64) std::uint8_t right[kRunPixels * kPixelBytes + 64];
  for (std::uint32_t j0 = 0; j0 < table.width; j0 += kRunPixels) {
    const auto j1 = static_cast<std::uint32_t>(std::min<std::size_t>(table.width, j0 + kRunPixels));
    Gather::Pairs(table, row, j0, j1, left, right);
    const std::size_t at = std::size_t{j0} * kPixelBytes;
    Blend(left, right, PerByte{table.high.get() + at, table.low.get() + at}, out + at,
          std::size_t{j1 - j0} * kPixelBytes);
  }
}

// The vertical blend of two blended rows into a destination row with streaming
// stores: the whole lines through a buffer in the first-level cache, streamed by
// `stream`, the bytes beside them straight into the row.
QV_ALWAYS_INLINE void BlendStreamed(RowCopyFn* stream, const std::uint8_t* top, const std::uint8_t* bottom,
                                    Broadcast fy, std::uint8_t* out, std::size_t n) {
  constexpr std::size_t kPieceBytes = 32 * kStreamedLineBytes;
  alignas(64) std::uint8_t piece[kPieceBytes];
  const std::size_t head = BytesToLine(out, n);
  Blend(top, bottom, fy, out, head);
  std::size_t i = head;
  while (n - i >= kStreamedLineBytes) {
    const std::size_t count = std::min(kPieceBytes, (n - i) / kStreamedLineBytes * kStreamedLineBytes);
    Blend(top + i, bottom + i, fy, piece, count);
    stream(out + i, piece, count);
    i += count;
  }
  Blend(top + i, bottom + i, fy, out + i, n - i);
}

// The destination rows made from source row y: the work between two reports.
template <class Gather>
QV_ALWAYS_INLINE void NearestRows(const ResampleJob& job, WalkState& state, std::uint32_t y) {
  const ColumnTable& table = *job.table;
  const std::uint32_t height = job.target.Rows();
  const std::size_t rowBytes = std::size_t{table.width} * kPixelBytes;
  for (bool first = true; state.rowAcc < height; first = false) {
    const std::span<std::uint8_t> out = job.target.RowPixels(state.r);
    if (job.streamed) {
      // Gathered once into the scratch row, which stays in the caches for the copies;
      // a streamed row read back would come from memory.
      if (first) Gather::Pixels(table, job.source.RowPixels(y).data(), 0, table.width, job.scratch);
      job.streamed(out.data(), job.scratch, rowBytes);
    } else if (first) {
      Gather::Pixels(table, job.source.RowPixels(y).data(), 0, table.width, out.data());
    } else {
      std::ranges::copy(job.target.RowPixels(state.r - 1), out.begin());
    }
    ++state.r;
    state.rowAcc += job.source.Rows();
  }
  state.rowAcc -= height;
}

// The horizontal blend of source row y: the one held, or blended now into `into` (its
// slot's scratch row when null).
template <class Gather>
QV_ALWAYS_INLINE const std::uint8_t* BlendedRow(const ResampleJob& job, WalkState& state,
                                                std::uint32_t y, std::uint8_t* into = nullptr) {
  const std::size_t slot = y & 1u;
  if (state.held[slot] != y) {
    std::uint8_t* row = into != nullptr ? into : job.scratch + slot * std::size_t{job.table->width} * kPixelBytes;
    BlendRow<Gather>(*job.table, job.source.RowPixels(y).data(), row);
    state.held[slot] = y;
    state.heldAt[slot] = row;
  }
  return state.heldAt[slot];
}

template <class Gather>
QV_ALWAYS_INLINE void BilinearRows(const ResampleJob& job, WalkState& state, std::uint32_t y) {
  const std::uint32_t height = job.target.Rows();
  const std::uint32_t sourceHeight = job.source.Rows();
  const std::uint32_t below = y + 1 < sourceHeight ? y + 1 : y;
  const std::size_t rowBytes = std::size_t{job.table->width} * kPixelBytes;
  for (; state.rowAcc < height; state.rowAcc += sourceHeight) {
    std::uint8_t* out = job.target.RowPixels(state.r++).data();
    if (state.rowAcc == 0) {
      // fy = 0: the top blend alone. Unstreamed, it is made straight into the row
      // unless it is held; streamed, it is made in its scratch row and copied.
      const std::uint8_t* top = BlendedRow<Gather>(job, state, y, job.streamed ? nullptr : out);
      if (job.streamed) {
        job.streamed(out, top, rowBytes);
      } else if (top != out) {
        std::memcpy(out, top, rowBytes);
      }
      continue;
    }
    const std::uint8_t* top = BlendedRow<Gather>(job, state, y);
    const std::uint8_t* bottom = BlendedRow<Gather>(job, state, below);
    const TruncationWeight fy = MakeTruncationWeight(state.rowAcc, height);
    if (job.streamed) {
      BlendStreamed(job.streamed, top, bottom, Broadcast{fy.high, fy.low}, out, rowBytes);
    } else {
      Blend(top, bottom, Broadcast{fy.high, fy.low}, out, rowBytes);
    }
  }
  state.rowAcc -= height;
}

template <class Gather>
QV_ALWAYS_INLINE void SourceRowBy(const ResampleJob& job, WalkState& state, std::uint32_t y) {
  if (job.bilinear) {
    BilinearRows<Gather>(job, state, y);
  } else {
    NearestRows<Gather>(job, state, y);
  }
}

// The work of one source row: its gathers by byte permutes where the level has them.
template <class V>
void SourceRow(const ResampleJob& job, WalkState& state, std::uint32_t y) {
  if constexpr (requires { V::PermuteBytesOfTwo; }) {
    SourceRowBy<PermuteGather<V>>(job, state, y);
  } else {
    SourceRowBy<MoveGather>(job, state, y);
  }
}

#endif
