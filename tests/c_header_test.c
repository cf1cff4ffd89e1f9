/* A C host: the headers compile as C99, the libraries link, and a first call works. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "qvimage.h"
#include "qvmemory.h"

/* The header's version is the project's (passed in by the build). */
#if QVIMAGE_VERSION_MAJOR != QV_PROJECT_VERSION_MAJOR || \
    QVIMAGE_VERSION_MINOR != QV_PROJECT_VERSION_MINOR || \
    QVIMAGE_VERSION_PATCH != QV_PROJECT_VERSION_PATCH
#error "qvimage.h's version macros are not the project's version"
#endif

int main(void) {
  unsigned char* image = (unsigned char*)QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT, 40 + 4);
  uint32_t size = 40, width = 1, height = 1;
  uint16_t planes = 1, bits = 24;
  int16_t result;
  if (image == NULL) return 1;
  memcpy(image + 0, &size, 4);
  memcpy(image + 4, &width, 4);
  memcpy(image + 8, &height, 4);
  memcpy(image + 12, &planes, 2);
  memcpy(image + 14, &bits, 2);
  image[40] = 10; image[41] = 20; image[42] = 30;
  result = QVIP_MAPINVERT(image, 0, QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE);
  if (result != 1 || image[40] != 245 || image[41] != 235 || image[42] != 225 || image[43] != 0) {
    fprintf(stderr, "invert through the C interface gave %d (%u %u %u)\n", result, image[40], image[41], image[42]);
    return 1;
  }
  QVMM_FREE(image);
  if (QVMM_GETBLOCKCOUNT() != 0 || QVMM_GETALLOCATEDBYTES() != 0) return 1;
  {
    /* The records' layout on this target is the one hosts declare by hand (the
       Python package's ctypes records among them): packed, fixed offsets. */
    static const struct { const char* field; size_t at, expected; } layout[] = {
      {"QVIP_HISTOGRAMSTATS", sizeof(QVIP_HISTOGRAMSTATS), 28},
      {"hsTotal", offsetof(QVIP_HISTOGRAMSTATS, hsTotal), 0},
      {"hsMinimum", offsetof(QVIP_HISTOGRAMSTATS, hsMinimum), 4},
      {"hsMaximum", offsetof(QVIP_HISTOGRAMSTATS, hsMaximum), 6},
      {"hsMode", offsetof(QVIP_HISTOGRAMSTATS, hsMode), 8},
      {"hsMedian", offsetof(QVIP_HISTOGRAMSTATS, hsMedian), 10},
      {"hsMean", offsetof(QVIP_HISTOGRAMSTATS, hsMean), 12},
      {"hsStdDev", offsetof(QVIP_HISTOGRAMSTATS, hsStdDev), 20},
      {"QVIP_RECT", sizeof(QVIP_RECT), 8},
      {"left", offsetof(QVIP_RECT, left), 0},
      {"top", offsetof(QVIP_RECT, top), 2},
      {"right", offsetof(QVIP_RECT, right), 4},
      {"bottom", offsetof(QVIP_RECT, bottom), 6},
    };
    size_t i;
    for (i = 0; i < sizeof layout / sizeof layout[0]; ++i) {
      if (layout[i].at != layout[i].expected) {
        fprintf(stderr, "%s: %u, not %u\n", layout[i].field, (unsigned)layout[i].at,
                (unsigned)layout[i].expected);
        return 1;
      }
    }
  }
  puts("C host: ok");
  return 0;
}
