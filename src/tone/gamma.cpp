#include <cmath>

#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "tone/tone.h"
#include "tone/tone_arithmetic.h"

namespace qv {

double GammaExponent(double gamma) { return tone_arithmetic::GammaExponent<Extended>(gamma); }

GammaTable MakeGammaTable(double gamma) {
  const double exponent = GammaExponent(gamma);
  GammaTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = tone_arithmetic::GammaEntry<Extended>(static_cast<int>(i), exponent);
  }
  return table;
}

std::uint8_t GammaValue(const GammaTable& table, int v) {
  if (v == 0) return 0;
  return tone_arithmetic::GammaValue<Extended>(table[static_cast<std::size_t>(v)], v);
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
