#include "frame/dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace qv {
namespace {

SimdLevel DetectMachineLevel() {
#if QV_HAS_X86_LEVELS
  // __builtin_cpu_supports also checks that the operating system saves the
  // registers of each extension (XGETBV), not only that the processor has it.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2")) {
    return SimdLevel::kBaseline;
  }
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vl") || !__builtin_cpu_supports("avx512dq") ||
      !__builtin_cpu_supports("avx512cd")) {
    return SimdLevel::kAvx2;
  }
  if (!__builtin_cpu_supports("avx512vbmi") || !__builtin_cpu_supports("avx512vbmi2")) {
    return SimdLevel::kAvx512;
  }
  return SimdLevel::kAvx512Vbmi;
#elif defined(__aarch64__) && defined(__ARM_NEON)
  return SimdLevel::kNeon;
#else
  return SimdLevel::kBaseline;
#endif
}

SimdLevel MachineLevelOnce() {
  static const SimdLevel level = DetectMachineLevel();
  return level;
}

// The forced level, or kNotForced. Read on every call of an operation, so it is a
// relaxed atomic: tests force a level between calls, never during one.
constexpr int kNotForced = -1;
std::atomic<int> g_forced{kNotForced};

}  // namespace

const char* SimdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kReference: return "reference";
    case SimdLevel::kBaseline: return "baseline";
    case SimdLevel::kAvx2: return "avx2";
    case SimdLevel::kAvx512: return "avx512";
    case SimdLevel::kAvx512Vbmi: return "avx512vbmi";
    case SimdLevel::kNeon: return "neon";
  }
  return "unknown";
}

SimdLevel MachineSimdLevel() { return MachineLevelOnce(); }

SimdLevel ActiveSimdLevel() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  return forced == kNotForced ? MachineLevelOnce() : static_cast<SimdLevel>(forced);
}

bool ForceSimdLevel(std::optional<SimdLevel> level) {
  if (!level) {
    g_forced.store(kNotForced, std::memory_order_relaxed);
    return true;
  }
  const auto levels = MachineSimdLevels();
  if (std::find(levels.begin(), levels.end(), *level) == levels.end()) return false;
  g_forced.store(static_cast<int>(*level), std::memory_order_relaxed);
  return true;
}

std::span<const SimdLevel> MachineSimdLevels() {
  if (MachineLevelOnce() == SimdLevel::kNeon) {
    static constexpr std::array kArm{SimdLevel::kReference, SimdLevel::kNeon};
    return kArm;
  }
  static constexpr std::array kX86{SimdLevel::kReference, SimdLevel::kBaseline, SimdLevel::kAvx2,
                                   SimdLevel::kAvx512, SimdLevel::kAvx512Vbmi};
  return std::span(kX86).first(static_cast<std::size_t>(MachineLevelOnce()) + 1);
}

}  // namespace qv
