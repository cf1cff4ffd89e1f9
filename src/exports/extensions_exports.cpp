// The thread setting and the refusal reasons, extensions beyond the legacy table.
#include "frame/refusal.h"
#include "frame/threads.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_SETTHREADS(int16_t count) { return qv::SetThreadCount(count); }

QVIP_EXPORT int16_t QVIP_API QVIP_GETTHREADS(void) { return qv::GetThreadCount(); }

QVIP_EXPORT int16_t QVIP_API QVIP_GETLASTREASON(void) {
  return static_cast<int16_t>(qv::LastReason());
}

QVIP_EXPORT const char* QVIP_API QVIP_REASONTEXT(int16_t reason) { return qv::ReasonText(reason); }

}  // extern "C"
