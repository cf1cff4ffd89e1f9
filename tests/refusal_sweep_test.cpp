// Every allocating operation with its 1st, 2nd, … allocation refused, until a run
// reaches no refusal, on a few image shapes. A refused run gives the operation's
// failure result (a geometry call the caller's pointer), leaves the caller's block
// live and its bytes as they were (only the fields the normalisation fills in may
// change, and only to what it fills in), makes no report, and leaves the manager's
// count and total where they were. The run that reaches no refusal gives exactly
// what a run without a hook gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/operations.h"
#include "support/test_dib.h"

namespace qvtest {
namespace {

struct SweepShape {
  const char* name;
  DibShape shape;
};

const SweepShape kShapes[] = {
    {"rgb 5x4", {5, 4, 24, 0, 40, 0}},
    {"rgb 1x1", {1, 1, 24, 0, 40, 0}},
    {"rgb 6x3, colour table and long header", {6, 3, 24, 2, 108, 0}},
    {"rgb 3x2, biSizeImage set", {3, 2, 24, 0, 40, 24}},
    {"8-bit 6x3", {6, 3, 8, 0, 40, 0}},
    {"32-bit 3x5", {3, 5, 32, 0, 40, 0}},
    {"rgb top-down 4x3", {4, -3, 24, 0, 40, 0}},
};

TestDib MakeImage(const DibShape& shape) {
  TestDib dib(shape);
  dib.fillBytes([](std::uint32_t y, std::uint32_t i) {
    return static_cast<std::uint8_t>(y * 53u + i * 29u + 11u);
  });
  for (std::uint32_t c = 0; c < 4u * dib.colourCount(); ++c)
    dib.colourTable()[c] = static_cast<std::uint8_t>(c * 7u);
  return dib;
}

struct SweepRun {
  Outcome outcome;
  std::vector<std::uint8_t> bytes;  // the block the host keeps afterwards
  std::size_t allocations;
  std::size_t reports;
};

// Runs `op` on a fresh image with allocation `refuseAt` refused (-1: none) and
// checks what a refusal must leave; releases everything it made.
SweepRun RunOnce(const Operation& op, const DibShape& shape, int refuseAt,
                 const std::string& what) {
  MemoryBalance balance;
  TestDib dib = MakeImage(shape);
  const std::vector<std::uint8_t> before = dib.bytes();
  const std::uint32_t blockSize = QVMM_SIZE(dib.get());
  SweepRun run{};
  OperationResult result{};
  {
    ProgressRecorder progress;
    AllocationLog log(refuseAt);
    result = op.run(dib.get());
    run.allocations = log.sizes().size();
    run.reports = progress.reports().size();
  }
  run.outcome = result.outcome;
  const bool refused = refuseAt >= 0 && run.allocations > static_cast<std::size_t>(refuseAt);
  if (refused) {
    EXPECT_NE(result.outcome, Outcome::kDone) << what;
    EXPECT_EQ(result.image, dib.get()) << what << ": the caller's block comes back";
    EXPECT_EQ(QVMM_SIZE(dib.get()), blockSize) << what << ": the caller's block is live";
    EXPECT_EQ(run.reports, 0u) << what;
    const std::vector<std::uint8_t> after = dib.bytes();
    EXPECT_EQ(after.size(), before.size()) << what;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const bool normalised = (i >= 20 && i < 24) || (i >= 32 && i < 36);
      if (!normalised && i < after.size()) {
        EXPECT_EQ(after[i], before[i]) << what << ": byte " << i;
      }
    }
    const std::uint32_t sizeImage = dib.biSizeImage();
    const std::uint32_t clrUsed = dib.biClrUsed();
    EXPECT_TRUE(sizeImage == shape.sizeImage ||
                (shape.sizeImage == 0 && sizeImage == dib.stride() * dib.rows()))
        << what << ": biSizeImage " << sizeImage;
    EXPECT_TRUE(clrUsed == shape.clrUsed ||
                (shape.clrUsed == 0 && shape.bitCount <= 8 && clrUsed == (1u << shape.bitCount)))
        << what << ": biClrUsed " << clrUsed;
  }
  dib.Replace(result.image);
  run.bytes = dib.bytes();
  return run;
}

TEST(RefusalSweep, EveryAllocationOfEveryOperationCanFail) {
  for (const Operation& op : AllOperations()) {
    if (!op.allocates) continue;
    for (const SweepShape& s : kShapes) {
      const std::string name = std::string(op.name) + " on " + s.name;
      const SweepRun reference = RunOnce(op, s.shape, -1, name);
      int k = 0;
      for (;; ++k) {
        const SweepRun run =
            RunOnce(op, s.shape, k, name + ", allocation " + std::to_string(k + 1) + " refused");
        if (run.allocations <= static_cast<std::size_t>(k)) {
          // No refusal reached: the same as without a hook.
          EXPECT_EQ(run.outcome, reference.outcome) << name;
          EXPECT_EQ(run.bytes, reference.bytes) << name;
          EXPECT_EQ(run.reports, reference.reports) << name;
          break;
        }
        ASSERT_LT(k, 64) << name << ": allocations never end";
      }
      EXPECT_EQ(static_cast<std::size_t>(k), reference.allocations) << name;
    }
  }
}

}  // namespace
}  // namespace qvtest
