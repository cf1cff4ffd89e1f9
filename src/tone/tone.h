// Tone analysis and correction: the histogram of one byte position, statistics of a
// counts table, automatic levels and gamma correction.
//
// Floating point: every expression is evaluated in the extended format (a 64-bit
// significand, src/frame/extended.h; the expressions are in tone_arithmetic.h) from
// double constants and integer operands; a value is
// rounded to double only where it is stored (the gamma table, the mean and the
// standard deviation, the gamma exponent). Every conversion to an integer truncates.
#pragma once

#include <array>
#include <cstdint>

#include "frame/byte_map.h"
#include "qvimage.h"

namespace qv {

using CountsTable = std::array<std::uint32_t, 256>;

// Counts, for one byte position of every pixel, how many pixels hold each value.
// 1 when counted (or when there are no rows), 0 when refused.
std::int16_t Histogram(const void* image, std::int16_t type, std::uint32_t* counts);

// Reduces counts[first..last] to a statistics record. 1 when written, 0 when refused.
std::int16_t HistogramAnalyze(const std::uint32_t* counts, std::int16_t first, std::int16_t last,
                              QVIP_HISTOGRAMSTATS* stats);

// Stretches the tonal range in place. 0 when done, −1 when refused.
std::int16_t AutoLevels(void* image);

// Applies a gamma curve (gamma in hundredths) in place. 0 when done, −1 when refused.
std::int16_t GammaCorrect(void* image, double gamma);

// --- The per-call tables, shared by the operations, their tests and benchmarks. ---

// The histogram type auto levels asks for: the byte at offset 0 (blue).
inline constexpr std::int16_t kAutoLevelsHistogramType = 8;

// The black and white points auto levels picks from a counts table.
struct LevelPoints {
  std::int16_t black = 0;  // 0 … 32
  std::int16_t white = 0;  // 32 … 250
};
// pixelCount is biWidth × biHeight as a signed 32-bit product (its low 32 bits).
LevelPoints FindLevelPoints(const CountsTable& counts, std::int32_t pixelCount);
// The new value of a byte v under the level points, evaluated from the rule.
std::uint8_t LevelValue(LevelPoints points, int v);
// LevelValue for every byte value.
ByteMap LevelMap(LevelPoints points);

using GammaTable = std::array<double, 256>;

// e = 1 / (g × 0.01), held as a double; the largest finite double for g = ±0.
double GammaExponent(double gamma);
// table[i] = (i × k)^e × 255, k the double nearest 1/255, rounded to double.
GammaTable MakeGammaTable(double gamma);
// The corrected value of one channel value: v × (table[v] / v), truncated, capped
// at 255; 0 stays 0.
std::uint8_t GammaValue(const GammaTable& table, int v);
// GammaValue for every byte value.
ByteMap GammaMap(const GammaTable& table);

}  // namespace qv
