// A host that releases image blocks from the destructors of its static objects: a
// global qvimage::Image, and a holder that also checks the manager still knows its
// block. The manager is first used in main, after these objects were made, so it is
// constructed after them; a manager destroyed at exit would be gone before their
// destructors run. The last object destroyed checks that nothing is left, and
// ends the process with status 1 when anything is.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qvimage.hpp"
#include "qvmemory.h"

namespace {

bool g_failed = false;

void Fail(const char* what) {
  std::fprintf(stderr, "release at exit: %s\n", what);
  g_failed = true;
}

// Destroyed last (made first): everything must be released by then.
struct FinalCheck {
  ~FinalCheck() {
    if (QVMM_GETBLOCKCOUNT() != 0) Fail("blocks are still live");
    if (QVMM_GETALLOCATEDBYTES() != 0) Fail("the total is not back to 0");
    if (g_failed) _exit(1);
  }
} g_finalCheck;

struct Holder {
  void* block = nullptr;
  std::uint32_t size = 0;
  ~Holder() {
    if (QVMM_SIZE(block) != size) Fail("the registry lost a live block");
    QVMM_FREE(block);
    if (QVMM_SIZE(block) != 0) Fail("a released block is still registered");
  }
} g_holder;

qvimage::Image g_image;  // destroyed first

}  // namespace

int main() {
  g_holder.size = 1000;
  g_holder.block = QVMM_ALLOCFLAGS(QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT, g_holder.size);
  g_image = qvimage::Image::Create(16, 8);
  g_image.Invert(qvimage::Channels::RGB());
  if (g_holder.block == nullptr || !g_image) {
    std::fprintf(stderr, "release at exit: allocation failed\n");
    return 1;
  }
  return 0;
}
