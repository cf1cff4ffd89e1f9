// Why an operation refused its call: each argument test names its reason, kept for
// the calling thread until its next call through an export. Hosts read it with
// QVIP_GETLASTREASON and QVIP_REASONTEXT, so no layer above restates the tests to
// explain a refusal.
#pragma once

#include <cstdint>

#include "qvimage.h"

namespace qv {

enum class Reason : std::int16_t {
  kNone = QVIP_REASON_NONE,
  kNoImage = QVIP_REASON_NO_IMAGE,
  kNegativeWidth = QVIP_REASON_NEGATIVE_WIDTH,
  kNot24Bit = QVIP_REASON_NOT_24_BIT,
  kCropDepth = QVIP_REASON_CROP_DEPTH,
  kRotateDepth = QVIP_REASON_ROTATE_DEPTH,
  kNoRows = QVIP_REASON_NO_ROWS,
  kColourTable = QVIP_REASON_COLOUR_TABLE,
  kNullArgument = QVIP_REASON_NULL_ARGUMENT,
  kSwapChannel = QVIP_REASON_SWAP_CHANNEL,
  kHistogramType = QVIP_REASON_HISTOGRAM_TYPE,
  kLevels = QVIP_REASON_LEVELS,
  kRange = QVIP_REASON_RANGE,
  kGamma = QVIP_REASON_GAMMA,
  kSize = QVIP_REASON_SIZE,
  kRectangle = QVIP_REASON_RECTANGLE,
  kDivisor = QVIP_REASON_DIVISOR,
  kKernelSize = QVIP_REASON_KERNEL_SIZE,
  kWeights = QVIP_REASON_WEIGHTS,
  kMemory = QVIP_REASON_MEMORY,
  kInternal = QVIP_REASON_INTERNAL,
};

// The calling thread's last reason; kNone when its last call was not refused.
Reason LastReason();
void SetLastReason(Reason reason);

// Records the reason and gives the operation's failure result back, so a test reads
// `if (...) return Refused(Reason::kDepth, 0);`.
template <class Result>
Result Refused(Reason reason, Result result) {
  SetLastReason(reason);
  return result;
}

// The short text of a reason code, for hosts; any other code has a text too.
const char* ReasonText(std::int16_t reason);

// The image tests most operations begin with: a width of 0 or more, and 24 bits.
Reason Check24BitImage(std::int32_t width, std::uint16_t bitCount);

// The calling thread's state while the host's code runs inside a call (its progress
// callback): saved before the callback and put back after it, so a callback that
// calls the library does not change the outer call's reason.
class HostCodeScope {
 public:
  HostCodeScope() : saved_(LastReason()) {}
  ~HostCodeScope() { SetLastReason(saved_); }
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  const Reason saved_;
};

}  // namespace qv
