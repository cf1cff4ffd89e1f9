# What `cmake --install` puts under the prefix: the two libraries, the public
# headers, a CMake package (find_package(qvimage) -> qvimage::qvimage and
# qvimage::qvmemory) and pkg-config files. The internal library, the tests and the
# benchmarks stay in the build tree.
include(CMakePackageConfigHelpers)

set(QVIMAGE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvimage
  CACHE STRING "Where the CMake package of qvimage is installed, below the prefix")
set(QVIMAGE_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  CACHE STRING "Where qvimage.pc and qvmemory.pc are installed, below the prefix")

# Both libraries are C++ inside: a C host that links them statically needs the
# C++ runtime, the libraries the C++ compiler links beyond the C compiler's.
set(QV_CXX_RUNTIME "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib IN_LIST QV_CXX_RUNTIME)
    list(APPEND QV_CXX_RUNTIME ${lib})
  endif()
endforeach()

if(NOT BUILD_SHARED_LIBS)
  # On Windows a host of the static libraries must not declare the functions
  # dllimport; the headers look for these two names. Elsewhere they change nothing.
  target_compile_definitions(qvmemory INTERFACE QVMM_STATIC)
  target_compile_definitions(qvimage INTERFACE QVIP_STATIC QVMM_STATIC)
  # A project that links the installed archives from C alone links with the C
  # compiler, which leaves the C++ runtime out; the package names it.
  foreach(lib IN LISTS QV_CXX_RUNTIME)
    target_link_libraries(qvmemory INTERFACE $<INSTALL_INTERFACE:${lib}>)
  endforeach()
endif()

install(TARGETS qvmemory qvimage EXPORT qvimageTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# qvimage.hpp, the C++ layer, is installed as soon as it is part of the tree.
file(GLOB QVIMAGE_PUBLIC_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/qvimage.h
  ${PROJECT_SOURCE_DIR}/include/qvmemory.h
  ${PROJECT_SOURCE_DIR}/include/qvimage.hpp)
install(FILES ${QVIMAGE_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT qvimageTargets
  NAMESPACE qvimage::
  DESTINATION ${QVIMAGE_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qvimageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvimageConfig.cmake
  INSTALL_DESTINATION ${QVIMAGE_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qvimageConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qvimageConfig.cmake
  ${PROJECT_BINARY_DIR}/qvimageConfigVersion.cmake
  DESTINATION ${QVIMAGE_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config. The files find the prefix from their own place (${pcfiledir}), so
# an install with `cmake --install --prefix DIR` or a moved tree stays right; only
# absolute install directories are written as they are.
if(IS_ABSOLUTE "${QVIMAGE_INSTALL_PKGCONFIGDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QV_PC_UP "/-/${QVIMAGE_INSTALL_PKGCONFIGDIR}" "/-")
  string(REGEX REPLACE "/$" "" QV_PC_UP "${QV_PC_UP}")
  set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_UP}")
  set(QV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

set(QV_PC_CXX_RUNTIME "")
foreach(lib IN LISTS QV_CXX_RUNTIME)
  string(APPEND QV_PC_CXX_RUNTIME " -l${lib}")
endforeach()

if(BUILD_SHARED_LIBS)
  # The shared objects carry their own dependencies; a static link of the same
  # host (pkg-config --static) needs the runtime named.
  set(QV_PC_LIBS "")
  set(QV_PC_LIBS_PRIVATE "${QV_PC_CXX_RUNTIME}")
  set(QV_PC_QVMM_CFLAGS "")
  set(QV_PC_QVIP_CFLAGS "")
else()
  # Only archives are installed, so every link is a static one and needs the
  # runtime, with or without --static.
  set(QV_PC_LIBS "${QV_PC_CXX_RUNTIME}")
  set(QV_PC_LIBS_PRIVATE "")
  set(QV_PC_QVMM_CFLAGS " -DQVMM_STATIC")
  set(QV_PC_QVIP_CFLAGS " -DQVIP_STATIC -DQVMM_STATIC")
endif()

foreach(pc IN ITEMS qvmemory qvimage)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${QVIMAGE_INSTALL_PKGCONFIGDIR} COMPONENT development)
endforeach()

# The command-line tool, once it is part of the tree, finds the libraries beside
# it in the prefix.
if(TARGET qvimage-cli)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QV_TOOL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH QV_BIN_TO_LIB "/-/${CMAKE_INSTALL_BINDIR}" "/-/${CMAKE_INSTALL_LIBDIR}")
    set(QV_TOOL_RPATH "$ORIGIN/${QV_BIN_TO_LIB}")
  endif()
  set_target_properties(qvimage-cli PROPERTIES INSTALL_RPATH "${QV_TOOL_RPATH}")
  install(TARGETS qvimage-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
