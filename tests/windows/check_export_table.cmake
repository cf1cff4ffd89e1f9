# Fails unless the export tables of the DLLs, as `objdump -p` prints them, are
# exactly these: qvimage.dll with each legacy export at its fixed ordinal (8 unused)
# and the extensions (names of qvimage.map beyond the legacy table) at 100 and up;
# qvmemory.dll with its nine functions in the order of qvmemory.h.

cmake_policy(VERSION 3.25)

set(qvimage_expected
  1 WEP  2 QVIP_CROP  3 QVIP_MAPSWAP  4 QVIP_FILTERBLUR  5 QVIP_FILTERCONVOLUTION
  6 QVIP_AUTOLEVELS  7 QVIP_FILTERDESPECKLE  9 QVIP_HISTOGRAMANALYZE  10 QVIP_HISTOGRAM
  11 QVIP_ROTATE90  12 QVIP_SETSTATUSCALLBACK  13 QVIP_GETSTATUSCALLBACK
  14 QVIP_FILTERSHARPEN  15 QVIP_RESAMPLE  16 QVIP_GAMMACORRECT  17 QVIP_STATUSCALLBACK
  18 QVIP_MAPINVERT  19 QVIP_MAPTHRESHOLD  20 QVIP_MAPPOSTERIZE  21 QVIP_DESATURATE)
set(qvmemory_expected
  1 QVMM_ALLOCFLAGS  2 QVMM_FREE  3 QVMM_ADJUSTALLOCATEDBYTES  4 QVMM_GETALLOCATEDBYTES
  5 QVMM_GETBLOCKCOUNT  6 QVMM_SIZE  7 QVMM_SETALLOCHOOK  8 QVMM_GLOBALALLOC
  9 QVMM_GLOBALFREE)

# Reads the named exports of `dll` into `out` as a list of "ordinal name" pairs.
# objdump prints the name table as "[index] name", the index counted from the
# ordinal base given above the address table.
function(read_exports dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed")
  endif()
  if(NOT text MATCHES "Export Address Table -- Ordinal Base ([0-9]+)")
    message(FATAL_ERROR "${dll}: no export table in objdump's output")
  endif()
  set(base ${CMAKE_MATCH_1})
  string(FIND "${text}" "[Ordinal/Name Pointer] Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${dll}: no name table in objdump's output")
  endif()
  string(SUBSTRING "${text}" ${at} -1 names)
  string(REPLACE "\n" ";" lines "${names}")
  list(POP_FRONT lines)
  set(pairs "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*\\[[ ]*([0-9]+)\\] ([A-Za-z0-9_@?$]+)[ \t]*$")
      break()
    endif()
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND pairs "${ordinal} ${CMAKE_MATCH_2}")
  endforeach()
  if(pairs STREQUAL "")
    message(FATAL_ERROR "${dll}: no named exports read from objdump's output")
  endif()
  set(${out} "${pairs}" PARENT_SCOPE)
endfunction()

# Fails unless `actual` (pairs) holds exactly the `expected` ordinal/name list and,
# besides it, every name of `extensions` and nothing else, at ordinals of 100 and up.
function(check_table dll actual expected extensions)
  set(remaining "${actual}")
  while(expected)
    list(POP_FRONT expected ordinal name)
    list(FIND remaining "${ordinal} ${name}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${dll}: ${name} is not exported at ordinal ${ordinal} (exports: ${actual})")
    endif()
    list(REMOVE_AT remaining ${found})
  endwhile()
  set(missing "${extensions}")
  foreach(pair IN LISTS remaining)
    string(REPLACE " " ";" pair "${pair}")
    list(GET pair 0 ordinal)
    list(GET pair 1 name)
    list(FIND extensions "${name}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "${dll} exports ${name} (ordinal ${ordinal}), which is not part of its interface")
    endif()
    if(ordinal LESS 100)
      message(FATAL_ERROR "${dll}: the extension ${name} has ordinal ${ordinal}; extensions take 100 and up")
    endif()
    list(REMOVE_ITEM missing "${name}")
  endforeach()
  if(missing)
    message(FATAL_ERROR "${dll} does not export ${missing} (missing from its .def file?)")
  endif()
  message(STATUS "${dll}: ${actual}")
endfunction()

# Extensions: the names of the version script that the legacy table lacks.
file(STRINGS ${QVIMAGE_MAP} entries REGEX "^[ \t]*[A-Z][A-Z0-9_]*;[ \t]*$")
set(extensions "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "[ \t;]" "" entry "${entry}")
  list(FIND qvimage_expected "${entry}" legacy)
  if(legacy EQUAL -1)
    list(APPEND extensions "${entry}")
  endif()
endforeach()

read_exports(${QVIMAGE_DLL} qvimage_actual)
check_table(${QVIMAGE_DLL} "${qvimage_actual}" "${qvimage_expected}" "${extensions}")
read_exports(${QVMEMORY_DLL} qvmemory_actual)
check_table(${QVMEMORY_DLL} "${qvmemory_actual}" "${qvmemory_expected}" "")
