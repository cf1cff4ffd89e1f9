// The kernel's test seam: tests make any of its steps fail and count how often a
// handle record is released. Reachable only through the internal library; the
// shared library exports none of it and nothing here reads the environment.
#pragma once

#include <cstdint>

namespace qv {

enum class KernelStep { kLoad, kRotate, kExport, kLock };

// While set, the step fails as if its block had been refused (the lock gives null).
void FailKernelStep(KernelStep step, bool fail);
// Clears every forced failure and the release count.
void ResetKernelSeam();
// Calls of KernelRelease since the last reset.
std::uint32_t KernelReleaseCount();

}  // namespace qv
