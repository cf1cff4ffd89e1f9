// The level switch: the machine's levels in order, forcing within them, refusing
// the others, and kernel tables falling back to the level below.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "frame/dispatch.h"

namespace qv {
namespace {

int Baseline() { return 1; }
int Avx2() { return 2; }
int Avx512() { return 3; }
int Neon() { return 5; }

constexpr SimdLevel kEveryLevel[] = {SimdLevel::kReference, SimdLevel::kBaseline, SimdLevel::kAvx2,
                                     SimdLevel::kAvx512, SimdLevel::kAvx512Vbmi, SimdLevel::kNeon};

TEST(Dispatch, MachineLevelsStartAtTheReferenceAndRiseToTheMachine) {
  const auto levels = MachineSimdLevels();
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels.front(), SimdLevel::kReference);
  EXPECT_EQ(levels.back(), MachineSimdLevel());
  EXPECT_EQ(ActiveSimdLevel(), MachineSimdLevel());
}

TEST(Dispatch, ForcesEveryMachineLevelAndRefusesTheOthers) {
  const auto machine = MachineSimdLevels();
  for (const SimdLevel level : kEveryLevel) {
    const bool runs = std::find(machine.begin(), machine.end(), level) != machine.end();
    ASSERT_TRUE(ForceSimdLevel(SimdLevel::kReference));
    EXPECT_EQ(ForceSimdLevel(level), runs) << SimdLevelName(level);
    EXPECT_EQ(ActiveSimdLevel(), runs ? level : SimdLevel::kReference) << SimdLevelName(level);
    EXPECT_EQ(UseReferenceLoops(), ActiveSimdLevel() == SimdLevel::kReference);
  }
  // x86 machines run the baseline, AArch64 ones NEON in its place, never both.
  EXPECT_NE(std::find(machine.begin(), machine.end(), SimdLevel::kBaseline) != machine.end(),
            std::find(machine.begin(), machine.end(), SimdLevel::kNeon) != machine.end());
  ForceSimdLevel(std::nullopt);
  EXPECT_EQ(ActiveSimdLevel(), MachineSimdLevel());
}

TEST(Dispatch, EmptyLevelsUseTheVersionBelow) {
  const LevelKernels<int()> kernels{Baseline, Avx2, Avx512, nullptr, Neon};
  const LevelKernels<int()> noNeon{Baseline, Avx2, Avx512, nullptr, nullptr};
  const int expected[] = {1, 1, 2, 3, 3, 5};
  for (const SimdLevel level : MachineSimdLevels()) {
    ASSERT_TRUE(ForceSimdLevel(level));
    EXPECT_EQ(PickKernel(kernels)(), expected[static_cast<int>(level)]) << SimdLevelName(level);
    if (level == SimdLevel::kNeon) {
      EXPECT_EQ(PickKernel(noNeon)(), 1);
    }
  }
  ForceSimdLevel(std::nullopt);
}

// A level whose version is the one below it is left out; the baseline (or NEON)
// always stays.
TEST(Dispatch, LevelsWithOwnKernelLeaveOutLevelsThatRunTheVersionBelow) {
  const LevelKernels<int()> upToAvx512{Baseline, Avx2, Avx512, nullptr, Neon};
  const LevelKernels<int()> baselineOnly{Baseline, nullptr, nullptr, nullptr, nullptr};
  const LevelKernels<int()> sameEverywhere{Baseline, Baseline, Baseline, Baseline, Baseline};
  std::vector<SimdLevel> fast;
  for (const SimdLevel level : MachineSimdLevels()) {
    if (level != SimdLevel::kReference) fast.push_back(level);
  }
  std::vector<SimdLevel> expected;
  for (const SimdLevel level : fast) {
    if (level != SimdLevel::kAvx512Vbmi) expected.push_back(level);
  }
  EXPECT_EQ(LevelsWithOwnKernel(upToAvx512), expected);
  EXPECT_EQ(LevelsWithOwnKernel(baselineOnly), std::vector<SimdLevel>{fast.front()});
  EXPECT_EQ(LevelsWithOwnKernel(sameEverywhere), std::vector<SimdLevel>{fast.front()});
}

}  // namespace
}  // namespace qv
