#include "frame/refusal.h"

#include <type_traits>

namespace qv {
namespace {

// A plain integer: a thread-local with a destructor would run it after the
// thread's storage is gone under some toolchains' emulated TLS.
thread_local std::int16_t t_lastReason = QVIP_REASON_NONE;
static_assert(std::is_trivially_destructible_v<decltype(t_lastReason)>);

}  // namespace

Reason LastReason() { return static_cast<Reason>(t_lastReason); }
void SetLastReason(Reason reason) { t_lastReason = static_cast<std::int16_t>(reason); }

Reason Check24BitImage(std::int32_t width, std::uint16_t bitCount) {
  if (width < 0) return Reason::kNegativeWidth;
  if (bitCount != 24) return Reason::kNot24Bit;
  return Reason::kNone;
}

const char* ReasonText(std::int16_t reason) {
  switch (static_cast<Reason>(reason)) {
    case Reason::kNone: return "not refused";
    case Reason::kNoImage: return "empty image (a null pointer)";
    case Reason::kNegativeWidth: return "negative width";
    case Reason::kNot24Bit: return "needs a 24-bit image";
    case Reason::kCropDepth: return "takes 8, 16, 24 or 32 bits per pixel";
    case Reason::kRotateDepth: return "takes 8, 24 or 32 bits per pixel";
    case Reason::kNoRows: return "the image has no rows (a height of 0, or a top-down image)";
    case Reason::kColourTable: return "the colour table has more than 256 entries";
    case Reason::kNullArgument: return "a counts, statistics or rectangle pointer is null";
    case Reason::kSwapChannel: return "channels must be red, green or blue";
    case Reason::kHistogramType: return "the channel must be red, green, blue or luminance";
    case Reason::kLevels: return "levels must be 2..255";
    case Reason::kRange: return "the range is not within 0..255";
    case Reason::kGamma: return "the gamma is not a number";
    case Reason::kSize: return "the new size must be at least 1x1";
    case Reason::kRectangle: return "the rectangle is empty or not inside the image";
    case Reason::kDivisor: return "the divisor is 0";
    case Reason::kKernelSize: return "the kernel has no weights (a side below 1, or a null pointer)";
    case Reason::kWeights: return "the weights' absolute sum times 255 passes 2,147,483,647";
    case Reason::kMemory: return "out of memory (a block was refused, or does not fit 32 bits)";
    case Reason::kInternal: return "the library failed inside the call";
  }
  return "unknown reason";
}

}  // namespace qv
