#include "frame/progress.h"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "frame/refusal.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace qv {
namespace {

// The pair is one unit under a sequence lock: a writer makes the count odd, stores
// both fields and makes it even again; a reader takes the two fields between two
// equal, even readings of the count, and tries again otherwise. Reports therefore
// never see half of a new pair, and take no lock: hosts that run operations on many
// threads at once do not queue behind one another at every row. Writers are
// serialised by a mutex of their own; the callback itself runs outside everything,
// so it may install another pair or send reports of its own.
struct StatusPair {
  QVIP_STATUSPROC proc = nullptr;
  std::uint32_t user = 0;
};

std::mutex g_writerLock;
std::atomic<std::uint32_t> g_sequence{0};
std::atomic<QVIP_STATUSPROC> g_proc{nullptr};
std::atomic<std::uint32_t> g_user{0};

// Set while an exception thrown by the host's callback leaves the library on this
// thread.
thread_local bool t_hostException = false;
static_assert(std::is_trivially_destructible_v<decltype(t_hostException)>);

#if !defined(_WIN32)
// A fork while another thread installs a pair would leave the child's count odd
// for ever (every report would wait for it) and its writer lock held: the fork
// waits for the writer instead.
void LockWriterForFork() { g_writerLock.lock(); }
void UnlockWriterAfterFork() { g_writerLock.unlock(); }
const bool g_forkHandlers = [] {
  pthread_atfork(LockWriterForFork, UnlockWriterAfterFork, UnlockWriterAfterFork);
  return true;
}();
#endif

StatusPair ReadPair() {
  for (;;) {
    const std::uint32_t before = g_sequence.load(std::memory_order_acquire);
    const StatusPair pair{g_proc.load(std::memory_order_relaxed),
                          g_user.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t after = g_sequence.load(std::memory_order_relaxed);
    if (before == after && (before & 1u) == 0) return pair;
  }
}

}  // namespace

std::int16_t SetStatusCallback(QVIP_STATUSPROC proc, std::uint32_t user) {
  std::lock_guard guard(g_writerLock);
  const std::uint32_t sequence = g_sequence.load(std::memory_order_relaxed);
  g_sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  g_proc.store(proc, std::memory_order_relaxed);
  g_user.store(user, std::memory_order_relaxed);
  g_sequence.store(sequence + 2, std::memory_order_release);
  return 0;
}

std::int16_t GetStatusCallback(QVIP_STATUSPROC* proc, std::uint32_t* user) {
  const StatusPair pair = ReadPair();
  if (proc != nullptr) *proc = pair.proc;
  if (user != nullptr) *user = pair.user;
  return 1;
}

bool StatusCallbackInstalled() { return g_proc.load(std::memory_order_acquire) != nullptr; }

std::int16_t StatusCallback(std::int32_t row, std::int32_t rows) {
  // Nothing installed, the common case: one load. A null callback needs no user
  // value, so there is no half pair to guard against.
  if (!StatusCallbackInstalled()) return 1;
  const StatusPair pair = ReadPair();
  if (pair.proc == nullptr) return 1;
  const HostCodeScope host;
  try {
    return pair.proc(pair.user, row, rows);
  } catch (...) {
    t_hostException = true;
    throw;
  }
}

bool TakeHostException() { return std::exchange(t_hostException, false); }

}  // namespace qv
