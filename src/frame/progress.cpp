#include "frame/progress.h"

#include <mutex>

namespace qv {
namespace {

// The pair is read and written as one unit. A 16-byte atomic is not lock-free on
// x86-64, so a small lock does it; the callback itself runs outside the lock, so it
// may install another pair or send reports of its own.
struct StatusPair {
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
};

std::mutex g_pairLock;
StatusPair g_pair;

StatusPair ReadPair() {
  std::lock_guard guard(g_pairLock);
  return g_pair;
}

}  // namespace

std::int16_t SetStatusCallback(QVIP_STATUSPROC proc, std::uint32_t user) {
  std::lock_guard guard(g_pairLock);
  g_pair = StatusPair{proc, user};
  return 0;
}

std::int16_t GetStatusCallback(QVIP_STATUSPROC* proc, std::uint32_t* user) {
  const StatusPair pair = ReadPair();
  if (proc != nullptr) *proc = pair.proc;
  if (user != nullptr) *user = pair.user;
  return 1;
}

std::int16_t StatusCallback(std::int32_t row, std::int32_t rows) {
  const StatusPair pair = ReadPair();
  if (pair.proc == nullptr) return 1;
  return pair.proc(pair.user, row, rows);
}

}  // namespace qv
