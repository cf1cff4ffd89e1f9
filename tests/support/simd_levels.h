// Running a case at each instruction-set level the machine has: the reference loops
// and every fast level, so each fast loop is compared with the loop that defines it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "frame/dispatch.h"

namespace qvtest {

// Forces a level for its lifetime and returns to the machine's level after.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(qv::SimdLevel level) { EXPECT_TRUE(qv::ForceSimdLevel(level)); }
  ~ScopedSimdLevel() { qv::ForceSimdLevel(std::nullopt); }
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;
};

// The fast levels this machine runs (the reference left out): the levels a
// parameterised comparison with the reference runs at.
inline std::vector<qv::SimdLevel> FastSimdLevels() {
  const auto all = qv::MachineSimdLevels();
  return {all.begin() + 1, all.end()};
}

// The levels at which any of an operation's kernels has a version of its own (each
// list from LevelsWithOwnKernel), in increasing order: a suite over an operation with
// several kernels runs at each level where one of them changes.
inline std::vector<qv::SimdLevel> LevelsOfKernels(std::initializer_list<std::vector<qv::SimdLevel>> lists) {
  std::vector<qv::SimdLevel> levels;
  for (const auto& list : lists) levels.insert(levels.end(), list.begin(), list.end());
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

// Test names "baseline", "avx2", … instead of the parameter's bytes.
inline std::string SimdLevelTestName(const testing::TestParamInfo<qv::SimdLevel>& info) {
  return qv::SimdLevelName(info.param);
}

}  // namespace qvtest
