// Every operation of the library as one table, each with arguments that make it do
// real work, for the tests that run all of them the same way (allocation refusals,
// several threads).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "qvimage.h"

namespace qvtest {

enum class Outcome { kDone, kRefused, kUnknown };

struct OperationResult {
  void* image;  // the block the host keeps: the new one after geometry
  Outcome outcome;
};

struct Operation {
  const char* name;
  bool allocates;  // takes blocks from the manager
  std::function<OperationResult(void* image)> run;
};

inline Outcome StatusOutcome(bool done) { return done ? Outcome::kDone : Outcome::kRefused; }
inline OperationResult GeometryResult(void* image, void* result) {
  return {result, result != image && result != nullptr ? Outcome::kDone : Outcome::kRefused};
}

inline const std::vector<Operation>& AllOperations() {
  static const std::int16_t kEdge[9] = {-1, -1, -1, -1, 9, -1, -1, -1, -1};
  static const std::vector<Operation> ops = {
      {"invert", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_MAPINVERT(i, 0, 7) == 1)};
       }},
      {"posterize", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_MAPPOSTERIZE(i, 0, 7, 4) == 1)};
       }},
      {"threshold", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_MAPTHRESHOLD(i, 0, 8, 100) == 1)};
       }},
      {"swap", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_MAPSWAP(i, 0, 1, 4) == 1)};
       }},
      {"desaturate", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_DESATURATE(i, 0) == 1)};
       }},
      {"histogram", false,
       [](void* i) {
         std::array<std::uint32_t, 256> counts{};
         QVIP_HISTOGRAMSTATS stats{};
         const bool done = QVIP_HISTOGRAM(i, 2, counts.data()) == 1 &&
                           QVIP_HISTOGRAMANALYZE(counts.data(), 0, 255, &stats) == 1;
         return OperationResult{i, StatusOutcome(done)};
       }},
      {"auto levels", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_AUTOLEVELS(i) == 0)};
       }},
      {"gamma", false,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_GAMMACORRECT(i, 150.0) == 0)};
       }},
      {"resample", true, [](void* i) { return GeometryResult(i, QVIP_RESAMPLE(i, 7, 5, 1)); }},
      {"resample nearest", true,
       [](void* i) { return GeometryResult(i, QVIP_RESAMPLE(i, 9, 3, 0)); }},
      {"crop", true,
       [](void* i) {
         const QVIP_RECT rect{0, 0, 2, 1};
         return GeometryResult(i, QVIP_CROP(i, &rect));
       }},
      {"rotate", true, [](void* i) { return GeometryResult(i, QVIP_ROTATE90(i, 0)); }},
      {"convolution", true,
       [](void* i) {
         return OperationResult{
             i, StatusOutcome(QVIP_FILTERCONVOLUTION(i, 0, 7, kEdge, 3, 3, 1, 0, 0, 0, 0) == 1)};
       }},
      {"blur", true,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_FILTERBLUR(i, 0, 7, 0) == 1)};
       }},
      {"sharpen", true,
       [](void* i) {
         return OperationResult{i, StatusOutcome(QVIP_FILTERSHARPEN(i, 0, 7, 1) == 1)};
       }},
      {"despeckle", true,
       [](void* i) {
         QVIP_FILTERDESPECKLE(i, 0, 7, 20);  // reports no failure
         return OperationResult{i, Outcome::kUnknown};
       }},
  };
  return ops;
}

}  // namespace qvtest
