// Comparing an operation's run at a fast level with its run on the reference loops:
// the same result, the same bytes of the whole block (header, colour table, pixels
// and fill bytes), the same progress reports in the same order and the same
// allocations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame/dispatch.h"
#include "support/simd_levels.h"
#include "support/test_dib.h"

namespace qvtest {

using InPlaceOp = std::function<std::int16_t(void*)>;

struct LevelRun {
  std::int16_t result = 0;
  std::vector<Report> reports;
  std::vector<std::uint32_t> allocations;
  std::vector<std::uint8_t> bytes;
};

inline LevelRun RunAtLevel(qv::SimdLevel level, TestDib& image, const InPlaceOp& op) {
  LevelRun run;
  ScopedSimdLevel forced(level);
  ProgressRecorder progress;
  AllocationLog allocations;
  run.result = op(image.get());
  run.reports = progress.reports();
  run.allocations = allocations.sizes();
  run.bytes = image.bytes();
  return run;
}

// Every byte of the rows, fill bytes included, drawn from the seed.
inline void FillRandom(TestDib& image, std::uint32_t seed) {
  std::mt19937 random(seed);
  image.fillBytes([&](std::uint32_t, std::uint32_t) { return static_cast<std::uint8_t>(random()); });
}

// Runs op on two copies of one image, at the reference and at `level`, and expects
// the two runs to agree in everything a host can see.
inline void ExpectSameAsReference(qv::SimdLevel level, const TestDib& source, const InPlaceOp& op) {
  TestDib reference(DibShape{source.biWidth(), source.biHeight(), source.biBitCount(), source.biClrUsed(),
                             source.biSize(), source.biSizeImage()});
  TestDib fast(DibShape{source.biWidth(), source.biHeight(), source.biBitCount(), source.biClrUsed(),
                        source.biSize(), source.biSizeImage()});
  std::memcpy(reference.get(), source.get(), source.totalBytes());
  std::memcpy(fast.get(), source.get(), source.totalBytes());
  const LevelRun expected = RunAtLevel(qv::SimdLevel::kReference, reference, op);
  const LevelRun actual = RunAtLevel(level, fast, op);
  EXPECT_EQ(actual.result, expected.result);
  EXPECT_EQ(actual.reports, expected.reports);
  EXPECT_EQ(actual.allocations, expected.allocations);
  if (actual.bytes != expected.bytes) {
    std::size_t at = 0;
    while (at < actual.bytes.size() && actual.bytes[at] == expected.bytes[at]) ++at;
    ADD_FAILURE() << "first differing byte at block offset " << at << " (pixel bits start at "
                  << source.bitsOffset() << ", stride " << source.stride() << "): "
                  << int{actual.bytes[at]} << " instead of " << int{expected.bytes[at]};
  }
}

// The shapes every fast loop is compared on: widths 1 to 70 (every tail length of
// every vector width and of the 192-byte step), heights 1 to 3, with and without a
// colour table in front of the bits (which moves the rows off any alignment).
inline std::vector<DibShape> TailShapes() {
  std::vector<DibShape> shapes;
  for (std::int32_t width = 1; width <= 70; ++width) {
    DibShape shape;
    shape.width = width;
    shape.height = 1 + width % 3;
    shape.clrUsed = (width % 2 == 0) ? 0u : 1u;
    shapes.push_back(shape);
  }
  return shapes;
}

}  // namespace qvtest
