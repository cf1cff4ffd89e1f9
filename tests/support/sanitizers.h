// Which sanitizer a test binary runs under, from GCC's macros or clang's
// __has_feature: QV_TSAN and QV_ASAN are 1 under the thread and the address
// sanitizer, 0 otherwise. Tests use them where a sanitizer cannot do what the test
// needs (fork while another thread allocates, start threads in a forked child, read
// resident memory without the sanitizer's shadow).
#pragma once

#if defined(__has_feature)
#define QV_HAS_FEATURE(x) __has_feature(x)
#else
#define QV_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_THREAD__) || QV_HAS_FEATURE(thread_sanitizer)
#define QV_TSAN 1
#else
#define QV_TSAN 0
#endif

#if defined(__SANITIZE_ADDRESS__) || QV_HAS_FEATURE(address_sanitizer)
#define QV_ASAN 1
#else
#define QV_ASAN 0
#endif
