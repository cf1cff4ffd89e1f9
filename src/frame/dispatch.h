// The choice between an operation's plain reference loop and its fast loops, made
// in this one place.
//
// The reference loop is the definition of the result; a fast loop must write the
// same bytes, make the same reports and the same allocations. Fast loops come in one
// version per instruction-set level; the level is read once from the processor and
// kept. Tests and benchmarks may force any level the machine has, the reference
// included; the library itself never does, and no environment variable changes it.
//
// A fast kernel is written once, over the vector traits of src/frame/simd.h, and
// compiled for each level in a region marked with that level's features (the
// QV_FEATURES_* below; the baseline needs no mark: it is the instruction set the
// library is built for, SSE2 on x86-64, NEON on AArch64). The operation names its
// versions in a LevelKernels table and calls PickKernel once per call. The marks are
// function attributes, not ifunc resolvers, so the table works wherever the loader
// has none (Windows DLLs among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

// In increasing order within a processor family: each x86 level runs only where the
// ones below it run. On AArch64 the levels are the reference and NEON (the build's
// own instruction set there, so its baseline would be the same kernels again).
enum class SimdLevel : std::uint8_t {
  kReference,   // the plain loops that define the result
  kBaseline,    // fast loops in the build's own instruction set (SSE2 on x86-64)
  kAvx2,        // AVX2 and BMI2
  kAvx512,      // AVX-512 F, BW, VL, DQ
  kAvx512Vbmi,  // and AVX-512 VBMI (byte permutes over 64-byte tables)
  kNeon,        // AArch64's NEON, always present there: that machine's only fast level
};

const char* SimdLevelName(SimdLevel level);

// The highest level this processor (and its operating system) runs.
SimdLevel MachineSimdLevel();

// The level the operations use: the machine's, unless a test forced another.
SimdLevel ActiveSimdLevel();

// Tests and benchmarks only. Forces `level` for every later call in the process, or
// returns to the machine's level with nullopt. A level the machine does not run is
// refused (false) and changes nothing.
bool ForceSimdLevel(std::optional<SimdLevel> level);

// Every level this machine runs, the reference first.
std::span<const SimdLevel> MachineSimdLevels();

inline bool UseReferenceLoops() { return ActiveSimdLevel() == SimdLevel::kReference; }

// One fast kernel per vector level. An x86 level left empty uses the version of the
// level below it, so a kernel that gains nothing from VBMI names three versions; an
// empty NEON row uses the baseline.
template <class Fn>
struct LevelKernels {
  Fn* baseline = nullptr;
  Fn* avx2 = nullptr;
  Fn* avx512 = nullptr;
  Fn* avx512Vbmi = nullptr;
  Fn* neon = nullptr;
};

// The version for `level` (the baseline's on the reference level, whose loops live
// with the operation and are chosen there).
template <class Fn>
Fn* PickKernelAt(const LevelKernels<Fn>& kernels, SimdLevel level) {
  if (level == SimdLevel::kNeon) return kernels.neon != nullptr ? kernels.neon : kernels.baseline;
  Fn* const byLevel[] = {kernels.baseline, kernels.baseline, kernels.avx2, kernels.avx512,
                         kernels.avx512Vbmi};
  for (auto i = static_cast<int>(level); i > 0; --i) {
    if (byLevel[i] != nullptr) return byLevel[i];
  }
  return kernels.baseline;
}

// The version for the active level.
template <class Fn>
Fn* PickKernel(const LevelKernels<Fn>& kernels) {
  return PickKernelAt(kernels, ActiveSimdLevel());
}

// The fast levels of this machine at which `kernels` has a version of its own, in
// increasing order: a level that would run the version of the level below it is
// left out, so a comparison with the reference loops tests each version once.
template <class Fn>
std::vector<SimdLevel> LevelsWithOwnKernel(const LevelKernels<Fn>& kernels) {
  std::vector<SimdLevel> levels;
  Fn* below = nullptr;
  for (const SimdLevel level : MachineSimdLevels()) {
    if (level == SimdLevel::kReference) continue;
    Fn* const version = PickKernelAt(kernels, level);
    if (version != below) levels.push_back(level);
    below = version;
  }
  return levels;
}

}  // namespace qv

// Function attributes that compile one function for a level. An always-inline body
// without a mark may be called from a marked function: it is then compiled for the
// caller's level, which lets one loop body serve every level.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QV_HAS_X86_LEVELS 1
#define QV_FEATURES_AVX2 "avx2,bmi,bmi2,popcnt"
#define QV_FEATURES_AVX512 "avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512dq,avx512cd"
#define QV_FEATURES_AVX512_VBMI \
  "avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx512vbmi,avx512vbmi2"
#define QV_TARGET_AVX2 __attribute__((target(QV_FEATURES_AVX2)))
#define QV_TARGET_AVX512 __attribute__((target(QV_FEATURES_AVX512)))
#define QV_TARGET_AVX512_VBMI __attribute__((target(QV_FEATURES_AVX512_VBMI)))
#else
#define QV_HAS_X86_LEVELS 0
#define QV_TARGET_AVX2
#define QV_TARGET_AVX512
#define QV_TARGET_AVX512_VBMI
#endif
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))

namespace qv {

// The lane mask of the first n of 64 byte lanes (n below 64), for the tail of an
// AVX-512 loop; in plain arithmetic, so it builds for 32-bit targets too.
constexpr std::uint64_t FirstLanes(std::size_t n) { return (std::uint64_t{1} << n) - 1u; }

}  // namespace qv
