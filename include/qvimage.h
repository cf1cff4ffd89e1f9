/* qvimage.h - image operations on packed DIBs.
 *
 * An image is one contiguous block from qvmemory.h: a BITMAPINFOHEADER, an optional
 * colour table and the pixel rows, row 0 first in memory (the bottom row of the
 * picture when biHeight is positive), each row padded to a multiple of four bytes.
 * A 24-bit pixel is three bytes: blue, green, red.
 *
 * In-place operations return a 16-bit status. Geometry operations return the new
 * block and release the caller's, or return the caller's own pointer when they did
 * not finish: a host always replaces its pointer by their result.
 *
 * Results are 16-bit: a host binding these through a foreign function interface
 * must declare them 16-bit, as the upper bits of the return register are undefined. */
#ifndef QVIMAGE_H
#define QVIMAGE_H

#include <stdint.h>

/* The library's version, so that a host can test for the extensions at compile time:
   QVIP_SETTHREADS and QVIP_GETTHREADS are there from 1.0.0. The build checks these
   against the project's version (CMakeLists.txt). */
#define QVIMAGE_VERSION_MAJOR 1
#define QVIMAGE_VERSION_MINOR 0
#define QVIMAGE_VERSION_PATCH 0

#if defined(_WIN32)
#  if defined(QVIP_BUILDING)
#    define QVIP_EXPORT __declspec(dllexport)
#  elif defined(QVIP_STATIC)
#    define QVIP_EXPORT
#  else
#    define QVIP_EXPORT __declspec(dllimport)
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define QVIP_API __stdcall
#  else
#    define QVIP_API
#  endif
#else
#  define QVIP_EXPORT __attribute__((visibility("default")))
#  define QVIP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QVIP_CHANNEL_RED        1
#define QVIP_CHANNEL_GREEN      2
#define QVIP_CHANNEL_BLUE       4
#define QVIP_CHANNEL_LUMINANCE  8

/* The host's progress callback: (user value, row just finished, rows of the walk).
   Its result is handed back by QVIP_STATUSCALLBACK and ignored by every operation. */
typedef int16_t (QVIP_API *QVIP_STATUSPROC)(uint32_t user, int32_t row, int32_t rows);

#pragma pack(push, 1)
typedef struct QVIP_HISTOGRAMSTATS {   /* 28 bytes, no padding */
    uint32_t hsTotal;
    int16_t  hsMinimum, hsMaximum, hsMode, hsMedian;
    double   hsMean;
    double   hsStdDev;
} QVIP_HISTOGRAMSTATS;
#pragma pack(pop)

typedef struct QVIP_RECT { int16_t left, top, right, bottom; } QVIP_RECT;  /* 8 bytes, inclusive */

/* progress and lifetime */
QVIP_EXPORT int16_t QVIP_API QVIP_SETSTATUSCALLBACK(QVIP_STATUSPROC proc, uint32_t user);           /* 12 */
QVIP_EXPORT int16_t QVIP_API QVIP_GETSTATUSCALLBACK(QVIP_STATUSPROC* proc, uint32_t* user);         /* 13 */
QVIP_EXPORT int16_t QVIP_API QVIP_STATUSCALLBACK(int32_t row, int32_t rows);                        /* 17 */
QVIP_EXPORT int16_t QVIP_API WEP(int16_t code);                                                     /*  1 */

/* colour maps */
QVIP_EXPORT int16_t QVIP_API QVIP_MAPINVERT(void* image, uint32_t reserved, uint16_t channels);                      /* 18 */
QVIP_EXPORT int16_t QVIP_API QVIP_MAPPOSTERIZE(void* image, uint32_t reserved, uint16_t channels, int16_t levels);   /* 20 */
QVIP_EXPORT int16_t QVIP_API QVIP_MAPTHRESHOLD(void* image, uint32_t reserved, uint16_t channels, int16_t threshold);/* 19 */
QVIP_EXPORT int16_t QVIP_API QVIP_MAPSWAP(void* image, uint32_t reserved, uint16_t first, uint16_t second);          /*  3 */
QVIP_EXPORT int16_t QVIP_API QVIP_DESATURATE(void* image, uint32_t reserved);                                        /* 21 */

/* tone */
QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAM(const void* image, int16_t type, uint32_t* counts);                      /* 10 */
QVIP_EXPORT int16_t QVIP_API QVIP_HISTOGRAMANALYZE(const uint32_t* counts, int16_t first, int16_t last,
                                                   QVIP_HISTOGRAMSTATS* stats);                                      /*  9 */
QVIP_EXPORT int16_t QVIP_API QVIP_AUTOLEVELS(void* image);                                                           /*  6 */
QVIP_EXPORT int16_t QVIP_API QVIP_GAMMACORRECT(void* image, double gamma);                                           /* 16 */

/* geometry: each returns the new block, or `image` itself when it did not finish */
QVIP_EXPORT void*   QVIP_API QVIP_RESAMPLE(void* image, int16_t width, int16_t height, uint16_t interpolate);        /* 15 */
QVIP_EXPORT void*   QVIP_API QVIP_CROP(void* image, const QVIP_RECT* rect);                                          /*  2 */
QVIP_EXPORT void*   QVIP_API QVIP_ROTATE90(void* image, uint16_t ignored);                                           /* 11 */

/* neighbourhood filters */
QVIP_EXPORT int16_t QVIP_API QVIP_FILTERCONVOLUTION(void* image, uint32_t reserved, uint16_t channels,
                                                    const int16_t* kernel, int16_t kw, int16_t kh,
                                                    int16_t divisor, int16_t bias, int16_t threshold,
                                                    uint16_t unused1, uint16_t unused2);                             /*  5 */
QVIP_EXPORT int16_t QVIP_API QVIP_FILTERBLUR(void* image, uint32_t reserved, uint16_t channels, uint16_t unused);    /*  4 */
QVIP_EXPORT int16_t QVIP_API QVIP_FILTERSHARPEN(void* image, uint32_t reserved, uint16_t channels, uint16_t strong); /* 14 */
QVIP_EXPORT int16_t QVIP_API QVIP_FILTERDESPECKLE(void* image, uint32_t reserved, uint16_t channels,
                                                  int16_t threshold);                                                /*  7 */

/* ---- Extensions: exports beyond the legacy table. At their defaults every export
   above behaves exactly as it always has. ---- */

/* Threads per operation: 1 (the default) runs every operation on the calling thread
   alone, 0 one thread per core, n up to n threads, where n is capped at the number
   of cores the system reports: QVIP_SETTHREADS(32767) on an 8-core machine sets 8.
   QVIP_GETTHREADS returns the setting as it is used (0, or a count no larger than
   the cores). Results, fill bytes, allocations and progress reports are the same at
   any count: reports are made on the calling thread, once per row, in increasing
   row order, each after its row is finished. A negative count changes nothing.
   Returns the previous setting.

   The library's helper threads start on the first walk that needs them and stay
   until the process ends, so the library stays loaded once it was loaded:
   dlclose and FreeLibrary leave it mapped (a later load gets the same library and
   its settings). In the child of fork() the library starts fresh helpers on the
   child's first walk; a fork from inside a progress callback of a walk on
   several threads is not supported.

   Exceptions: no exception leaves an export but one thrown by the host's own
   progress callback (a C++ host calling these functions directly). That one goes
   on to the caller exactly as at one thread: the operation stops handing out work,
   waits for the rows already being worked on, releases what it took (a geometry
   operation keeps the caller's block and releases its new one) and lets the
   exception through; the image is then partly processed. Anything the library
   itself throws inside a call (no memory for its own tables) ends the call with
   the export's failure result and the reason QVIP_REASON_MEMORY or
   QVIP_REASON_INTERNAL. On 32-bit Windows (DWARF unwinding, an unwinder in each
   module) an exception cannot pass from the host through the DLL at all: there a
   callback must not throw. */
QVIP_EXPORT int16_t QVIP_API QVIP_SETTHREADS(int16_t count);                                        /* 100 */
QVIP_EXPORT int16_t QVIP_API QVIP_GETTHREADS(void);                                                 /* 101 */

/* Host pixel buffers: the copy of a picture held as rows of 8-bit samples, top row
   first, into a 24-bit packed DIB and back. A buffer's rows are `stride` bytes apart
   (negative for a buffer whose rows run up in memory; any value at least the row's
   bytes in size, so padded rows and views into larger buffers work); within a row
   the pixels follow each other without gaps, in one of these layouts: */
#define QVIP_PIXELS_RGB   1   /* 3 bytes a pixel: red, green, blue */
#define QVIP_PIXELS_BGR   2   /* 3 bytes: blue, green, red (the DIB's own order) */
#define QVIP_PIXELS_GREY  3   /* 1 byte */
#define QVIP_PIXELS_RGBA  4   /* 4 bytes: red, green, blue, alpha */
#define QVIP_PIXELS_BGRA  5   /* 4 bytes: blue, green, red, alpha */

/* A new 24-bit bottom-up packed DIB of width x height pixels (a 40-byte header, no
   colour table, biSizeImage filled in, zero fill bytes) holding the buffer's picture.
   The block comes from QVMM_ALLOCFLAGS and belongs to the caller, exactly like a
   block the caller made itself: release it with QVMM_FREE, or hand it to any
   operation (a geometry operation releases it and returns its successor). With an
   alpha layout and `alpha` not NULL, *alpha receives a second such block, the alpha
   samples as a grey image (each pixel's three bytes the alpha), also the caller's;
   otherwise *alpha (when `alpha` is not NULL) is set to NULL and the alpha samples
   are ignored. Returns NULL, with nothing allocated, for NULL pixels, a width or
   height below 1, an unknown layout, a |stride| smaller than a row, a block that
   does not fit 32 bits, or a block the manager refuses. */
QVIP_EXPORT void*   QVIP_API QVIP_DIBFROMPIXELS(const void* pixels, int32_t width, int32_t height,
                                                intptr_t stride, uint16_t layout, void** alpha);   /* 102 */

/* Writes the picture of a 24-bit packed DIB (bottom-up, or top-down with a negative
   biHeight) into a host buffer of biWidth x |biHeight| pixels, top row first; the
   bytes between rows are left alone. QVIP_PIXELS_GREY writes the rounded BT.601
   grey (19595 R + 38470 G + 7471 B + 32768) >> 16, so a grey pixel gives its own
   value. An alpha layout takes each pixel's alpha from byte 0 of the same pixel of
   `alpha`, a 24-bit DIB of the same size (as QVIP_DIBFROMPIXELS makes it), or 255
   where `alpha` is NULL; other layouts ignore `alpha`. The image is not changed and
   no block is allocated. Returns 1 when written; 0, with nothing written, for a NULL
   image or pixels, a depth other than 24, a width below 1, a height of 0, an
   unknown layout, a |stride| smaller than a row, or an alpha image of another size
   or depth. */
QVIP_EXPORT int16_t QVIP_API QVIP_DIBTOPIXELS(const void* image, const void* alpha, void* pixels,
                                              intptr_t stride, uint16_t layout);                   /* 103 */

/* Why the calling thread's last call of an operation was refused: each operation's
   argument tests, in their order, name the first that failed. Every image operation
   of the legacy table (not the progress and lifetime functions, nor the extensions)
   sets it on the calling thread: QVIP_REASON_NONE when the call finished, else its
   reason. A
   progress callback that calls the library does not change the reason of the call
   it reports for. The results of the operations are unchanged. */
#define QVIP_REASON_NONE             0   /* the call was not refused */
#define QVIP_REASON_NO_IMAGE         1   /* the image pointer is null */
#define QVIP_REASON_NEGATIVE_WIDTH   2   /* biWidth is negative */
#define QVIP_REASON_NOT_24_BIT       3   /* the operation takes 24-bit images only */
#define QVIP_REASON_CROP_DEPTH       4   /* crop: biBitCount is not 8, 16, 24 or 32 */
#define QVIP_REASON_ROTATE_DEPTH     5   /* rotate: biBitCount is not 8, 24 or 32 */
#define QVIP_REASON_NO_ROWS          6   /* biHeight is 0 or negative where rows are needed */
#define QVIP_REASON_COLOUR_TABLE     7   /* rotate: more than 256 colour-table entries */
#define QVIP_REASON_NULL_ARGUMENT    8   /* a counts, statistics or rectangle pointer is null */
#define QVIP_REASON_SWAP_CHANNEL     9   /* swap: a channel that is not exactly one of red, green, blue */
#define QVIP_REASON_HISTOGRAM_TYPE  10   /* histogram: a type that is not 1, 2, 4 or 8 */
#define QVIP_REASON_LEVELS          11   /* posterize: levels outside 2..255 */
#define QVIP_REASON_RANGE           12   /* histogram analysis: first or last outside 0..255 */
#define QVIP_REASON_GAMMA           13   /* the gamma is not a number */
#define QVIP_REASON_SIZE            14   /* resample: a new width or height below 1 */
#define QVIP_REASON_RECTANGLE       15   /* crop: the rectangle is empty or not inside the image */
#define QVIP_REASON_DIVISOR         16   /* convolution: the divisor is 0 */
#define QVIP_REASON_KERNEL_SIZE     17   /* convolution: kw or kh below 1, or a null kernel */
#define QVIP_REASON_WEIGHTS         18   /* convolution: the weights' absolute sum times 255 passes 2^31 - 1 */
#define QVIP_REASON_MEMORY          19   /* a block was refused, or its size does not fit 32 bits */
#define QVIP_REASON_INTERNAL        20   /* the library failed inside the call */

QVIP_EXPORT int16_t QVIP_API QVIP_GETLASTREASON(void);                                              /* 104 */
/* A short English text for a reason code (any code: unknown ones have one too); the
   text is static and never released. */
QVIP_EXPORT const char* QVIP_API QVIP_REASONTEXT(int16_t reason);                                   /* 105 */

#ifdef __cplusplus
}
#endif

#endif /* QVIMAGE_H */
