// Progress and library lifetime.
//
// The library has nothing to set up or tear down: its state (the progress pair, the
// thread setting, the helper threads) is static data that lives as long as the
// process. The Windows load entry, DllMain, accepts the load and does nothing else:
// once helpers run, the DLL is pinned (src/frame/threads.cpp), so FreeLibrary never
// unloads it under them, and at process exit Windows has already ended them. WEP is
// an ordinary export that a host may call, never called by the library itself. On
// Linux the loader needs neither; the shared library is linked -z nodelete.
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
