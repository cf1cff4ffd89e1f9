// Progress and library lifetime.
//
// The library has nothing to set up or tear down: its only state, the progress pair,
// is static data. The Windows load entry, DllMain, accepts the load and does
// nothing else; WEP is an ordinary export that a host may call, never called by the
// library itself. On Linux the loader needs neither.
#include "frame/progress.h"
#include "qvimage.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
#endif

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
