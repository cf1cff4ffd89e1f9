// Where the time of one call goes: three filter calls (convolution 3 × 3, blur, despeckle) and
// a geometry call (resample: 2× up nearest, 2× down nearest, 2× down bilinear) taken apart into
// the steps the library makes, each timed on its own, beside the whole call as the
// library makes it. Random bytes, at 2,729 × 2,048 and 8,000 × 6,000, on 1, 2, 4 and
// 8 threads and on one per core.
//
// Counters (milliseconds per call, medians of the iterations):
//   convolution  alloc_ms    the padded copy's block and the tap list from QVMEMORY
//                fill_ms     the whole padded copy filled (what a call with a
//                            progress callback does)
//                compute_ms  the fast loops over the filled copy
//                release_ms  the blocks given back
//                call_ms     the whole call with no callback: the copy built in
//                            bands beside the computation, its block left untouched
//                whole_ms    the whole call with the whole copy (bands turned off)
//                call_spread the slowest of calls 2 … 16 over their median
//                first_call  the first call over that median
//   blur         the same counters, for the all-ones kernel over 9 (the box form)
//   despeckle    the same counters (threshold 10, all channels; no tap list); its
//                call_ms is the rows filtered in place, no copy rows built
//   resample     alloc_ms    the new image's block, not cleared (CreatePackedDibForRows)
//                fill_ms     its first touch: one byte written per 4 KiB page, so
//                            the faults and the system's clearing of the pages of
//                            a fresh mapping
//                compute_ms  the fast walk writing every row
//                release_ms  the caller's block and the result given back
//                call_ms     the whole call on a fresh block
//                call_spread, first_call  as for the convolution
//   histogram    call_ms     the whole call (red, no callback), on one thread
//                count_ms    its counting loop over every row, on the calling thread
//                stores_ms   the same counters written, one store per pixel, with
//                            no counter read or added to: the stores alone
//                reads_ms    every byte of the rows read and added up, nothing
//                            stored: the pixels' reads alone
//                count_ns_per_pixel, stores_ns_per_pixel  the same, per pixel
//                call_spread, first_call  as for the convolution
//   ComputeWalk  walk_ms     a walk that computes and touches no memory, beside which
//                            the filters' scaling can be read (see its comment);
//                            wide:1 is work bound by the core's units, as the
//                            filters' loops are, wide:0 one latency-bound chain
//                band_spread its slowest band over its median band
//                stolen      the share of the busy processors' time the host took
//                            meanwhile (steal time; 0 where the system keeps none)
//   ProcessorSpeeds          the same wide work on each processor in turn:
//                            fastest_ms, median_ms, slowest_ms (Linux)
//   MemoryWalk   walk_ms     a walk that only moves the bytes of an 8,000 × 6,000
//                            image: kind:0 reads them, kind:1 rewrites them in place
//                            (the filters' traffic), kind:2 writes each row four
//                            times into a result with the streamed copy (the 2×
//                            enlargement's traffic); beside it, what the memory
//                            system gives a walk on several threads
//                GBps        the bytes read and written per second
//                stolen      as for ComputeWalk
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "filters/convolution_loops.h"
#include "filters/convolution_tap.h"
#include "filters/isolated_pixels_loops.h"
#include "filters/filters.h"
#include "filters/padded_copy.h"
#include "frame/packed_dib.h"
#include "frame/streaming.h"
#include "frame/threads.h"
#include "geometry/geometry.h"
#include "geometry/resample_loops.h"
#include "qvmemory.h"
#include "support/test_dib.h"
#include "tone/histogram.h"
#include "tone/tone.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The slowest of 15 calls over their median: how much a call's time depends on what
// ran before it. The calls after the first are taken, since the first of a process
// also maps its blocks, faults their pages and starts the pool's threads for the
// first time; FirstCall gives that one over the same median.
std::vector<double> LaterCalls(const std::vector<double>& v) {
  if (v.size() < 2) return {};
  const auto from = v.begin() + 1;
  return {from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(v.size() - 1, 15))};
}
double Spread(const std::vector<double>& v) {
  const std::vector<double> later = LaterCalls(v);
  return later.empty() ? 0 : *std::max_element(later.begin(), later.end()) / Median(later);
}
double FirstCall(const std::vector<double>& v) {
  const std::vector<double> later = LaterCalls(v);
  return later.empty() ? 0 : v.front() / Median(later);
}

// The phases of one call, one sample per iteration: allocation, fill, compute and
// release of a call taken apart, and the whole call as the export makes it.
struct Phases {
  std::vector<double> alloc, fill, compute, release, call;
  void Add(const Clock::time_point (&t)[7]) {
    alloc.push_back(Ms(t[0], t[1]));
    fill.push_back(Ms(t[1], t[2]));
    compute.push_back(Ms(t[2], t[3]));
    release.push_back(Ms(t[3], t[4]));
    call.push_back(Ms(t[5], t[6]));
  }
  void Report(benchmark::State& state) const {
    state.counters["alloc_ms"] = Median(alloc);
    state.counters["fill_ms"] = Median(fill);
    state.counters["compute_ms"] = Median(compute);
    state.counters["release_ms"] = Median(release);
    state.counters["call_ms"] = Median(call);
    state.counters["call_spread"] = Spread(call);
    state.counters["first_call"] = FirstCall(call);
  }
};

const qvtest::TestDib& Noise(std::int32_t width, std::int32_t height) {
  static std::optional<qvtest::TestDib> image;
  if (!image || image->biWidth() != width || image->biHeight() != height) {
    image.emplace(width, height);
    std::mt19937 random(1);
    image->fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
  }
  return *image;
}

void* FreshBlock(const qvtest::TestDib& source) {
  void* block = QVMM_ALLOCFLAGS(qvtest::kBlockFlags, static_cast<std::uint32_t>(source.totalBytes()));
  std::memcpy(block, source.get(), source.totalBytes());
  return block;
}

// The sum of `words` 64-bit words from `bytes`: every byte read, nothing stored.
std::uint64_t SumOfWords(const std::uint8_t* bytes, std::size_t words) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    sum += w;
  }
  return sum;
}

// Sets the thread count for one benchmark and puts 1 back.
struct ThreadSetting {
  explicit ThreadSetting(std::int64_t count) { qv::SetThreadCount(static_cast<std::int16_t>(count)); }
  ~ThreadSetting() { qv::SetThreadCount(1); }
};

const std::int16_t kGauss3[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
const std::int16_t kBox3[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

// The end of a filter's sample, after its parts (`parts`: the copy's block, its fill,
// the loops, the release) were timed: the whole call as the export makes it (the
// copy in bands), which is the iteration's time, and the whole call with the whole
// copy, each on a fresh copy of the source.
template <class Call>
void TimeWholeCalls(benchmark::State& state, qvtest::TestDib& work, const qvtest::TestDib& source,
                    const std::array<Clock::time_point, 5>& parts, Phases& phases, std::vector<double>& whole,
                    Call&& call) {
  std::memcpy(work.get(), source.get(), source.totalBytes());
  const auto t5 = Clock::now();
  call();
  const auto t6 = Clock::now();

  std::memcpy(work.get(), source.get(), source.totalBytes());
  qv::SetCopyInBands(false);
  const auto t7 = Clock::now();
  call();
  const auto t8 = Clock::now();
  qv::SetCopyInBands(true);

  phases.Add({parts[0], parts[1], parts[2], parts[3], parts[4], t5, t6});
  whole.push_back(Ms(t7, t8));
  state.SetIterationTime(std::chrono::duration<double>(t6 - t5).count());
}

// A convolution call taken apart: kernel (3 × 3) over divisor, all channels, no bias
// and no change test.
void ConvolutionPhasesOf(benchmark::State& state, const std::int16_t* kernel, std::int16_t divisor) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  const ThreadSetting threads(state.range(2));
  const qvtest::TestDib& source = Noise(width, height);
  qvtest::TestDib work(width, height);
  std::uint32_t bound = 0;
  for (int k = 0; k < 9; ++k) bound += static_cast<std::uint32_t>(kernel[k] < 0 ? -kernel[k] : kernel[k]) * 255;
  const qv::ConvolutionSettings settings{7, divisor, 0, 0, bound};
  Phases phases;
  std::vector<double> whole;  // the call with the whole padded copy

  for (auto _ : state) {
    std::memcpy(work.get(), source.get(), source.totalBytes());
    const qv::PackedDib dib(work.get());
    const auto t0 = Clock::now();
    std::optional<qv::PaddedCopy> copy(std::in_place, dib, qv::CopyBorders{1, 1, 1, 1});
    std::optional<qv::TapList> taps(std::in_place, 9);
    qv::BuildTaps(*taps, std::span(kernel, 9), 3, copy->RowLength());
    const auto t1 = Clock::now();
    copy->Fill(dib);
    const auto t2 = Clock::now();
    qv::ConvolveFast(dib, *copy, *taps, settings);
    const auto t3 = Clock::now();
    taps.reset();
    copy.reset();
    const auto t4 = Clock::now();

    TimeWholeCalls(state, work, source, {t0, t1, t2, t3, t4}, phases, whole,
                   [&] { qv::FilterConvolution(work.get(), 7, kernel, 3, 3, divisor, 0, 0); });
  }
  phases.Report(state);
  state.counters["whole_ms"] = Median(whole);
}

void ConvolutionPhases(benchmark::State& state) { ConvolutionPhasesOf(state, kGauss3, 16); }

// The blur preset's call: the all-ones kernel over 9, which takes the loops' box form.
void BlurPhases(benchmark::State& state) { ConvolutionPhasesOf(state, kBox3, 9); }

// Despeckle (threshold 10, all channels) taken apart as the convolution is: the
// padded copy, its whole fill, the fast loop over the filled copy, the release; then
// the whole call, banded and with the whole copy.
void DespecklePhases(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  const ThreadSetting threads(state.range(2));
  const qvtest::TestDib& source = Noise(width, height);
  qvtest::TestDib work(width, height);
  Phases phases;
  std::vector<double> whole;

  for (auto _ : state) {
    std::memcpy(work.get(), source.get(), source.totalBytes());
    const qv::PackedDib dib(work.get());
    const auto t0 = Clock::now();
    std::optional<qv::PaddedCopy> copy(std::in_place, dib, qv::CopyBorders{1, 1, 1, 1});
    const auto t1 = Clock::now();
    copy->Fill(dib);
    const auto t2 = Clock::now();
    qv::DespeckleFast(dib, *copy, 7, 10);
    const auto t3 = Clock::now();
    copy.reset();
    const auto t4 = Clock::now();

    TimeWholeCalls(state, work, source, {t0, t1, t2, t3, t4}, phases, whole,
                   [&] { qv::FilterDespeckle(work.get(), 7, 10); });
  }
  phases.Report(state);
  state.counters["whole_ms"] = Median(whole);
}

// The histogram of random pixels taken apart on one thread: its counting loop, and
// beside it the two halves of that loop's work on the same rows, the stores to the
// counters alone and the reads of the pixels alone. When count_ms is stores_ms and
// reads_ms is well under both, the call is bound by writing one counter a pixel, not
// by the memory or the arithmetic.
void HistogramPhases(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  const ThreadSetting threads(1);
  const qvtest::TestDib& source = Noise(width, height);
  const qv::PackedDib dib(source.get());
  const std::uint32_t rows = dib.Rows();
  qv::CountRowIntoFn* const countRow = qv::PickKernel(qv::kCountRowIntoKernels);
  constexpr std::size_t kTables = qv::kCountTables;
  std::vector<double> count, stores, reads, call;
  std::uint32_t counts[256];

  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto tables = std::make_unique<qv::CountTables>();
    for (std::uint32_t r = 0; r < rows; ++r) countRow(dib.RowPixels(r), qv::kRedByte, *tables);
    benchmark::DoNotOptimize(tables->table[0][0]);
    const auto t1 = Clock::now();

    // The same counters written, each pixel's store standing alone: no counter is
    // read, so no store waits for the one before it.
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::span<const std::uint8_t> pixels = dib.RowPixels(r);
      const std::uint8_t* v = pixels.data() + qv::kRedByte;
      const std::size_t n = pixels.size() / qv::kPixelBytes;
      const auto mark = static_cast<std::uint16_t>(r);
      for (std::size_t x = 0; x + kTables <= n; x += kTables, v += kTables * qv::kPixelBytes) {
        for (std::size_t k = 0; k < kTables; ++k) tables->table[k][v[qv::kPixelBytes * k]] = mark;
      }
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();

    std::uint64_t sum = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::span<const std::uint8_t> pixels = dib.RowPixels(r);
      sum += SumOfWords(pixels.data(), pixels.size() / 8);
    }
    benchmark::DoNotOptimize(sum);
    const auto t3 = Clock::now();

    qv::Histogram(source.get(), QVIP_CHANNEL_RED, counts);
    benchmark::DoNotOptimize(counts[0]);
    const auto t4 = Clock::now();

    count.push_back(Ms(t0, t1));
    stores.push_back(Ms(t1, t2));
    reads.push_back(Ms(t2, t3));
    call.push_back(Ms(t3, t4));
    state.SetIterationTime(std::chrono::duration<double>(t4 - t3).count());
  }
  const double pixels = static_cast<double>(dib.PixelsPerRow()) * rows;
  state.counters["call_ms"] = Median(call);
  state.counters["count_ms"] = Median(count);
  state.counters["stores_ms"] = Median(stores);
  state.counters["reads_ms"] = Median(reads);
  state.counters["count_ns_per_pixel"] = Median(count) * 1e6 / pixels;
  state.counters["stores_ns_per_pixel"] = Median(stores) * 1e6 / pixels;
  state.counters["call_spread"] = Spread(call);
  state.counters["first_call"] = FirstCall(call);
}

// The resample call of the fourth argument.
struct ResampleCase {
  const char* label;
  int widthTimes2, heightTimes2;  // the result's size, in halves of the source's
  bool bilinear;
};
const ResampleCase kResampleCases[] = {
    {"2x up, nearest", 4, 4, false},
    {"2x down, nearest", 1, 1, false},
    {"2x down, bilinear", 1, 1, true},
};

void ResamplePhases(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  const ThreadSetting threads(state.range(2));
  const ResampleCase& c = kResampleCases[state.range(3)];
  state.SetLabel(c.label);
  const auto toWidth = static_cast<std::int16_t>(width * c.widthTimes2 / 2);
  const auto toHeight = static_cast<std::int16_t>(height * c.heightTimes2 / 2);
  const qvtest::TestDib& source = Noise(width, height);
  Phases phases;

  for (auto _ : state) {
    void* image = FreshBlock(source);
    const qv::PackedDib dib(image);
    const auto t0 = Clock::now();
    void* block = qv::CreatePackedDibForRows(dib, toWidth, toHeight);
    const auto t1 = Clock::now();
    const qv::PackedDib target(block);
    auto* bytes = static_cast<std::uint8_t*>(block);
    const std::uint32_t size = QVMM_SIZE(block);
    // One byte a page: only the first touch costs (the walk writes them again).
    for (std::uint32_t at = 4096; at < size; at += 4096) bytes[at] = 0;
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    qv::ResampleFast(dib, target, c.bilinear, qv::ResampleStreams(dib, target));
    const auto t3 = Clock::now();
    QVMM_FREE(image);
    QVMM_FREE(block);
    const auto t4 = Clock::now();

    void* again = FreshBlock(source);
    const auto t5 = Clock::now();
    void* result = qv::Resample(again, toWidth, toHeight, c.bilinear ? 1 : 0);
    const auto t6 = Clock::now();
    QVMM_FREE(result);

    phases.Add({t0, t1, t2, t3, t4, t5, t6});
    state.SetIterationTime(std::chrono::duration<double>(t6 - t5).count());
  }
  phases.Report(state);
}

// What waking the pool costs: one walk of empty bands on every core, right after the
// walk before (gap 0) or after the calling thread worked alone for `gap` microseconds,
// as between two calls, with the helpers looking for work `spin` microseconds before
// they sleep. walk_ms is the walk's median time.
void PoolWalk(benchmark::State& state) {
  const ThreadSetting threads(0);
  const unsigned count = qv::WalkThreads();
  const auto gap = std::chrono::microseconds(state.range(0));
  const std::uint32_t spin = qv::PoolSpinMicroseconds();
  qv::SetPoolSpinMicroseconds(static_cast<std::uint32_t>(state.range(1)));
  std::vector<double> walks;
  for (auto _ : state) {
    const auto until = Clock::now() + gap;
    while (Clock::now() < until) {
    }
    const auto t0 = Clock::now();
    qv::RunBands(
        count * 8, count, [](std::uint32_t band, unsigned) { benchmark::DoNotOptimize(band); },
        [](std::uint32_t) {});
    const auto t1 = Clock::now();
    walks.push_back(Ms(t0, t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  qv::SetPoolSpinMicroseconds(spin);
  state.counters["walk_ms"] = Median(walks);
}
BENCHMARK(PoolWalk)
    ->ArgNames({"gap_us", "spin_us"})
    ->ArgsProduct({{0, 50, 100, 1000}, {0, 100, 200}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The work of a compute-only band: `steps` steps of a 64-bit recurrence, as one
// chain (each step waits for the one before: latency-bound, so a processor that
// shares its core with other work hardly slows it) or as eight independent chains
// (bound by the core's one multiplier, so it slows down as the filters' vector loops
// do when the core's other hardware thread is busy).
enum class Work : std::int64_t { kChain = 0, kWide = 1 };

std::uint64_t Compute(Work work, std::uint64_t seed, std::uint64_t steps) {
  constexpr std::uint64_t kA = 6364136223846793005u;
  constexpr std::uint64_t kC = 1442695040888963407u;
  if (work == Work::kChain) {
    std::uint64_t x = seed;
    for (std::uint64_t i = 0; i < steps; ++i) x = x * kA + kC;
    return x;
  }
  std::array<std::uint64_t, 8> x{};
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = seed + k;
  for (std::uint64_t i = 0; i < steps / x.size(); ++i) {
    for (std::uint64_t& v : x) v = v * kA + kC;
    benchmark::DoNotOptimize(x);
  }
  std::uint64_t folded = 0;
  for (const std::uint64_t v : x) folded ^= v;
  return folded;
}

// The processor time the host took from this machine's processors while they had
// work (steal time over busy and steal time, all processors, from /proc/stat): on a
// virtual machine, the share of the walk's time its threads waited for the host.
// 0 where the system does not say.
class StolenShare {
 public:
  StolenShare() : start_(Read()) {}
  double Share() const {
    const Ticks end = Read();
    const double busy = static_cast<double>(end.busy - start_.busy);
    const double stolen = static_cast<double>(end.stolen - start_.stolen);
    return busy + stolen > 0 ? stolen / (busy + stolen) : 0;
  }

 private:
  struct Ticks {
    std::uint64_t busy = 0;
    std::uint64_t stolen = 0;
  };
  static Ticks Read() {
    Ticks t;
#if defined(__linux__)
    // cpu  user nice system idle iowait irq softirq steal ...
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
      unsigned long long v[8] = {};
      if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                      &v[6], &v[7]) == 8) {
        t.busy = v[0] + v[1] + v[2] + v[5] + v[6];
        t.stolen = v[7];
      }
      std::fclose(f);
    }
#endif
    return t;
  }
  Ticks start_;
};

// Times one walk of `bands` bands on `count` threads through the pool per iteration:
// band(b) does band b, and afterWalk() runs after each walk, outside its time. Sets
// the counters walk_ms (the median walk) and stolen (StolenShare over all the walks)
// and returns the median walk's milliseconds.
template <class Band, class AfterWalk>
double TimeWalks(benchmark::State& state, std::uint32_t bands, unsigned count, Band&& band, AfterWalk&& afterWalk) {
  std::vector<double> walks;
  const StolenShare stolen;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qv::RunBands(bands, count, [&](std::uint32_t b, unsigned) { band(b); }, [](std::uint32_t) {});
    const auto t1 = Clock::now();
    afterWalk();
    walks.push_back(Ms(t0, t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double median = Median(walks);
  state.counters["walk_ms"] = median;
  state.counters["stolen"] = stolen.Share();
  return median;
}

// What the machine gives a walk that only computes: 32 million steps (Compute), no
// memory touched, cut into 8 bands per thread and run through the pool on 1, 2, 4
// and 8 threads and on one per core. walk_ms against its one-thread value is the best
// speed-up any walk of that kind can have here; band_spread (the slowest band over
// the median band, over all iterations) shows how unevenly the threads get the
// processor. Read the filters' scaling beside the wide work.
void ComputeWalk(benchmark::State& state) {
  const ThreadSetting threads(state.range(0));
  const auto work = static_cast<Work>(state.range(1));
  const unsigned count = qv::WalkThreads();
  constexpr std::uint64_t kSteps = std::uint64_t{32} << 20;
  const std::uint32_t bands = count * 8;
  std::vector<double> bandMs(bands);
  double slowestOverMedian = 0;
  TimeWalks(
      state, bands, count,
      [&](std::uint32_t band) {
        const auto b0 = Clock::now();
        benchmark::DoNotOptimize(Compute(work, band + 1, kSteps / bands));
        bandMs[band] = Ms(b0, Clock::now());
      },
      [&] {
        slowestOverMedian =
            std::max(slowestOverMedian, *std::max_element(bandMs.begin(), bandMs.end()) / Median(bandMs));
      });
  state.counters["band_spread"] = slowestOverMedian;
}
BENCHMARK(ComputeWalk)
    ->ArgNames({"threads", "wide"})
    ->ArgsProduct({{1, 2, 4, 8, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

#if defined(__linux__)
// How fast each processor is at this moment: the wide work of one band (4 million
// steps) on a thread held to each processor in turn, one at a time, five times
// round. On a virtual machine whose processors are hardware threads of the host, a
// processor whose core the host gives to other work at the same time runs this up to
// twice as slowly, and a walk over several processors waits for its slowest:
// slowest_ms over fastest_ms bounds what a timing on one processor says about the
// others. Reported: the fastest, median and slowest processor's median time.
void ProcessorSpeeds(benchmark::State& state) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    state.SkipWithError("sched_getaffinity failed");
    return;
  }
  std::vector<std::size_t> processors;
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) processors.push_back(c);
  }
  constexpr std::uint64_t kSteps = std::uint64_t{4} << 20;
  std::vector<double> medians;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::vector<double>> times(processors.size());
    for (int round = 0; round < 5; ++round) {
      for (std::size_t i = 0; i < processors.size(); ++i) {
        std::thread probe([&, i] {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(processors[i], &one);
          if (sched_setaffinity(0, sizeof one, &one) != 0) return;
          const auto b0 = Clock::now();
          benchmark::DoNotOptimize(Compute(Work::kWide, i + 1, kSteps));
          times[i].push_back(Ms(b0, Clock::now()));
        });
        probe.join();
      }
    }
    medians.clear();
    for (const std::vector<double>& t : times) medians.push_back(Median(t));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (medians.empty()) return;
  std::sort(medians.begin(), medians.end());
  state.counters["processors"] = static_cast<double>(medians.size());
  state.counters["fastest_ms"] = medians.front();
  state.counters["median_ms"] = medians[medians.size() / 2];
  state.counters["slowest_ms"] = medians.back();
}
BENCHMARK(ProcessorSpeeds)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// The traffic of a walk that only moves memory (see MemoryWalk).
enum class Traffic : std::int64_t { kRead = 0, kInPlace = 1, kEnlarge = 2 };

// The bytes of an 8,000 × 6,000 image and a result four times its size, from
// QVMEMORY as a call's blocks are, written once so that their pages exist; given
// back when the benchmark ends.
struct MemoryBlocks {
  static constexpr std::uint32_t kRows = 6000;
  static constexpr std::uint32_t kRowBytes = 8000 * 3;
  std::uint8_t* image = Block(kRows * kRowBytes);
  std::uint8_t* result = Block(4 * kRows * kRowBytes);
  MemoryBlocks(const MemoryBlocks&) = delete;
  MemoryBlocks& operator=(const MemoryBlocks&) = delete;
  MemoryBlocks() = default;
  ~MemoryBlocks() {
    QVMM_FREE(image);
    QVMM_FREE(result);
  }
  static std::uint8_t* Block(std::uint32_t bytes) {
    auto* block = static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(qvtest::kBlockFlags, bytes));
    if (block != nullptr) std::memset(block, 1, bytes);
    return block;
  }
};

// One band's rows [first, end) of the traffic.
void MoveRows(Traffic traffic, const MemoryBlocks& blocks, std::uint32_t first, std::uint32_t end,
              qv::RowCopyFn* stream) {
  constexpr std::size_t kRowBytes = MemoryBlocks::kRowBytes;
  std::uint8_t* const rows = blocks.image + first * kRowBytes;
  const std::size_t words = (end - first) * kRowBytes / 8;
  if (traffic == Traffic::kRead) {
    benchmark::DoNotOptimize(SumOfWords(rows, words));
  } else if (traffic == Traffic::kInPlace) {
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, rows + 8 * i, 8);
      w = ~w;
      std::memcpy(rows + 8 * i, &w, 8);
    }
  } else {
    for (std::uint32_t r = first; r < end; ++r) {
      for (std::size_t k = 0; k < 4; ++k) {
        stream(blocks.result + (4 * std::size_t{r} + k) * kRowBytes, blocks.image + r * kRowBytes, kRowBytes);
      }
    }
    qv::EndStreamedStores();
  }
}

// What the machine's memory gives a walk: the bytes of an 8,000 × 6,000 image moved
// (Traffic), 8 bands per thread, through the pool on 1, 2, 4 and 8 threads and on
// one per core, nothing computed. walk_ms against its one-thread value is the best
// speed-up a walk whose time is its memory traffic can have here: blur, despeckle and
// the nearest resampling move almost as many bytes per pixel as these walks and
// compute little, so their scaling is read beside this one.
void MemoryWalk(benchmark::State& state) {
  const MemoryBlocks blocks;
  if (blocks.image == nullptr || blocks.result == nullptr) {
    state.SkipWithError("no memory for the blocks");
    return;
  }
  const ThreadSetting threads(state.range(0));
  const auto traffic = static_cast<Traffic>(state.range(1));
  const unsigned count = qv::WalkThreads();
  const std::uint32_t bands = count * 8;
  qv::RowCopyFn* const stream = qv::RowCopyFor(true);
  const double walkMs = TimeWalks(
      state, bands, count,
      [&](std::uint32_t band) {
        MoveRows(traffic, blocks, MemoryBlocks::kRows * band / bands, MemoryBlocks::kRows * (band + 1) / bands, stream);
      },
      [] {});
  const double perImage = traffic == Traffic::kRead ? 1 : traffic == Traffic::kInPlace ? 2 : 5;
  state.counters["GBps"] = perImage * MemoryBlocks::kRows * MemoryBlocks::kRowBytes / (walkMs * 1e6);
}
BENCHMARK(MemoryWalk)
    ->ArgNames({"threads", "kind"})
    ->ArgsProduct({{1, 2, 4, 8, 0}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Arguments: width, height, threads (0: one per core), and for resample the call
// (kResampleCases). The thread counts 2, 4 and 8 show where scaling stops.
void Sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t threads : {1, 2, 4, 8, 0}) {
    b->Args({2729, 2048, threads});
    b->Args({8000, 6000, threads});
  }
  b->ArgNames({"width", "height", "threads"})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
void ResampleSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t call = 0; call < static_cast<std::int64_t>(std::size(kResampleCases)); ++call) {
    for (const std::int64_t threads : {1, 2, 4, 8, 0}) {
      b->Args({2729, 2048, threads, call});
      b->Args({8000, 6000, threads, call});
    }
  }
  b->ArgNames({"width", "height", "threads", "call"})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(HistogramPhases)
    ->ArgNames({"width", "height"})
    ->Args({2729, 2048})
    ->Args({8000, 6000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(ConvolutionPhases)->Apply(Sizes);
BENCHMARK(BlurPhases)->Apply(Sizes);
BENCHMARK(DespecklePhases)->Apply(Sizes);
BENCHMARK(ResamplePhases)->Apply(ResampleSizes);

}  // namespace
