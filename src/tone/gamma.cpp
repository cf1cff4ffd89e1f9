#include <cmath>
#include <limits>

#include "frame/packed_dib.h"
#include "frame/dispatch.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "tone/tone.h"

namespace qv {
namespace {

constexpr double kHundredth = 0.01;
constexpr double kUnit = 1.0 / 255.0;  // the double nearest 1/255, just below it
constexpr double kScale = 255.0;

}  // namespace

double GammaExponent(double gamma) {
  if (gamma == 0.0) return std::numeric_limits<double>::max();
  return static_cast<double>(1.0L / (static_cast<long double>(gamma) * static_cast<long double>(kHundredth)));
}

GammaTable MakeGammaTable(double gamma) {
  const long double exponent = GammaExponent(gamma);
  GammaTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // i × k is exact in long double, so 255 × k stays just below 1.
    const long double base = static_cast<long double>(i) * static_cast<long double>(kUnit);
    table[i] = static_cast<double>(std::pow(base, exponent) * static_cast<long double>(kScale));
  }
  return table;
}

std::uint8_t GammaValue(const GammaTable& table, int v) {
  if (v == 0) return 0;
  const long double value = v;
  // The ratio first, then the product: the two roundings decide the byte.
  const long double ratio = static_cast<long double>(table[static_cast<std::size_t>(v)]) / value;
  const long double product = value * ratio;
  return product >= 255.0L ? std::uint8_t{255} : static_cast<std::uint8_t>(product);
}

ByteMap GammaMap(const GammaTable& table) {
  return MakeByteMap([&](int v) { return GammaValue(table, v); });
}

std::int16_t GammaCorrect(void* image, double gamma) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{-1});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{-1});
  }
  // No exponent follows from a gamma that is not a number.
  if (std::isnan(gamma)) return Refused(Reason::kGamma, std::int16_t{-1});
  NormalizePackedDib(dib);

  const GammaTable table = MakeGammaTable(gamma);
  if (dib.Height() <= 0) return 0;

  // Blue, green and red go through the same curve; the fill bytes are left alone.
  if (UseReferenceLoops()) {
    WalkPixelRows(dib, [&](std::span<std::uint8_t> pixels) {
      for (std::size_t x = 0; x < pixels.size() / kPixelBytes; ++x) {
        for (std::size_t c : {kBlueByte, kGreenByte, kRedByte}) {
          std::uint8_t& byte = pixels[kPixelBytes * x + c];
          byte = GammaValue(table, byte);
        }
      }
    });
    return 0;
  }
  MapBytesFn* const mapBytes = PickKernel(kMapBytesKernels);
  const ByteMap map = GammaMap(table);
  WalkPixelRowsOnThreads(dib, [&](std::span<std::uint8_t> pixels) { mapBytes(pixels, map, kEveryByte); });
  return 0;
}

}  // namespace qv
