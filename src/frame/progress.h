// The library's one progress callback and its user value. Every operation that walks
// rows reports each finished row through StatusCallback; its result is never looked
// at, so no operation can be cancelled.
#pragma once

#include <cstdint>

#include "qvimage.h"

namespace qv {

// Replaces the installed pair; neither value is tested. Returns 0.
std::int16_t SetStatusCallback(QVIP_STATUSPROC proc, std::uint32_t user);
// Stores the installed pair through whichever pointer is not null. Returns 1.
std::int16_t GetStatusCallback(QVIP_STATUSPROC* proc, std::uint32_t* user);
// True when a callback is installed: an operation may then take a path whose
// intermediate state no callback can see.
bool StatusCallbackInstalled();
// Calls the installed callback with (user, row, rows) and returns its result, or 1
// when none is installed. The calling thread's last refusal reason is the same after
// the callback as before it. An exception from the callback goes on to the caller,
// marked as the host's own (TakeHostException).
std::int16_t StatusCallback(std::int32_t row, std::int32_t rows);

// True once when the exception now leaving the library on this thread was thrown by
// the host's callback: the export then lets it go on instead of refusing the call.
bool TakeHostException();

}  // namespace qv
