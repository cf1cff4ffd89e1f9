// The imaging kernel and rotate's handling of it: each kernel step made to fail
// through the test seam, the handle record released exactly once on every path, and
// the kernel's blocks all back in global memory afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"
#include "support/test_dib.h"

namespace qv {
namespace {

class KernelSeamTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetKernelSeam(); }
  void TearDown() override { ResetKernelSeam(); }

  static qvtest::TestDib Image() {
    qvtest::TestDib img(qvtest::DibShape{.width = 5, .height = 3, .bitCount = 8, .clrUsed = 4});
    img.fillBytes([](std::uint32_t y, std::uint32_t i) { return static_cast<std::uint8_t>(1 + 10 * y + i); });
    for (std::uint32_t i = 0; i < 16; ++i) img.colourTable()[i] = static_cast<std::uint8_t>(i + 100);
    return img;
  }
};

TEST_F(KernelSeamTest, EachFailingStepGivesBackTheCallersBlockAndReleasesTheRecordOnce) {
  for (const KernelStep step : {KernelStep::kLoad, KernelStep::kRotate, KernelStep::kExport, KernelStep::kLock}) {
    qvtest::MemoryBalance balance;
    ResetKernelSeam();
    FailKernelStep(step, true);
    qvtest::TestDib img = Image();
    const std::vector<std::uint8_t> before = img.bytes();
    EXPECT_EQ(QVIP_ROTATE90(img.get(), 0), img.get()) << static_cast<int>(step);
    EXPECT_EQ(img.bytes(), before) << static_cast<int>(step);
    EXPECT_EQ(KernelReleaseCount(), 1u) << static_cast<int>(step);
  }
}

TEST_F(KernelSeamTest, SuccessReleasesTheRecordOnce) {
  qvtest::MemoryBalance balance;
  qvtest::TestDib img = Image();
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  img.Replace(QVIP_ROTATE90(img.get(), 0));
  EXPECT_EQ(img.biWidth(), 3);
  EXPECT_EQ(KernelReleaseCount(), 1u);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks) << "the new block replaces the old one, no working block is left";
}

TEST_F(KernelSeamTest, ArgumentRefusalsNeverReachTheKernel) {
  qvtest::TestDib img(qvtest::DibShape{.width = -5, .height = 3});
  EXPECT_EQ(QVIP_ROTATE90(img.get(), 0), img.get());
  EXPECT_EQ(QVIP_ROTATE90(nullptr, 0), nullptr);
  EXPECT_EQ(KernelReleaseCount(), 0u);
}

// The kernel's own steps, one by one: a block per step in global memory (counted as
// a block, outside the running total), the loaded block gone after the turn, and
// nothing left after the release but the exported block.
TEST_F(KernelSeamTest, StepsTakeAndGiveBackGlobalBlocksInOrder) {
  qvtest::MemoryBalance balance;
  qvtest::TestDib img = Image();
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t total = QVMM_GETALLOCATEDBYTES();

  KernelRecord record;
  ASSERT_TRUE(KernelLoad(record, img.get()));
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1);
  ASSERT_TRUE(KernelRotate(record));
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1) << "the loaded block is released after the turn";
  const GlobalHandle handle = KernelExport(record);
  ASSERT_TRUE(handle);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 2);
  KernelRelease(record);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks + 1);
  EXPECT_EQ(QVMM_GETALLOCATEDBYTES(), total) << "global blocks stay outside the total";

  void* exported = LockGlobalHandle(handle);
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(QVMM_SIZE(exported), 40u + 16u + 4u * 5u);
  FreeGlobalHandle(handle);
  EXPECT_EQ(QVMM_GETBLOCKCOUNT(), blocks);
}

TEST_F(KernelSeamTest, EmptyRecordHoldsNothingToTurnOrExport) {
  KernelRecord record;
  EXPECT_FALSE(KernelRotate(record));
  EXPECT_FALSE(KernelExport(record));
  KernelRelease(record);
  KernelRelease(record);
  EXPECT_EQ(KernelReleaseCount(), 2u);
  EXPECT_FALSE(KernelLoad(record, nullptr));
}

}  // namespace
}  // namespace qv
