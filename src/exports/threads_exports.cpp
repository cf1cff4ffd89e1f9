// The thread setting, an extension beyond the legacy table.
#include "frame/threads.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_SETTHREADS(int16_t count) { return qv::SetThreadCount(count); }

QVIP_EXPORT int16_t QVIP_API QVIP_GETTHREADS(void) { return qv::GetThreadCount(); }

}  // extern "C"
