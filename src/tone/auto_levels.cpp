#include <algorithm>

#include "frame/dispatch.h"
#include "frame/packed_dib.h"
#include "frame/progress.h"
#include "frame/row_walk.h"
#include "frame/refusal.h"
#include "tone/tone.h"
#include "tone/tone_arithmetic.h"

namespace qv {
namespace {

constexpr std::int16_t kBlackLimit = 32;   // the most bins the black search takes; the white point's floor
constexpr std::int16_t kWhiteStart = 250;  // bins 251 … 255 never take part in the white search

}  // namespace

LevelPoints FindLevelPoints(const CountsTable& counts, std::int32_t pixelCount) {
  LevelPoints points;

  // The thresholds are compared as unsigned; a pixel count that wrapped negative
  // gives a huge dark threshold, as the 32-bit arithmetic does.
  const auto dark =
      static_cast<std::uint32_t>(tone_arithmetic::DarkClipCount<Extended>(pixelCount));
  std::uint32_t running = 0;
  points.black = 0;
  while (running < dark && points.black < kBlackLimit) {
    running += counts[static_cast<std::size_t>(points.black)];
    ++points.black;
  }

  std::uint32_t belowTop = static_cast<std::uint32_t>(pixelCount);
  for (std::size_t v = kWhiteStart + 1; v < counts.size(); ++v) belowTop -= counts[v];
  const std::uint32_t bright = tone_arithmetic::BrightClipCount<Extended>(belowTop);
  running = 0;
  points.white = kWhiteStart;
  while (running < bright && points.white > kBlackLimit) {
    running += counts[static_cast<std::size_t>(points.white)];
    --points.white;
  }
  return points;
}

std::uint8_t LevelValue(LevelPoints points, int v) {
  const int lifted = std::max(v - points.black, 0);
  const int range = points.white - points.black;
  // A zero range (both points 32): what lies at or below the points goes to 0,
  // everything above to 255.
  if (range == 0) return lifted == 0 ? 0 : 255;
  return tone_arithmetic::LevelScaled<Extended>(lifted, range);
}

ByteMap LevelMap(LevelPoints points) {
  return MakeByteMap([&](int v) { return LevelValue(points, v); });
}

std::int16_t AutoLevels(void* image) {
  if (image == nullptr) return Refused(Reason::kNoImage, std::int16_t{-1});
  const PackedDib dib(image);
  if (const Reason r = Check24BitImage(dib.Width(), dib.BitCount()); r != Reason::kNone) {
    return Refused(r, std::int16_t{-1});
  }
  NormalizePackedDib(dib);
  if (dib.Height() <= 0) return 0;

  // The histogram pass reports its own rows to the installed callback; the pair
  // read before it is installed again afterwards, whatever the callback did.
  CountsTable counts{};
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
  GetStatusCallback(&proc, &user);
  Histogram(image, kAutoLevelsHistogramType, counts.data());
  SetStatusCallback(proc, user);

  // biWidth × biHeight as a signed 32-bit product, its low 32 bits.
  const auto pixelCount = static_cast<std::int32_t>(dib.PixelsPerRow() * static_cast<std::uint32_t>(dib.Height()));
  const LevelPoints points = FindLevelPoints(counts, pixelCount);

  // Every byte of every row goes through the map, the fill bytes included.
  if (UseReferenceLoops()) {
    WalkRows(dib, [&](std::uint32_t r) {
      for (std::uint8_t& byte : dib.RowBytes(r)) byte = LevelValue(points, byte);
    });
    return 0;
  }
  MapBytesFn* const mapBytes = PickKernel(kMapBytesKernels);
  const ByteMap map = LevelMap(points);
  WalkRowsOnThreads(dib, kAnySlots,
                    [&](std::uint32_t r, unsigned) { mapBytes(dib.RowBytes(r), map, kEveryByte); });
  return 0;
}

}  // namespace qv
