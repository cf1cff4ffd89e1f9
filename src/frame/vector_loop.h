// QV_VECTOR_LOOP marks a function whose loops the compiler vectorises: on x86-64
// with GCC it is built twice, for AVX2 and for the baseline instruction set, and the
// loader picks the one the machine runs. The result is the same either way; integer
// loops only, since the floating-point rules of the project do not change with it.
#pragma once

// Not under the thread sanitizer: the loader runs the clones' resolver while it
// relocates the library, before the sanitizer's runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QV_VECTOR_LOOP
#endif
