// Resample (nearest and bilinear, up and down), crop and rotate on a 2,729 × 2,048
// image of random bytes, at every instruction-set level the machine has, the
// reference loops included. Each operation releases its source, so every iteration
// starts from a fresh copy made outside the timed region. Crop is timed beside a
// memcpy of the bytes it cuts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "frame/dispatch.h"
#include "support/test_dib.h"

namespace {

constexpr std::int32_t kWidth = 2729;
constexpr std::int32_t kHeight = 2048;

const qvtest::TestDib& Source(std::uint16_t bitCount) {
  auto make = [](std::uint16_t bits) {
    qvtest::DibShape shape{kWidth, kHeight, bits};
    qvtest::TestDib noise(shape);
    std::mt19937 random(1);
    noise.fillBytes(
        [&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
    return noise;
  };
  static const qvtest::TestDib grey = make(8);
  static const qvtest::TestDib colour = make(24);
  static const qvtest::TestDib wide = make(32);
  return bitCount == 8 ? grey : bitCount == 32 ? wide : colour;
}

void* FreshCopy(std::uint16_t bitCount) {
  const qvtest::TestDib& source = Source(bitCount);
  void* block =
      QVMM_ALLOCFLAGS(qvtest::kBlockFlags, static_cast<std::uint32_t>(source.totalBytes()));
  std::memcpy(block, source.get(), source.totalBytes());
  return block;
}

template <class Op>
void RunGeometry(benchmark::State& state, qv::SimdLevel level, std::uint16_t bitCount, Op op) {
  if (!qv::ForceSimdLevel(level)) {
    state.SkipWithError("level not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    void* copy = FreshCopy(bitCount);
    state.ResumeTiming();
    void* result = op(copy);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    QVMM_FREE(result);
    state.ResumeTiming();
  }
  qv::ForceSimdLevel(std::nullopt);
}

struct ResampleCase {
  const char* name;
  std::int16_t width;
  std::int16_t height;
  std::uint16_t interpolate;
};

constexpr ResampleCase kResampleCases[] = {
    {"ResampleNearestUp2x", 2 * kWidth, 2 * kHeight, 0},
    {"ResampleBilinearUp2x", 2 * kWidth, 2 * kHeight, 1},
    {"ResampleNearestDown2x", kWidth / 2, kHeight / 2, 0},
    {"ResampleBilinearDown2x", kWidth / 2, kHeight / 2, 1},
};

// The central quarter of the picture: 1,365 × 1,024 pixels.
constexpr QVIP_RECT kCut{682, 512, 2046, 1535};

// The bytes crop cuts, copied with memcpy from a fresh copy of the source into a new
// zero-filled block: the same source state and the same kind of target as crop's.
void MemcpyOfCut(benchmark::State& state) {
  const std::size_t rowBytes = std::size_t{3} * (kCut.right - kCut.left + 1);
  const auto rows = static_cast<std::uint32_t>(kCut.bottom - kCut.top + 1);
  const std::size_t bytes = rowBytes * rows;
  const qvtest::TestDib& source = Source(24);
  for (auto _ : state) {
    state.PauseTiming();
    void* copy = FreshCopy(24);
    const auto* first = static_cast<const std::uint8_t*>(copy) + source.bitsOffset();
    state.ResumeTiming();
    auto* block = static_cast<std::uint8_t*>(
        QVMM_ALLOCFLAGS(qvtest::kBlockFlags, static_cast<std::uint32_t>(bytes)));
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::memcpy(block + r * rowBytes,
                  first + std::size_t{kCut.top + r} * source.stride() + 3 * kCut.left, rowBytes);
    }
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
    state.PauseTiming();
    QVMM_FREE(block);
    QVMM_FREE(copy);
    state.ResumeTiming();
  }
}

void Register() {
  for (const qv::SimdLevel level : qv::MachineSimdLevels()) {
    const std::string suffix = std::string("/") + qv::SimdLevelName(level);
    for (const ResampleCase& c : kResampleCases) {
      benchmark::RegisterBenchmark((c.name + suffix).c_str(), [c, level](benchmark::State& s) {
        RunGeometry(s, level, 24,
                    [&](void* p) { return QVIP_RESAMPLE(p, c.width, c.height, c.interpolate); });
      })->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("Crop" + suffix).c_str(), [level](benchmark::State& s) {
      RunGeometry(s, level, 24, [](void* p) { return QVIP_CROP(p, &kCut); });
    })->Unit(benchmark::kMillisecond);
    for (const std::uint16_t bits : {std::uint16_t{24}, std::uint16_t{8}, std::uint16_t{32}}) {
      const std::string name = "Rotate" + std::to_string(bits) + "bit" + suffix;
      benchmark::RegisterBenchmark(name.c_str(), [level, bits](benchmark::State& s) {
        RunGeometry(s, level, bits, [](void* p) { return QVIP_ROTATE90(p, 0); });
      })->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("MemcpyOfCropCut", MemcpyOfCut)->Unit(benchmark::kMillisecond);
}

const int kRegistered = (Register(), 0);

}  // namespace
