#include "geometry/geometry.h"
#include "frame/refusal.h"
#include "kernel/kernel.h"
#include "qvmemory.h"

namespace qv {
namespace {

// Load, turn and export through the kernel; the new image, or null when a step
// failed. A lock that gives nothing is a failed step: its block goes back to global
// memory. The record is the caller's to release.
void* TurnInKernel(KernelRecord& record, const void* image) {
  if (!KernelLoad(record, image) || !KernelRotate(record)) return nullptr;
  const GlobalHandle handle = KernelExport(record);
  if (!handle) return nullptr;
  void* turned = LockGlobalHandle(handle);
  if (turned == nullptr) FreeGlobalHandle(handle);
  return turned;
}

class KernelReleaseScope {
 public:
  explicit KernelReleaseScope(KernelRecord& record) : record_(record) {}
  ~KernelReleaseScope() { KernelRelease(record_); }
  KernelReleaseScope(const KernelReleaseScope&) = delete;
  KernelReleaseScope& operator=(const KernelReleaseScope&) = delete;

 private:
  KernelRecord& record_;
};

}  // namespace

void* Rotate90(void* image, std::uint16_t /*ignored*/) {
  if (image == nullptr) return Refused<void*>(Reason::kNoImage, nullptr);
  if (PackedDib(image).Width() < 0) return Refused(Reason::kNegativeWidth, image);

  void* turned = nullptr;
  {
    // The record is released however the turn ends (a step can throw, out of
    // memory for a thread's table).
    KernelRecord record;
    const KernelReleaseScope release(record);
    turned = TurnInKernel(record, image);
  }
  if (turned == nullptr) {
    // A step that refused the image named its reason; any other failed step is a
    // block that could not be had.
    if (LastReason() == Reason::kNone) SetLastReason(Reason::kMemory);
    return image;
  }

  QVMM_FREE(image);
  // The kernel made the block outside the running total; it enters the total here,
  // with exactly its size, and leaves it when the host releases it with QVMM_FREE.
  const PackedDib result(turned);
  QVMM_ADJUSTALLOCATEDBYTES(result.Size() + 4u * result.ClrUsed() + result.SizeImage());
  return turned;
}

}  // namespace qv
