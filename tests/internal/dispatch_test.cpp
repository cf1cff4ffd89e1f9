// The level switch: the machine's levels in order, forcing within them, refusing
// above them, and kernel tables falling back to the level below.
#include <gtest/gtest.h>

#include <optional>

#include "frame/dispatch.h"

namespace qv {
namespace {

int Baseline() { return 1; }
int Avx2() { return 2; }
int Avx512() { return 3; }

TEST(Dispatch, MachineLevelsStartAtTheReferenceAndRiseToTheMachine) {
  const auto levels = MachineSimdLevels();
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels.front(), SimdLevel::kReference);
  EXPECT_EQ(levels.back(), MachineSimdLevel());
  EXPECT_EQ(ActiveSimdLevel(), MachineSimdLevel());
}

TEST(Dispatch, ForcesEveryMachineLevelAndRefusesHigherOnes) {
  for (const SimdLevel level : MachineSimdLevels()) {
    EXPECT_TRUE(ForceSimdLevel(level));
    EXPECT_EQ(ActiveSimdLevel(), level);
    EXPECT_EQ(UseReferenceLoops(), level == SimdLevel::kReference);
  }
  if (MachineSimdLevel() != SimdLevel::kAvx512Vbmi) {
    ASSERT_TRUE(ForceSimdLevel(SimdLevel::kBaseline));
    EXPECT_FALSE(ForceSimdLevel(SimdLevel::kAvx512Vbmi));
    EXPECT_EQ(ActiveSimdLevel(), SimdLevel::kBaseline);
  }
  ForceSimdLevel(std::nullopt);
  EXPECT_EQ(ActiveSimdLevel(), MachineSimdLevel());
}

TEST(Dispatch, EmptyLevelsUseTheVersionBelow) {
  const LevelKernels<int()> kernels{Baseline, Avx2, Avx512, nullptr};
  const int expected[] = {1, 1, 2, 3, 3};
  for (const SimdLevel level : MachineSimdLevels()) {
    ASSERT_TRUE(ForceSimdLevel(level));
    EXPECT_EQ(PickKernel(kernels)(), expected[static_cast<int>(level)]) << SimdLevelName(level);
  }
  ForceSimdLevel(std::nullopt);
}

}  // namespace
}  // namespace qv
