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
  if (bitCount != 24) return Reason::kDepth;
  return Reason::kNone;
}

const char* ReasonText(std::int16_t reason) {
  switch (static_cast<Reason>(reason)) {
    case Reason::kNone: return "not refused";
    case Reason::kNoImage: return "no image (a null pointer)";
    case Reason::kNegativeWidth: return "the image's width is negative";
    case Reason::kDepth: return "the operation does not take the image's bits per pixel";
    case Reason::kNoRows: return "the image has no rows (its height is 0 or negative)";
    case Reason::kColourTable: return "the image's colour table is too large";
    case Reason::kNullArgument: return "a required argument is a null pointer";
    case Reason::kChannel: return "the channel is not one the operation takes";
    case Reason::kLevels: return "the number of levels is not 2 to 255";
    case Reason::kRange: return "the range is not within 0 to 255";
    case Reason::kGamma: return "the gamma is not a number";
    case Reason::kSize: return "the new size is not at least 1 by 1";
    case Reason::kRectangle: return "the rectangle is empty or not inside the image";
    case Reason::kDivisor: return "the divisor is 0";
    case Reason::kKernelSize: return "the kernel has no weights (a side below 1 or a null pointer)";
    case Reason::kWeights: return "the weights' absolute sum times 255 passes 2,147,483,647";
    case Reason::kMemory: return "a memory block was refused";
    case Reason::kInternal: return "the library failed inside the call";
  }
  return "unknown reason";
}

}  // namespace qv
