/* qvmemory.h - the memory manager that image blocks and work buffers come from.
 *
 * Every block is zero-filled and may be any size that fits 32 bits. The manager
 * keeps a registry of live blocks, so releasing a pointer that is not a live block
 * (a foreign buffer, a block already released) changes nothing. All functions may
 * be called from several threads at once. */
#ifndef QVMEMORY_H
#define QVMEMORY_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(QVMM_BUILDING)
#    define QVMM_EXPORT __declspec(dllexport)
#  elif defined(QVMM_STATIC)
#    define QVMM_EXPORT
#  else
#    define QVMM_EXPORT __declspec(dllimport)
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define QVMM_API __stdcall
#  else
#    define QVMM_API
#  endif
#else
#  define QVMM_EXPORT __attribute__((visibility("default")))
#  define QVMM_API
#endif

/* No function of the manager throws; C++ sees them as noexcept. */
#if defined(__cplusplus)
#  define QVMM_NOEXCEPT noexcept
#else
#  define QVMM_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QVMM_GMEM_MOVEABLE 0x0002
#define QVMM_GMEM_ZEROINIT 0x0040

/* Zero-filled block of `size` bytes, or NULL. */
QVMM_EXPORT void* QVMM_API QVMM_ALLOCFLAGS(uint16_t flags, uint32_t size) QVMM_NOEXCEPT;
/* NULL and non-blocks are ignored. */
QVMM_EXPORT void QVMM_API QVMM_FREE(void* block) QVMM_NOEXCEPT;
/* Adds to the running total. */
QVMM_EXPORT void QVMM_API QVMM_ADJUSTALLOCATEDBYTES(uint32_t bytes) QVMM_NOEXCEPT;

/* What a host can see and control of the manager. */

/* Running total: +size per ALLOCFLAGS, -size per FREE, +bytes per ADJUST (mod 2^32). */
QVMM_EXPORT uint32_t QVMM_API QVMM_GETALLOCATEDBYTES(void) QVMM_NOEXCEPT;
/* Live blocks, those of QVMM_GLOBALALLOC included. */
QVMM_EXPORT uint32_t QVMM_API QVMM_GETBLOCKCOUNT(void) QVMM_NOEXCEPT;
/* The size a live block was made with; 0 for NULL or a non-block. */
QVMM_EXPORT uint32_t QVMM_API QVMM_SIZE(const void* block) QVMM_NOEXCEPT;

/* Called before every allocation (both kinds) with its flags and size; a result of 0
   refuses it (the allocation then returns NULL). NULL removes the hook. The hook
   may be called from any thread, must not allocate through the manager and must
   not throw. */
typedef int32_t (QVMM_API *QVMM_ALLOCHOOK)(uint16_t flags, uint32_t size, void* user);
QVMM_EXPORT void QVMM_API QVMM_SETALLOCHOOK(QVMM_ALLOCHOOK hook, void* user) QVMM_NOEXCEPT;

/* The platform's global memory, which the imaging kernel uses: the same blocks,
   outside the running total. */

/* Zero-filled, counted as a block, not in the total. */
QVMM_EXPORT void* QVMM_API QVMM_GLOBALALLOC(uint16_t flags, uint32_t size) QVMM_NOEXCEPT;
/* Releases a block, leaving the total alone. */
QVMM_EXPORT void QVMM_API QVMM_GLOBALFREE(void* block) QVMM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QVMEMORY_H */
