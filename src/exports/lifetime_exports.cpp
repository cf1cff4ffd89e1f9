// Progress and library lifetime.
//
// The library has nothing to set up or tear down: its only state, the progress pair,
// is static data. A Windows build adds a DllMain that returns TRUE on
// DLL_PROCESS_ATTACH (the load entry) and calls WEP on DLL_PROCESS_DETACH; on Linux
// the loader needs neither.
#include "frame/progress.h"
#include "qvimage.h"

extern "C" {

QVIP_EXPORT int16_t QVIP_API QVIP_SETSTATUSCALLBACK(QVIP_STATUSPROC proc, uint32_t user) {
  return qv::SetStatusCallback(proc, user);
}

QVIP_EXPORT int16_t QVIP_API QVIP_GETSTATUSCALLBACK(QVIP_STATUSPROC* proc, uint32_t* user) {
  return qv::GetStatusCallback(proc, user);
}

QVIP_EXPORT int16_t QVIP_API QVIP_STATUSCALLBACK(int32_t row, int32_t rows) {
  return qv::StatusCallback(row, rows);
}

// The exit procedure: the code is ignored and the installed pair simply forgotten.
QVIP_EXPORT int16_t QVIP_API WEP(int16_t /*code*/) { return 1; }

}  // extern "C"
