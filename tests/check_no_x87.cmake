# Fails if the library holds x87 arithmetic or calls the C library's extended
# functions: with the software extended type (QVIMAGE_SOFT_EXTENDED=ON) the library
# computes everything in integer and SSE registers.
# -DLIB=<library file> -DOBJDUMP=<objdump> -DNM=<nm>
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIB}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIB}")
endif()
# An instruction line is "address:<tab>mnemonic operands"; every x87 mnemonic
# begins with f (fld, fstp, fmul, fadd, fdiv, fsqrt, fyl2x, f2xm1, fscale, fild,
# fistp, fxch, fucomi, ...), no SSE or AVX one does, and x87 operands are the %st
# registers. Saving and loading the control word (fnstcw, fldcw) computes nothing:
# the thread pool hands the caller's floating-point state to its helpers.
string(REGEX MATCHALL "\n *[0-9a-f]+:\t(f[a-z0-9]*|[a-z0-9]+ [^\n]*%st)[^\n]*" x87 "${listing}")
list(FILTER x87 EXCLUDE REGEX ":\t(fnstcw|fldcw) ")
list(LENGTH x87 count)
if(count GREATER 0)
  list(SUBLIST x87 0 10 first)
  string(REPLACE ";" "" first "${first}")
  message(FATAL_ERROR "${LIB} holds ${count} x87 instructions, among them:${first}")
endif()
execute_process(COMMAND ${NM} ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[ \t](powl|sqrtl|expl|logl|exp2l|log2l|log1pl|expm1l|ldexpl|frexpl|fabsl)(@[^\n]*)?\n"
  calls "${symbols}")
if(calls)
  message(FATAL_ERROR "${LIB} refers to the C library's extended functions:${calls}")
endif()
message(STATUS "${LIB}: no x87 instructions, no extended C library functions")
