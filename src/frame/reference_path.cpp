#include "frame/reference_path.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<bool> g_reference{false};
}  // namespace

bool UseReferenceLoops() { return g_reference.load(std::memory_order_relaxed); }
void ForceReferenceLoops(bool on) { g_reference.store(on, std::memory_order_relaxed); }

}  // namespace qv
