// Timing an in-place operation at every instruction-set level the machine has, beside
// a memcpy of the same pixel bytes.
//
// Each iteration first copies the source's pixel bytes into the work image (timed:
// that is the memcpy the operation is compared with), then runs the operation on the
// work image (timed separately). So every run sees the same bytes, the copy and the
// operation alternate in the same process, and the counters give both times and
// their ratio:
//   op_ms      the operation, per call
//   memcpy_ms  the copy of the pixel bytes, per call
//   x_memcpy   op_ms / memcpy_ms
// The benchmark's own time is the operation's (manual time).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace qvbench {

// The image of the speed targets: 2,729 × 2,048 pixels of random bytes.
inline constexpr std::int32_t kWidth = 2729;
inline constexpr std::int32_t kHeight = 2048;

inline const qvtest::TestDib& NoiseImage() {
  static const qvtest::TestDib image = [] {
    qvtest::TestDib noise(kWidth, kHeight);
    std::mt19937 random(1);
    noise.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
    return noise;
  }();
  return image;
}

using InPlaceOp = std::function<std::int16_t(void*)>;

inline void RunBesideMemcpy(benchmark::State& state, qv::SimdLevel level, const InPlaceOp& op) {
  const qvtest::TestDib& source = NoiseImage();
  qvtest::TestDib work(kWidth, kHeight);
  std::memcpy(work.get(), source.get(), source.totalBytes());
  const std::size_t pixelBytes = std::size_t{source.stride()} * source.rows();
  const std::uint8_t* from = source.row(0);
  std::uint8_t* to = work.row(0);

  using Clock = std::chrono::steady_clock;
  qv::ForceSimdLevel(level);
  double opSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(to, from, pixelBytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(op(work.get()));
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(seconds);
    opSeconds += seconds;
    copySeconds += std::chrono::duration<double>(t1 - t0).count();
  }
  qv::ForceSimdLevel(std::nullopt);

  const double n = static_cast<double>(state.iterations());
  state.counters["op_ms"] = opSeconds / n * 1e3;
  state.counters["memcpy_ms"] = copySeconds / n * 1e3;
  state.counters["x_memcpy"] = opSeconds / copySeconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pixelBytes));
}

// Registers "name/level" for every level this machine runs, the reference first.
inline bool RegisterAtEveryLevel(const std::string& name, InPlaceOp op) {
  for (const qv::SimdLevel level : qv::MachineSimdLevels()) {
    benchmark::RegisterBenchmark((name + "/" + qv::SimdLevelName(level)).c_str(),
                                 [level, op](benchmark::State& state) { RunBesideMemcpy(state, level, op); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}

}  // namespace qvbench
