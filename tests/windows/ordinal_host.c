/* A Windows host that loads qvimage.dll and qvmemory.dll at run time, as the
 * legacy hosts do: it links nothing of the project (the headers give it the types
 * only), takes every export by ordinal and by name, and makes a small call through
 * each.
 *
 * Every call goes through CallWords, a few lines of assembly that pass machine
 * words as the platform's convention wants them. On 32-bit Windows it hands the
 * callee a stack that is only 4-byte aligned (a host's compiler need not keep more)
 * and measures the stack pointer after the call: a __stdcall function removes its
 * own arguments, so the difference must be 0. On 64-bit Windows the caller removes
 * the arguments and there is nothing to measure. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qvimage.h"
#include "qvmemory.h"

static int g_failures = 0;

#define CHECK(cond, ...)                                  \
  do {                                                    \
    if (!(cond)) {                                        \
      ++g_failures;                                       \
      printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      printf(__VA_ARGS__);                                \
      printf("\n");                                       \
    }                                                     \
  } while (0)

/* ---- calls by machine words -------------------------------------------------- */

/* uintptr_t CallWords(FARPROC fn, const uintptr_t* words, uintptr_t count, intptr_t* stackDelta) */
#if defined(__i386__)
__asm__(
    ".text\n"
    ".globl _CallWords\n"
    "_CallWords:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %esi\n"   /* words */
    "  movl 16(%ebp), %ecx\n"   /* count */
    /* Place the arguments so that the stack pointer at the call is 4 mod 16. */
    "  andl $-16, %esp\n"
    "  movl %ecx, %eax\n"
    "  shll $2, %eax\n"
    "  movl %esp, %edx\n"
    "  subl %eax, %edx\n"
    "  andl $-16, %edx\n"
    "  subl $12, %edx\n"
    "  addl %eax, %edx\n"
    "  movl %edx, %esp\n"
    "  movl %esp, %ebx\n"       /* the stack pointer before the arguments */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %ebx, %ecx\n"       /* 0 when the callee removed exactly its arguments */
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#elif defined(__x86_64__)
/* The first four words go in rcx, rdx, r8, r9 and, with the same bits, in xmm0-3
   (where a double argument is read), the rest on the stack above the 32-byte
   shadow area. `words` always holds at least four. */
__asm__(
    ".text\n"
    ".globl CallWords\n"
    "CallWords:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rsi\n"
    "  pushq %rdi\n"
    "  movq $0, (%r9)\n"
    "  movq %rcx, %r10\n"
    "  movq %rdx, %r11\n"
    "  movq %r8, %rcx\n"
    "  subq $4, %rcx\n"
    "  jg 1f\n"
    "  xorq %rcx, %rcx\n"
    "1:\n"
    "  leaq 1(%rcx), %rax\n"
    "  andq $-2, %rax\n"
    "  shlq $3, %rax\n"
    "  addq $32, %rax\n"
    "  andq $-16, %rsp\n"
    "  subq %rax, %rsp\n"
    "  xorq %rax, %rax\n"
    "2:\n"
    "  cmpq %rcx, %rax\n"
    "  jge 3f\n"
    "  movq 32(%r11,%rax,8), %rsi\n"
    "  movq %rsi, 32(%rsp,%rax,8)\n"
    "  incq %rax\n"
    "  jmp 2b\n"
    "3:\n"
    "  movq 0(%r11), %rcx\n"
    "  movq 8(%r11), %rdx\n"
    "  movq 16(%r11), %r8\n"
    "  movq 24(%r11), %r9\n"
    "  movq %rcx, %xmm0\n"
    "  movq %rdx, %xmm1\n"
    "  movq %r8, %xmm2\n"
    "  movq %r9, %xmm3\n"
    "  call *%r10\n"
    "  leaq -16(%rbp), %rsp\n"
    "  popq %rdi\n"
    "  popq %rsi\n"
    "  popq %rbp\n"
    "  ret\n");
#else
#error "an x86 Windows target is needed"
#endif
uintptr_t CallWords(FARPROC fn, const uintptr_t* words, uintptr_t count, intptr_t* stackDelta);

typedef struct Args {
  uintptr_t words[16];
  uintptr_t count;
} Args;

static void PushWord(Args* a, uintptr_t w) { a->words[a->count++] = w; }

static Args Arguments(void) {
  Args a;
  memset(&a, 0, sizeof a);
  return a;
}

static void PushDouble(Args* a, double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
#if defined(__i386__)
  PushWord(a, (uintptr_t)(bits & 0xffffffffu));
  PushWord(a, (uintptr_t)(bits >> 32));
#else
  PushWord(a, (uintptr_t)bits);
#endif
}

/* Integers of 16 bits and less travel widened to a word, as a compiler passes them. */
#define PUSH_INT(a, v) PushWord((a), (uintptr_t)(intptr_t)(v))
#define PUSH_PTR(a, p) PushWord((a), (uintptr_t)(p))

static uintptr_t Call(const char* name, FARPROC fn, const Args* a) {
  intptr_t delta = 12345;
  uintptr_t result;
  if (fn == NULL) {
    ++g_failures;
    printf("FAILED: %s is not exported\n", name);
    return 0;
  }
  result = CallWords(fn, a->words, a->count, &delta);
  CHECK(delta == 0, "%s left the stack pointer %ld bytes off", name, (long)delta);
  return result;
}

static int16_t AsInt16(uintptr_t r) { return (int16_t)(uint16_t)(r & 0xffffu); }
static uint32_t AsUint32(uintptr_t r) { return (uint32_t)(r & 0xffffffffu); }

/* ---- the libraries ------------------------------------------------------------ */

typedef struct Export {
  int ordinal;
  const char* name;
} Export;

static const Export kImageExports[] = {
    {1, "WEP"},
    {2, "QVIP_CROP"},
    {3, "QVIP_MAPSWAP"},
    {4, "QVIP_FILTERBLUR"},
    {5, "QVIP_FILTERCONVOLUTION"},
    {6, "QVIP_AUTOLEVELS"},
    {7, "QVIP_FILTERDESPECKLE"},
    {9, "QVIP_HISTOGRAMANALYZE"},
    {10, "QVIP_HISTOGRAM"},
    {11, "QVIP_ROTATE90"},
    {12, "QVIP_SETSTATUSCALLBACK"},
    {13, "QVIP_GETSTATUSCALLBACK"},
    {14, "QVIP_FILTERSHARPEN"},
    {15, "QVIP_RESAMPLE"},
    {16, "QVIP_GAMMACORRECT"},
    {17, "QVIP_STATUSCALLBACK"},
    {18, "QVIP_MAPINVERT"},
    {19, "QVIP_MAPTHRESHOLD"},
    {20, "QVIP_MAPPOSTERIZE"},
    {21, "QVIP_DESATURATE"},
    {100, "QVIP_SETTHREADS"},
    {101, "QVIP_GETTHREADS"},
    {102, "QVIP_DIBFROMPIXELS"},
    {103, "QVIP_DIBTOPIXELS"},
    {104, "QVIP_GETLASTREASON"},
    {105, "QVIP_REASONTEXT"},
};

static const Export kMemoryExports[] = {
    {1, "QVMM_ALLOCFLAGS"},    {2, "QVMM_FREE"},         {3, "QVMM_ADJUSTALLOCATEDBYTES"},
    {4, "QVMM_GETALLOCATEDBYTES"}, {5, "QVMM_GETBLOCKCOUNT"}, {6, "QVMM_SIZE"},
    {7, "QVMM_SETALLOCHOOK"},  {8, "QVMM_GLOBALALLOC"},  {9, "QVMM_GLOBALFREE"},
};

static HMODULE g_image;
static HMODULE g_memory;

/* The export of `name`, taken by its ordinal (the way the legacy hosts take it). */
static FARPROC ByOrdinal(HMODULE module, const Export* table, size_t n, const char* name) {
  size_t i;
  for (i = 0; i < n; ++i) {
    if (strcmp(table[i].name, name) == 0) return GetProcAddress(module, MAKEINTRESOURCEA(table[i].ordinal));
  }
  return NULL;
}
#define IMAGE(name) ByOrdinal(g_image, kImageExports, sizeof kImageExports / sizeof *kImageExports, name)
#define MEMORY(name) ByOrdinal(g_memory, kMemoryExports, sizeof kMemoryExports / sizeof *kMemoryExports, name)

static void CheckTable(HMODULE module, const char* dll, const Export* table, size_t n, int highest) {
  size_t i;
  int ordinal;
  for (i = 0; i < n; ++i) {
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(table[i].ordinal));
    FARPROC byName = GetProcAddress(module, table[i].name);
    CHECK(byOrdinal != NULL, "%s: nothing at ordinal %d", dll, table[i].ordinal);
    CHECK(byOrdinal == byName, "%s: ordinal %d is not %s", dll, table[i].ordinal, table[i].name);
  }
  /* Nothing at the ordinals the table leaves free (for qvimage.dll: 8, and up to 99). */
  for (ordinal = 1; ordinal < highest; ++ordinal) {
    int listed = 0;
    for (i = 0; i < n; ++i) listed |= table[i].ordinal == ordinal;
    if (!listed) {
      CHECK(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) == NULL, "%s: ordinal %d is exported", dll,
            ordinal);
    }
  }
}

/* ---- a small image ------------------------------------------------------------ */

#pragma pack(push, 1)
typedef struct Header {
  uint32_t biSize;
  int32_t biWidth, biHeight;
  uint16_t biPlanes, biBitCount;
  uint32_t biCompression, biSizeImage;
  int32_t biXPelsPerMeter, biYPelsPerMeter;
  uint32_t biClrUsed, biClrImportant;
} Header;
#pragma pack(pop)

static uint32_t Stride(int32_t width) { return ((uint32_t)width * 3u + 3u) & ~3u; }

/* A 24-bit bottom-up image from qvmemory, pixel (x, y) holding the bytes
   (b, g, r) = (10x + y, 100 + x, 200 - y). */
static Header* NewImage(int32_t width, int32_t height) {
  Args a = Arguments();
  Header* h;
  uint8_t* bits;
  int32_t x, y;
  PUSH_INT(&a, QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT);
  PUSH_INT(&a, 40u + Stride(width) * (uint32_t)height);
  h = (Header*)Call("QVMM_ALLOCFLAGS", MEMORY("QVMM_ALLOCFLAGS"), &a);
  if (h == NULL) return NULL;
  h->biSize = 40;
  h->biWidth = width;
  h->biHeight = height;
  h->biPlanes = 1;
  h->biBitCount = 24;
  bits = (uint8_t*)(h + 1);
  for (y = 0; y < height; ++y) {
    for (x = 0; x < width; ++x) {
      uint8_t* p = bits + (uint32_t)y * Stride(width) + (uint32_t)x * 3u;
      p[0] = (uint8_t)(10 * x + y);
      p[1] = (uint8_t)(100 + x);
      p[2] = (uint8_t)(200 - y);
    }
  }
  return h;
}

static uint8_t* Pixel(Header* h, int32_t x, int32_t y) {
  return (uint8_t*)(h + 1) + (uint32_t)y * Stride(h->biWidth) + (uint32_t)x * 3u;
}

static void Release(void* block) {
  Args a = Arguments();
  PUSH_PTR(&a, block);
  Call("QVMM_FREE", MEMORY("QVMM_FREE"), &a);
}

/* ---- callbacks (the host's, in the convention of the header) ------------------ */

static uint32_t g_reports[8][3];
static int g_reportCount;

static int16_t QVIP_API OnRow(uint32_t user, int32_t row, int32_t rows) {
  if (g_reportCount < 8) {
    g_reports[g_reportCount][0] = user;
    g_reports[g_reportCount][1] = (uint32_t)row;
    g_reports[g_reportCount][2] = (uint32_t)rows;
  }
  ++g_reportCount;
  return 7;
}

static int32_t QVMM_API RefuseAll(uint16_t flags, uint32_t size, void* user) {
  (void)flags;
  (void)size;
  ++*(int*)user;
  return 0;
}

/* ---- the calls ---------------------------------------------------------------- */

static void TestProgressAndLifetime(void) {
  Args a = Arguments();
  QVIP_STATUSPROC proc = NULL;
  uint32_t user = 0;
  Header* img;

  PUSH_INT(&a, 5);
  CHECK(AsInt16(Call("WEP", IMAGE("WEP"), &a)) == 1, "WEP");

  /* The thread setting: 1 by default, the previous setting returned. */
  a = Arguments();
  PUSH_INT(&a, 3);
  CHECK(AsInt16(Call("QVIP_SETTHREADS", IMAGE("QVIP_SETTHREADS"), &a)) == 1, "set threads: was 1");
  a = Arguments();
  CHECK(AsInt16(Call("QVIP_GETTHREADS", IMAGE("QVIP_GETTHREADS"), &a)) == 3, "get threads: 3");
  a = Arguments();
  PUSH_INT(&a, 1);
  CHECK(AsInt16(Call("QVIP_SETTHREADS", IMAGE("QVIP_SETTHREADS"), &a)) == 3, "set threads: was 3");

  a = Arguments();
  PUSH_INT(&a, 9);
  PUSH_INT(&a, 10);
  CHECK(AsInt16(Call("QVIP_STATUSCALLBACK", IMAGE("QVIP_STATUSCALLBACK"), &a)) == 1,
        "no callback installed: 1");

  a = Arguments();
  PUSH_PTR(&a, &OnRow);
  PUSH_INT(&a, 77);
  CHECK(AsInt16(Call("QVIP_SETSTATUSCALLBACK", IMAGE("QVIP_SETSTATUSCALLBACK"), &a)) == 0, "set: 0");

  a = Arguments();
  PUSH_PTR(&a, &proc);
  PUSH_PTR(&a, &user);
  CHECK(AsInt16(Call("QVIP_GETSTATUSCALLBACK", IMAGE("QVIP_GETSTATUSCALLBACK"), &a)) == 1, "get: 1");
  CHECK(proc == &OnRow && user == 77, "the installed pair comes back");

  /* The library calls the host's __stdcall callback: the result comes back whole. */
  g_reportCount = 0;
  a = Arguments();
  PUSH_INT(&a, 5);
  PUSH_INT(&a, 10);
  CHECK(AsInt16(Call("QVIP_STATUSCALLBACK", IMAGE("QVIP_STATUSCALLBACK"), &a)) == 7, "callback's result");
  CHECK(g_reportCount == 1 && g_reports[0][0] == 77 && g_reports[0][1] == 5 && g_reports[0][2] == 10,
        "one report (77, 5, 10)");

  /* An operation reports each row through it. */
  img = NewImage(2, 3);
  g_reportCount = 0;
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE);
  CHECK(AsInt16(Call("QVIP_MAPINVERT", IMAGE("QVIP_MAPINVERT"), &a)) == 1, "invert: 1");
  CHECK(g_reportCount == 3 && g_reports[2][0] == 77 && g_reports[2][1] == 2 && g_reports[2][2] == 3,
        "three reports, the last (77, 2, 3): %d", g_reportCount);
  CHECK(Pixel(img, 1, 2)[0] == 255 - 12 && Pixel(img, 1, 2)[1] == 255 - 101 && Pixel(img, 1, 2)[2] == 255 - 198,
        "inverted");
  Release(img);

  a = Arguments();
  PUSH_PTR(&a, NULL);
  PUSH_INT(&a, 0);
  Call("QVIP_SETSTATUSCALLBACK", IMAGE("QVIP_SETSTATUSCALLBACK"), &a);
}

static void TestMaps(void) {
  Header* img = NewImage(3, 2);
  Args a;
  int x, y, ok;

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_RED);
  PUSH_INT(&a, QVIP_CHANNEL_BLUE);
  CHECK(AsInt16(Call("QVIP_MAPSWAP", IMAGE("QVIP_MAPSWAP"), &a)) == 1, "swap: 1");
  CHECK(Pixel(img, 2, 1)[0] == 199 && Pixel(img, 2, 1)[2] == 21, "red and blue swapped");

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_GREEN);
  PUSH_INT(&a, 2);
  CHECK(AsInt16(Call("QVIP_MAPPOSTERIZE", IMAGE("QVIP_MAPPOSTERIZE"), &a)) == 1, "posterize: 1");

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE);
  PUSH_INT(&a, 128);
  CHECK(AsInt16(Call("QVIP_MAPTHRESHOLD", IMAGE("QVIP_MAPTHRESHOLD"), &a)) == 1, "threshold: 1");
  ok = 1;
  for (y = 0; y < 2; ++y)
    for (x = 0; x < 3; ++x)
      ok &= (Pixel(img, x, y)[0] == 0 || Pixel(img, x, y)[0] == 255) && (Pixel(img, x, y)[2] == 0 || Pixel(img, x, y)[2] == 255);
  CHECK(ok, "threshold leaves 0 and 255");
  Release(img);

  img = NewImage(3, 2);
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  CHECK(AsInt16(Call("QVIP_DESATURATE", IMAGE("QVIP_DESATURATE"), &a)) == 1, "desaturate: 1");
  ok = 1;
  for (y = 0; y < 2; ++y)
    for (x = 0; x < 3; ++x) ok &= Pixel(img, x, y)[0] == Pixel(img, x, y)[1] && Pixel(img, x, y)[1] == Pixel(img, x, y)[2];
  CHECK(ok, "desaturated pixels are grey");
  Release(img);
}

static uint16_t ControlWord(void) {
  uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
static void SetControlWord(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

static int16_t Analyze(const uint32_t* counts, QVIP_HISTOGRAMSTATS* stats) {
  Args a = Arguments();
  PUSH_PTR(&a, counts);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 255);
  PUSH_PTR(&a, stats);
  return AsInt16(Call("QVIP_HISTOGRAMANALYZE", IMAGE("QVIP_HISTOGRAMANALYZE"), &a));
}

static void TestTone(void) {
  Header* img = NewImage(2, 2);
  uint32_t counts[256];
  QVIP_HISTOGRAMSTATS stats, extended, rounded;
  Args a;
  uint8_t before[12];
  uint16_t saved;
  int i;

  memset(counts, 0xff, sizeof counts);
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, QVIP_CHANNEL_GREEN);
  PUSH_PTR(&a, counts);
  CHECK(AsInt16(Call("QVIP_HISTOGRAM", IMAGE("QVIP_HISTOGRAM"), &a)) == 1, "histogram: 1");
  CHECK(counts[100] == 2 && counts[101] == 2 && counts[0] == 0, "green counts");

  memset(&stats, 0, sizeof stats);
  CHECK(Analyze(counts, &stats) == 1, "analyze: 1");
  CHECK(stats.hsTotal == 4 && stats.hsMinimum == 100 && stats.hsMaximum == 101 && stats.hsMean == 100.5 &&
            stats.hsStdDev > 0.577 && stats.hsStdDev < 0.578,
        "statistics: total %u min %d max %d mean %.17g deviation %.17g", (unsigned)stats.hsTotal,
        stats.hsMinimum, stats.hsMaximum, stats.hsMean, stats.hsStdDev);

  /* The statistics are computed with a 64-bit significand whatever precision the
     caller's x87 unit is set to (a Windows process starts at 53 bits), and the
     caller's control word comes back unchanged. */
  memset(counts, 0, sizeof counts);
  for (i = 0; i < 256; ++i) counts[i] = (uint32_t)i * (uint32_t)i * 7919u % 1000u;
  saved = ControlWord();
  SetControlWord((uint16_t)((saved & ~0x0300u) | 0x0300u));
  Analyze(counts, &extended);
  SetControlWord((uint16_t)((saved & ~0x0300u) | 0x0200u));
  Analyze(counts, &rounded);
  CHECK((ControlWord() & 0x0300u) == 0x0200u, "the caller's precision is restored");
  SetControlWord(saved);
  CHECK(memcmp(&extended, &rounded, sizeof extended) == 0,
        "statistics at 53-bit precision: mean %.17g deviation %.17g; at 64: %.17g %.17g", rounded.hsMean,
        rounded.hsStdDev, extended.hsMean, extended.hsStdDev);

  a = Arguments();
  PUSH_PTR(&a, img);
  CHECK(AsInt16(Call("QVIP_AUTOLEVELS", IMAGE("QVIP_AUTOLEVELS"), &a)) == 0, "auto levels: 0");

  /* A double argument: 100 leaves every byte as it is, a NaN is refused. */
  memcpy(before, img + 1, sizeof before);
  a = Arguments();
  PUSH_PTR(&a, img);
  PushDouble(&a, 100.0);
  CHECK(AsInt16(Call("QVIP_GAMMACORRECT", IMAGE("QVIP_GAMMACORRECT"), &a)) == 0, "gamma: 0");
  CHECK(memcmp(before, img + 1, sizeof before) == 0, "gamma 100 changes nothing");
  a = Arguments();
  PUSH_PTR(&a, img);
  PushDouble(&a, 0.0 / 0.0);
  CHECK(AsInt16(Call("QVIP_GAMMACORRECT", IMAGE("QVIP_GAMMACORRECT"), &a)) == -1, "gamma NaN: -1");
  Release(img);
}

static void TestGeometry(void) {
  Header* img = NewImage(2, 3);
  Header* out;
  QVIP_RECT rect = {1, 1, 1, 2};
  Args a;

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 4);
  PUSH_INT(&a, 6);
  PUSH_INT(&a, 0);
  out = (Header*)Call("QVIP_RESAMPLE", IMAGE("QVIP_RESAMPLE"), &a);
  CHECK(out != NULL && out != img && out->biWidth == 4 && out->biHeight == 6, "resample to 4 x 6");
  if (out == NULL || out == img) return;
  CHECK(memcmp(Pixel(out, 3, 5), (const uint8_t[]){12, 101, 198}, 3) == 0, "nearest pixel");
  img = out;

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_PTR(&a, &rect);
  out = (Header*)Call("QVIP_CROP", IMAGE("QVIP_CROP"), &a);
  CHECK(out != NULL && out != img && out->biWidth == 1 && out->biHeight == 2, "crop to 1 x 2");
  if (out == NULL || out == img) return;
  CHECK(Pixel(out, 0, 0)[1] == 100 && Pixel(out, 0, 1)[1] == 100, "cropped from the first source column");
  img = out;

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  out = (Header*)Call("QVIP_ROTATE90", IMAGE("QVIP_ROTATE90"), &a);
  CHECK(out != NULL && out != img && out->biWidth == 2 && out->biHeight == 1, "rotated to 2 x 1");
  Release(out != NULL ? out : img);
}

static void TestFilters(void) {
  Header* img = NewImage(4, 3);
  const int16_t identity[1] = {1};
  uint8_t before[40];
  Args a;

  memcpy(before, img + 1, sizeof before);
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_RED | QVIP_CHANNEL_GREEN | QVIP_CHANNEL_BLUE);
  PUSH_PTR(&a, identity);
  PUSH_INT(&a, 1);
  PUSH_INT(&a, 1);
  PUSH_INT(&a, 1);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 0);
  CHECK(AsInt16(Call("QVIP_FILTERCONVOLUTION", IMAGE("QVIP_FILTERCONVOLUTION"), &a)) == 1, "convolution: 1");
  CHECK(memcmp(before, img + 1, sizeof before) == 0, "the identity kernel changes nothing");

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_GREEN);
  PUSH_INT(&a, 0);
  CHECK(AsInt16(Call("QVIP_FILTERBLUR", IMAGE("QVIP_FILTERBLUR"), &a)) == 1, "blur: 1");

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_GREEN);
  PUSH_INT(&a, 1);
  CHECK(AsInt16(Call("QVIP_FILTERSHARPEN", IMAGE("QVIP_FILTERSHARPEN"), &a)) == 1, "sharpen: 1");

  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, QVIP_CHANNEL_RED);
  PUSH_INT(&a, 10);
  CHECK(AsInt16(Call("QVIP_FILTERDESPECKLE", IMAGE("QVIP_FILTERDESPECKLE"), &a)) == 0, "despeckle: 0");
  Release(img);
}

/* The reason of a refusal, and its text. */
static void TestReasons(void) {
  Header* img = NewImage(4, 3);
  Args a = Arguments();
  const char* text;
  img->biBitCount = 8;
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 7);
  CHECK(AsInt16(Call("QVIP_MAPINVERT", IMAGE("QVIP_MAPINVERT"), &a)) == 0, "8-bit invert: 0");
  a = Arguments();
  CHECK(AsInt16(Call("QVIP_GETLASTREASON", IMAGE("QVIP_GETLASTREASON"), &a)) == QVIP_REASON_NOT_24_BIT,
        "the reason of an 8-bit invert");
  a = Arguments();
  PUSH_INT(&a, QVIP_REASON_NOT_24_BIT);
  text = (const char*)Call("QVIP_REASONTEXT", IMAGE("QVIP_REASONTEXT"), &a);
  CHECK(text != NULL && strstr(text, "24-bit") != NULL, "the reason's text");
  Release(img);
}

/* Unloading while the helper threads exist: the DLL stays mapped (it pins itself
   when it starts helpers), and loading it again gives the same library. */
static void TestUnloadWhileHelpersExist(void) {
  Args a = Arguments();
  Header* img;
  PUSH_INT(&a, 4);
  Call("QVIP_SETTHREADS", IMAGE("QVIP_SETTHREADS"), &a);
  img = NewImage(1024, 2048); /* 6 MiB: work for several threads */
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 7);
  PUSH_INT(&a, 0);
  CHECK(AsInt16(Call("QVIP_FILTERBLUR", IMAGE("QVIP_FILTERBLUR"), &a)) == 1, "blur on threads");
  CHECK(FreeLibrary(g_image), "unload");
  Sleep(20);
  CHECK(GetModuleHandleA("qvimage.dll") == g_image, "the DLL stays mapped while its helpers exist");
  g_image = LoadLibraryA("qvimage.dll");
  CHECK(g_image != NULL, "load again");
  if (g_image == NULL) return;
  a = Arguments();
  CHECK(AsInt16(Call("QVIP_GETTHREADS", IMAGE("QVIP_GETTHREADS"), &a)) != 1, "the same library, with its setting");
  a = Arguments();
  PUSH_PTR(&a, img);
  PUSH_INT(&a, 0);
  PUSH_INT(&a, 7);
  PUSH_INT(&a, 0);
  CHECK(AsInt16(Call("QVIP_FILTERBLUR", IMAGE("QVIP_FILTERBLUR"), &a)) == 1, "blur after loading again");
  Release(img);
  a = Arguments();
  PUSH_INT(&a, 1);
  Call("QVIP_SETTHREADS", IMAGE("QVIP_SETTHREADS"), &a);
}

static void TestMemory(void) {
  Args a;
  void* block;
  uint32_t total, blocks;
  int refused = 0;

  a = Arguments();
  total = AsUint32(Call("QVMM_GETALLOCATEDBYTES", MEMORY("QVMM_GETALLOCATEDBYTES"), &a));
  blocks = AsUint32(Call("QVMM_GETBLOCKCOUNT", MEMORY("QVMM_GETBLOCKCOUNT"), &a));

  a = Arguments();
  PUSH_INT(&a, 0x42);
  PUSH_INT(&a, 100);
  block = (void*)Call("QVMM_ALLOCFLAGS", MEMORY("QVMM_ALLOCFLAGS"), &a);
  CHECK(block != NULL, "a block of 100 bytes");
  a = Arguments();
  PUSH_PTR(&a, block);
  CHECK(AsUint32(Call("QVMM_SIZE", MEMORY("QVMM_SIZE"), &a)) == 100, "its size");
  a = Arguments();
  CHECK(AsUint32(Call("QVMM_GETALLOCATEDBYTES", MEMORY("QVMM_GETALLOCATEDBYTES"), &a)) == total + 100, "total");
  CHECK(AsUint32(Call("QVMM_GETBLOCKCOUNT", MEMORY("QVMM_GETBLOCKCOUNT"), &a)) == blocks + 1, "count");
  Release(block);

  a = Arguments();
  PUSH_INT(&a, 5);
  Call("QVMM_ADJUSTALLOCATEDBYTES", MEMORY("QVMM_ADJUSTALLOCATEDBYTES"), &a);
  a = Arguments();
  CHECK(AsUint32(Call("QVMM_GETALLOCATEDBYTES", MEMORY("QVMM_GETALLOCATEDBYTES"), &a)) == total + 5, "adjusted");
  a = Arguments();
  PUSH_INT(&a, (uint32_t)-5);
  Call("QVMM_ADJUSTALLOCATEDBYTES", MEMORY("QVMM_ADJUSTALLOCATEDBYTES"), &a);

  a = Arguments();
  PUSH_INT(&a, 0x42);
  PUSH_INT(&a, 16);
  block = (void*)Call("QVMM_GLOBALALLOC", MEMORY("QVMM_GLOBALALLOC"), &a);
  CHECK(block != NULL, "a global block");
  a = Arguments();
  PUSH_PTR(&a, block);
  Call("QVMM_GLOBALFREE", MEMORY("QVMM_GLOBALFREE"), &a);

  /* The manager calls the host's __stdcall hook, whose 0 refuses the block. */
  a = Arguments();
  PUSH_PTR(&a, &RefuseAll);
  PUSH_PTR(&a, &refused);
  Call("QVMM_SETALLOCHOOK", MEMORY("QVMM_SETALLOCHOOK"), &a);
  a = Arguments();
  PUSH_INT(&a, 0x42);
  PUSH_INT(&a, 8);
  CHECK(Call("QVMM_ALLOCFLAGS", MEMORY("QVMM_ALLOCFLAGS"), &a) == 0 && refused == 1, "the hook refuses");
  a = Arguments();
  PUSH_PTR(&a, NULL);
  PUSH_PTR(&a, NULL);
  Call("QVMM_SETALLOCHOOK", MEMORY("QVMM_SETALLOCHOOK"), &a);

  a = Arguments();
  CHECK(AsUint32(Call("QVMM_GETALLOCATEDBYTES", MEMORY("QVMM_GETALLOCATEDBYTES"), &a)) == total, "total back");
  CHECK(AsUint32(Call("QVMM_GETBLOCKCOUNT", MEMORY("QVMM_GETBLOCKCOUNT"), &a)) == blocks, "no block left");
}

/* The version resource of a loaded DLL. */
static void TestVersion(HMODULE module, const char* dll, const char* description) {
  char path[MAX_PATH];
  DWORD ignored = 0;
  DWORD size;
  static char data[8192];
  char* value = NULL;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;

  CHECK(GetModuleFileNameA(module, path, sizeof path) > 0, "%s: its path", dll);
  size = GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size > 0 && size <= sizeof data, "%s: a version resource", dll);
  if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, size, data)) return;

  CHECK(VerQueryValueA(data, "\\", (LPVOID*)&fixed, &length) && fixed != NULL, "%s: fixed info", dll);
  if (fixed != NULL) {
    CHECK(fixed->dwFileVersionMS == ((DWORD)QV_VERSION_MAJOR << 16 | QV_VERSION_MINOR) &&
              fixed->dwFileVersionLS == ((DWORD)QV_VERSION_PATCH << 16),
          "%s: file version %lx.%lx", dll, (unsigned long)fixed->dwFileVersionMS,
          (unsigned long)fixed->dwFileVersionLS);
  }
  CHECK(VerQueryValueA(data, "\\StringFileInfo\\040904B0\\FileDescription", (LPVOID*)&value, &length) &&
            strcmp(value, description) == 0,
        "%s: FileDescription '%s'", dll, value ? value : "");
  value = NULL;
  CHECK(VerQueryValueA(data, "\\StringFileInfo\\040904B0\\FileVersion", (LPVOID*)&value, &length) &&
            strcmp(value, QV_VERSION) == 0,
        "%s: FileVersion '%s'", dll, value ? value : "");
  value = NULL;
  CHECK(VerQueryValueA(data, "\\StringFileInfo\\040904B0\\OriginalFilename", (LPVOID*)&value, &length) &&
            strcmp(value, dll) == 0,
        "%s: OriginalFilename '%s'", dll, value ? value : "");
}

int main(void) {
  g_image = LoadLibraryA("qvimage.dll");
  g_memory = GetModuleHandleA("qvmemory.dll");
  if (g_image == NULL || g_memory == NULL) {
    printf("FAILED: cannot load qvimage.dll (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }

  CheckTable(g_image, "qvimage.dll", kImageExports, sizeof kImageExports / sizeof *kImageExports, 100);
  CheckTable(g_memory, "qvmemory.dll", kMemoryExports, sizeof kMemoryExports / sizeof *kMemoryExports, 10);

  TestProgressAndLifetime();
  TestMaps();
  TestTone();
  TestGeometry();
  TestFilters();
  TestMemory();
  TestReasons();
  TestUnloadWhileHelpersExist();
  TestVersion(g_image, "qvimage.dll", "Quovant Image Processing DLL");
  TestVersion(g_memory, "qvmemory.dll", "Quovant Memory Manager DLL");

  CHECK(FreeLibrary(g_image), "unload");
  printf("%d failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
