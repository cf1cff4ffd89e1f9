// QV_VECTOR_LOOP marks a function whose loops the compiler vectorises: on x86-64
// with GCC it is built twice, for AVX2 and for the baseline instruction set, and the
// loader picks the one the machine runs. The result is the same either way; integer
// loops only, since the floating-point rules of the project do not change with it.
#pragma once

// Windows has no ifunc resolvers, which target_clones needs: there the function is
// built once, for the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define QV_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QV_VECTOR_LOOP
#endif
