/* host.c - a C host of qvimage, written the way hosts of the interface have always
 * used it:
 *
 *   - the image is a block of the memory manager (QVMM_ALLOCFLAGS), since the
 *     geometry operations release the caller's block through it;
 *   - a progress callback is installed once with a 32-bit user value of the host;
 *   - a chain of operations runs on the image; after every geometry operation the
 *     host replaces its pointer by the result (the new block, or its own block
 *     back when the operation did not finish);
 *   - the host reads histogram statistics of the result;
 *   - everything is released, and the memory manager must hold no block at the end.
 *
 * The program prints what it did and exits with 0, or with 1 at the first step
 * that did not give what a host relies on.
 *
 * Build against an installed tree:
 *   cmake -S examples -B build-host -DCMAKE_PREFIX_PATH=<prefix> && cmake --build build-host
 *   cc examples/host.c $(pkg-config --cflags --libs qvimage) -o host */
#include <stdio.h>
#include <string.h>

#include "qvimage.h"
#include "qvmemory.h"

/* The header at the start of every image block: 40 bytes, no padding. */
typedef struct HostBitmapHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} HostBitmapHeader;

enum { kHeaderBytes = 40, kAllChannels = QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE };

/* What the callback saw during one step of the chain. The user value is 32 bits,
 * too narrow for a pointer on a 64-bit machine, so the host passes an index into
 * its own table of jobs rather than the address of the record. */
typedef struct ProgressLog {
  const char* job;
  int32_t reports;
  int32_t last_row;
  int32_t last_rows;
  int32_t out_of_order;
} ProgressLog;

static ProgressLog jobs[2] = {{"unused", 0, 0, 0, 0}, {"host chain", 0, 0, 0, 0}};
static int32_t stray_reports; /* reports that came with a user value we never installed */

static int16_t QVIP_API OnRowDone(uint32_t user, int32_t row, int32_t rows) {
  ProgressLog* log;
  if (user >= sizeof jobs / sizeof jobs[0]) {
    ++stray_reports;
    return 1;
  }
  log = &jobs[user];
  /* Rows of one walk are reported in order, 0 up to rows - 1. */
  if (row != (log->reports == 0 ? 0 : log->last_row + 1) || row >= rows) ++log->out_of_order;
  ++log->reports;
  log->last_row = row;
  log->last_rows = rows;
  return 1; /* the result is handed back to QVIP_STATUSCALLBACK's caller and otherwise ignored */
}

static void StartStep(ProgressLog* log) {
  log->reports = 0;
  log->last_row = 0;
  log->last_rows = 0;
  log->out_of_order = 0;
}

/* The step gave one in-order report per row of a walk over `rows` rows. */
static int ReportedRows(const char* step, const ProgressLog* log, int32_t rows) {
  if (log->reports != rows || log->out_of_order != 0 || log->last_row != rows - 1 || log->last_rows != rows) {
    fprintf(stderr, "%s: %d reports (last %d of %d, %d out of order), expected %d\n", step, log->reports,
            log->last_row, log->last_rows, log->out_of_order, rows);
    return 0;
  }
  return 1;
}

/* Gives up: says why, and releases what the host still holds. After a geometry
 * operation that did not finish, that is the host's own block, still valid. */
static int Fail(void* image, const char* why) {
  fprintf(stderr, "host: %s\n", why);
  QVIP_SETSTATUSCALLBACK(NULL, 0);
  QVMM_FREE(image);
  return 1;
}

static HostBitmapHeader ReadHeader(const void* image) {
  HostBitmapHeader header;
  memcpy(&header, image, sizeof header);
  return header;
}

static uint32_t Stride24(int32_t width) { return ((uint32_t)width * 24u + 31u) / 32u * 4u; }

/* A 24-bit bottom-up image of width x height pixels from the memory manager, with a
 * pattern in it: blue across, green up, red along the diagonal. */
static void* NewImage(int32_t width, int32_t height) {
  HostBitmapHeader header;
  uint32_t stride = Stride24(width);
  unsigned char* image = (unsigned char*)QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT,
                                                         kHeaderBytes + stride * (uint32_t)height);
  int32_t x, y;
  if (image == NULL) return NULL;
  memset(&header, 0, sizeof header);
  header.biSize = kHeaderBytes;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  /* biSizeImage and biClrUsed stay 0: the library fills them in. */
  memcpy(image, &header, sizeof header);
  for (y = 0; y < height; ++y) {
    unsigned char* row = image + kHeaderBytes + (uint32_t)y * stride;
    for (x = 0; x < width; ++x) {
      row[3 * x + 0] = (unsigned char)(x * 255 / (width - 1));
      row[3 * x + 1] = (unsigned char)(y * 255 / (height - 1));
      row[3 * x + 2] = (unsigned char)((x + y) & 0xFF);
    }
  }
  return image;
}

int main(void) {
  const uint32_t user = 1; /* index of this host's job in `jobs` */
  ProgressLog* log = &jobs[user];
  const int32_t width = 320, height = 200;
  const QVIP_RECT cut = {20, 10, 139, 89}; /* inclusive: 120 x 80 pixels */
  QVIP_STATUSPROC installed = NULL;
  uint32_t installed_user = 0, counts[256];
  QVIP_HISTOGRAMSTATS stats;
  HostBitmapHeader header;
  void* image;
  void* next;
  int16_t result;

  image = NewImage(width, height);
  if (image == NULL) {
    fprintf(stderr, "the memory manager refused a %d x %d image\n", width, height);
    return 1;
  }
  printf("allocated a %d x %d image of %u bytes; %u block(s) live\n", width, height, QVMM_SIZE(image),
         QVMM_GETBLOCKCOUNT());

  QVIP_SETSTATUSCALLBACK(OnRowDone, user);
  QVIP_GETSTATUSCALLBACK(&installed, &installed_user);
  if (installed != OnRowDone || installed_user != user) return Fail(image, "the installed callback did not read back");

  /* In place: invert all three channels; one report per row. */
  StartStep(log);
  result = QVIP_MAPINVERT(image, 0, kAllChannels);
  if (result != 1 || !ReportedRows("invert", log, height)) return Fail(image, "invert did not finish");
  printf("inverted: %d row reports\n", log->reports);

  /* Geometry: halve the image with interpolation. The caller's block is released
     by the operation when it finishes; a result equal to the pointer passed in
     means it did not finish, and the block is still the host's. */
  StartStep(log);
  next = QVIP_RESAMPLE(image, (int16_t)(width / 2), (int16_t)(height / 2), 1);
  if (next == image || next == NULL) return Fail(image, "resample did not finish");
  image = next;
  header = ReadHeader(image);
  if (header.biWidth != width / 2 || header.biHeight != height / 2 || header.biBitCount != 24 ||
      !ReportedRows("resample", log, height)) {
    fprintf(stderr, "resample gave a %d x %d x %u image\n", header.biWidth, header.biHeight, header.biBitCount);
    return Fail(image, "resample gave the wrong image");
  }
  printf("resampled to %d x %d: %d row reports\n", header.biWidth, header.biHeight, log->reports);

  /* Geometry again: cut a rectangle out of it. */
  StartStep(log);
  next = QVIP_CROP(image, &cut);
  if (next == image || next == NULL) return Fail(image, "crop did not finish");
  image = next;
  header = ReadHeader(image);
  if (header.biWidth != cut.right - cut.left + 1 || header.biHeight != cut.bottom - cut.top + 1 ||
      !ReportedRows("crop", log, header.biHeight)) {
    fprintf(stderr, "crop gave a %d x %d image\n", header.biWidth, header.biHeight);
    return Fail(image, "crop gave the wrong image");
  }
  printf("cropped to %d x %d: %d row reports\n", header.biWidth, header.biHeight, log->reports);

  /* Statistics of the green channel over the whole range of values. */
  StartStep(log);
  result = QVIP_HISTOGRAM(image, QVIP_CHANNEL_GREEN, counts);
  if (result != 1 || !ReportedRows("histogram", log, header.biHeight)) return Fail(image, "histogram did not finish");
  result = QVIP_HISTOGRAMANALYZE(counts, 0, 255, &stats);
  if (result != 1 || stats.hsTotal != (uint32_t)header.biWidth * (uint32_t)header.biHeight ||
      stats.hsMinimum > stats.hsMedian || stats.hsMedian > stats.hsMaximum || stats.hsMean < stats.hsMinimum ||
      stats.hsMean > stats.hsMaximum || stats.hsStdDev < 0.0) {
    fprintf(stderr, "histogram analysis gave %d (total %u, %d..%d, median %d, mean %.3f)\n", result,
            stats.hsTotal, stats.hsMinimum, stats.hsMaximum, stats.hsMedian, stats.hsMean);
    return Fail(image, "histogram statistics do not describe the image");
  }
  printf("green: %u pixels, min %d, max %d, mode %d, median %d, mean %.3f, std dev %.3f\n", stats.hsTotal,
         stats.hsMinimum, stats.hsMaximum, stats.hsMode, stats.hsMedian, stats.hsMean, stats.hsStdDev);

  /* Release everything: the callback, then the one image block the host holds. */
  QVIP_SETSTATUSCALLBACK(NULL, 0);
  QVMM_FREE(image);
  image = NULL;

  if (stray_reports != 0 || jobs[0].reports != 0) {
    fprintf(stderr, "%d report(s) came with a user value the host never installed\n",
            stray_reports + jobs[0].reports);
    return 1;
  }
  if (QVMM_GETBLOCKCOUNT() != 0 || QVMM_GETALLOCATEDBYTES() != 0) {
    fprintf(stderr, "after release: %u block(s) live, %u byte(s) counted\n", QVMM_GETBLOCKCOUNT(),
            QVMM_GETALLOCATEDBYTES());
    return 1;
  }
  printf("released: 0 blocks live, 0 bytes counted\n");
  return 0;
}
