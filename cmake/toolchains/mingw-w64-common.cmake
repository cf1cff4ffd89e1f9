# Shared part of the mingw-w64 toolchains; QV_MINGW_TRIPLE names the target.
#
# The posix thread model of Debian's mingw-w64 is the one whose libstdc++ has
# std::mutex and std::thread. The runtime (libgcc, libstdc++, winpthread) is linked
# statically, so the DLLs and programs need nothing beside the system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
if(QV_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks only at the target's own .pc files, never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QV_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# 32-bit: doubles in SSE2 registers, as on x86-64, so that a double expression
# rounds to double at every step and not to the x87 unit's 64-bit significand;
# long double stays the x87 80-bit type. Windows keeps the stack only 4-byte
# aligned at a call from a host, so functions realign it where SSE needs more.
if(QV_MINGW_TRIPLE MATCHES "^i686")
  set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
  set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine unless the cache names another emulator.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QV_WINE wine)
  if(QV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})
  endif()
endif()
