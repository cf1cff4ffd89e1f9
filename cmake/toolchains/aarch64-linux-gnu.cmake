# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the test programs run under qemu-aarch64 (qemu-user).
#
# Libraries for the target come from Debian's arm64 architecture (multiarch:
# `dpkg --add-architecture arm64`, then e.g. libpng-dev:arm64), which puts them in
# /usr/lib/aarch64-linux-gnu beside headers shared with the build machine. The
# build machine's own libraries (/usr/lib/x86_64-linux-gnu and the like) are never
# searched, so a format whose arm64 package is missing is left out of the tool
# rather than linked against the wrong architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})

# The cross C library lives in /usr/aarch64-linux-gnu; the multiarch packages in
# /usr with the architecture's library folder.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
foreach(host_dir /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu
                 /lib/i386-linux-gnu /usr/lib64 /lib64 /usr/lib32 /lib32)
  list(APPEND CMAKE_IGNORE_PATH ${host_dir} ${host_dir}/cmake)
endforeach()

# pkg-config reads only the target's .pc files (and the architecture-independent
# ones), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu-aarch64 unless the cache names another emulator.
# -L points the emulated loader at the cross C library; what is not found there
# (the multiarch libraries) is looked up in the build machine's own tree. The C
# library itself is pinned to the cross one with LD_LIBRARY_PATH: once an arm64
# package has pulled in Debian's libc6:arm64 as well, the loader's cache would
# otherwise pair the cross loader with that other build of the C library, and
# such a pair hangs in the first thread start.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QV_QEMU_AARCH64 qemu-aarch64)
  if(QV_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_AARCH64} -L /usr/${QV_CROSS_TRIPLE}
        -E LD_LIBRARY_PATH=/usr/${QV_CROSS_TRIPLE}/lib)
  endif()
endif()
