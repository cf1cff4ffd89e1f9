#include "frame/threads.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "frame/streaming.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qv {
namespace {

// The floating-point control state of a thread: on x86 the x87 control word (its
// precision and rounding) and the SSE control and status register, on AArch64 the
// control register (rounding, flush to zero), elsewhere the <cfenv> environment. A
// helper runs a band in the state of the thread that started the walk, since results
// computed in floating point depend on it (a Windows process starts its threads at
// 53-bit x87 precision; the exports select 64 bits on the calling thread for the
// call).
struct FloatingPointControl {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    (defined(__SSE__) || defined(__x86_64__))
  unsigned short x87 = 0;
  unsigned int sse = 0;
  static FloatingPointControl Current() {
    FloatingPointControl c;
    asm volatile("fnstcw %0" : "=m"(c.x87));
    asm volatile("stmxcsr %0" : "=m"(c.sse));
    return c;
  }
  void Load() const {
    asm volatile("fldcw %0" : : "m"(x87));
    asm volatile("ldmxcsr %0" : : "m"(sse));
  }
#elif defined(__aarch64__) && defined(__GNUC__)
  std::uint64_t fpcr = 0;
  static FloatingPointControl Current() {
    FloatingPointControl c;
    asm volatile("mrs %0, fpcr" : "=r"(c.fpcr));
    return c;
  }
  void Load() const { asm volatile("msr fpcr, %0" : : "r"(fpcr)); }
#else
  std::fenv_t environment{};
  static FloatingPointControl Current() {
    FloatingPointControl c;
    std::fegetenv(&c.environment);
    return c;
  }
  void Load() const { std::fesetenv(&environment); }
#endif
};

std::atomic<std::int16_t> g_setting{1};
std::atomic<std::uint64_t> g_minimumBytes{1024 * 1024};
// A walk that follows another within this long finds its helpers awake: waking a
// sleeping helper costs 0.1–0.3 ms, about the pool walk itself, and a helper that
// looks for work for 100 µs costs nothing once the pool is idle.
std::atomic<std::uint32_t> g_spinMicroseconds{100};

// A hint to the processor inside a busy wait.
inline void SpinPause() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) && defined(__GNUC__)
  asm volatile("yield");
#endif
}
// Looks for `found()` until `until`, pausing between looks; whether it was found.
template <class Found>
bool LookUntil(std::chrono::steady_clock::time_point until, Found&& found) {
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    for (int i = 0; i < 64; ++i) SpinPause();
  }
}

// Set while this thread runs a walk on the pool (or a band of one): a walk started
// then, from a progress callback, runs on this thread alone.
thread_local bool t_inWalk = false;
static_assert(std::is_trivially_destructible_v<bool>);

unsigned CoreCount() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

// One walk: the bands still to claim, which are finished, and how many slots the
// helpers have taken. Helpers hold it by shared pointer, so one that comes to it after
// the walk has ended finds nothing to claim and lets go without touching `work`, which
// lives in the caller's frame.
struct BandJob {
  BandJob(std::uint32_t bandCount, unsigned slotCount,
          const std::function<void(std::uint32_t, unsigned)>& fn)
      : bands(bandCount), slots(slotCount), work(fn), finished(bandCount) {}

  const std::uint32_t bands;
  const unsigned slots;
  const std::function<void(std::uint32_t, unsigned)>& work;
  const FloatingPointControl control = FloatingPointControl::Current();
  std::atomic<unsigned> nextSlot{1};
  std::vector<std::atomic<bool>> finished;

  // Under the lock: the next band to hand out, whether the walk was stopped, the
  // bands being worked on and those finished, and the first exception a helper's
  // band threw. The calling thread sleeps on the condition while helpers finish
  // their bands. (A mutex rather than an atomic wait: some C++ runtimes without a
  // native wait lose its wake-ups.) A band is large, so a lock per band costs
  // nothing measurable.
  std::mutex lock;
  std::condition_variable progressed;
  std::uint32_t next = 0;
  bool stopped = false;
  unsigned running = 0;
  std::uint32_t finishedCount = 0;
  std::exception_ptr helperError;

  // The next band to work on, or false when none is left or the walk was stopped.
  bool Claim(std::uint32_t& band) {
    std::lock_guard guard(lock);
    if (stopped || next >= bands) return false;
    band = next++;
    ++running;
    return true;
  }

  // A band's streaming stores (frame/streaming.h) are fenced before it counts as
  // finished, so whoever sees it finished sees its bytes.
  void Finish(std::uint32_t band) {
    EndStreamedStores();
    finished[band].store(true, std::memory_order_release);
    {
      std::lock_guard guard(lock);
      --running;
      ++finishedCount;
    }
    progressed.notify_all();
  }

  // A band that threw: nothing more is handed out, and the first exception is kept
  // for the calling thread.
  void Abandon(std::exception_ptr error) {
    EndStreamedStores();
    {
      std::lock_guard guard(lock);
      --running;
      stopped = true;
      if (error != nullptr && helperError == nullptr) helperError = std::move(error);
    }
    progressed.notify_all();
  }

  // Hands out nothing more and returns once no band is being worked on: after this,
  // no helper reaches `work` again.
  void StopAndWait() {
    std::unique_lock guard(lock);
    stopped = true;
    progressed.wait(guard, [&] { return running == 0; });
  }

  // Claims and runs bands until none is left, calling afterBand() after each. A band
  // that throws stops the walk; the exception goes on to the caller of RunClaimed.
  template <class AfterBand>
  void RunClaimed(unsigned slot, AfterBand&& afterBand) {
    std::uint32_t band = 0;
    while (Claim(band)) {
      try {
        work(band, slot);
      } catch (...) {
        Abandon(std::current_exception());
        throw;
      }
      Finish(band);
      afterBand();
    }
  }

  // A helper's share, in the floating-point state of the thread that started the
  // walk. An exception stays in the job for the calling thread.
  void Work(unsigned slot) {
    const FloatingPointControl own = FloatingPointControl::Current();
    control.Load();
    t_inWalk = true;
    try {
      RunClaimed(slot, [] {});
    } catch (...) {
      // Kept by Abandon.
    }
    t_inWalk = false;
    own.Load();
  }
};

// Persistent helper threads, started when a walk first needs them and never
// stopped: the pool lives as long as the process (it is never destroyed, so a walk
// from a global object's destructor still finds it). Helpers are detached and run
// the library's code for ever, so the library is never unloaded once it has loaded:
// the shared library is linked -z nodelete, and the DLL pins itself when it starts
// its first helper (see PinLibrary).
class Pool {
 public:
  // Offers the job to `helpers` helper threads, starting more if the pool is smaller.
  void Offer(const std::shared_ptr<BandJob>& job, unsigned helpers) {
    unsigned looking = 0;
    {
      std::lock_guard guard(lock_);
      if (threads_ < helpers) PinLibrary();
      while (threads_ < helpers) {
        std::thread(&Pool::Serve, this).detach();
        ++threads_;
      }
      // Helpers still looking for work take the entries without a wake-up (those
      // already queued first), and every helper looks at the queue under the lock
      // before it sleeps, so only the entries left over wake a sleeper each: waking
      // every sleeper for a walk on a few threads would set the rest running just
      // to find nothing.
      const std::size_t ahead = queue_.size();
      const unsigned spinning = spinning_.load(std::memory_order_acquire);
      looking = spinning > ahead ? std::min<unsigned>(helpers, static_cast<unsigned>(spinning - ahead)) : 0;
      for (unsigned i = 0; i < helpers; ++i) queue_.push_back(job);
      queued_.store(queue_.size(), std::memory_order_release);
    }
    for (unsigned i = looking; i < helpers; ++i) ready_.notify_one();
  }

  PoolState State() {
    std::lock_guard guard(lock_);
    return {threads_, idle_, queue_.size()};
  }

 private:
  void Serve() {
    for (;;) {
      // Walks often come one after the other: a helper looks for the next one a
      // little while before it sleeps, which spares the wake-up.
      if (const std::uint32_t spin = g_spinMicroseconds.load(std::memory_order_relaxed); spin != 0) {
        spinning_.fetch_add(1, std::memory_order_acq_rel);
        LookUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(spin),
                  [&] { return queued_.load(std::memory_order_acquire) != 0; });
        spinning_.fetch_sub(1, std::memory_order_acq_rel);
      }
      std::shared_ptr<BandJob> job;
      {
        std::unique_lock guard(lock_);
        ++idle_;
        ready_.wait(guard, [&] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
      }
      const unsigned slot = job->nextSlot.fetch_add(1, std::memory_order_relaxed);
      if (slot < job->slots) job->Work(slot);
    }
  }

  static void PinLibrary() {
#if defined(_WIN32)
    // FreeLibrary must not unmap code that helpers still run (and DllMain cannot
    // wait for threads to end: thread exit takes the loader lock DllMain holds).
    static const bool pinned = [] {
      HMODULE self = nullptr;
      return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(&CoreCount), &self) != 0;
    }();
    static_cast<void>(pinned);
#endif
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<BandJob>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
  std::atomic<unsigned> spinning_{0};   // helpers looking for work before they sleep
  unsigned threads_ = 0;
  unsigned idle_ = 0;  // helpers asleep, holding no job
};

// The pool lives in static storage that is never destroyed. After fork the child
// has only the forking thread: the helpers, and whatever they or other threads held
// (the pool's lock among it), did not come along. The child handler leaves the
// child a fresh, empty pool in the same storage (the old one's memory is simply
// abandoned), which starts helpers on its first walk.
alignas(Pool) unsigned char g_poolStorage[sizeof(Pool)];
Pool* g_pool = nullptr;
std::once_flag g_poolOnce;

#if !defined(_WIN32)
void FreshPoolInChild() { g_pool = new (g_poolStorage) Pool; }
#endif

Pool& ThePool() {
  std::call_once(g_poolOnce, [] {
    g_pool = new (g_poolStorage) Pool;
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, FreshPoolInChild);
#endif
  });
  return *g_pool;
}

void RunOnCallingThread(std::uint32_t bands,
                        const std::function<void(std::uint32_t, unsigned)>& work,
                        const std::function<void(std::uint32_t)>& delivered) {
  for (std::uint32_t band = 0; band < bands; ++band) {
    work(band, 0);
    delivered(band);
  }
}

// Puts the calling thread back as it was before its walk, and makes sure no helper
// reaches the walk's `work` after RunBands has left, however it leaves.
class WalkScope {
 public:
  explicit WalkScope(BandJob& job) : job_(job), outer_(!t_inWalk) { t_inWalk = true; }
  ~WalkScope() {
    job_.StopAndWait();
    if (outer_) t_inWalk = false;
  }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  BandJob& job_;
  const bool outer_;
};

}  // namespace

std::int16_t SetThreadCount(std::int16_t count) {
  if (count < 0) return g_setting.load();
  const std::int16_t capped =
      static_cast<std::int16_t>(std::min<unsigned>(static_cast<unsigned>(count), CoreCount()));
  return g_setting.exchange(capped);
}

std::int16_t GetThreadCount() { return g_setting.load(); }

unsigned ThreadCeiling() { return CoreCount(); }

std::uint64_t BytesPerWalkThread() { return g_minimumBytes.load(std::memory_order_relaxed); }
void SetBytesPerWalkThread(std::uint64_t bytes) {
  g_minimumBytes.store(bytes, std::memory_order_relaxed);
}

unsigned WalkThreads() {
  if (t_inWalk) return 1;
  const std::int16_t setting = g_setting.load(std::memory_order_relaxed);
  return setting == 0 ? CoreCount() : static_cast<unsigned>(setting);
}

std::uint32_t PoolSpinMicroseconds() { return g_spinMicroseconds.load(std::memory_order_relaxed); }
void SetPoolSpinMicroseconds(std::uint32_t microseconds) {
  g_spinMicroseconds.store(microseconds, std::memory_order_relaxed);
}

PoolState PoolStateForTesting() {
  return ThePool().State();
}

void RunBands(std::uint32_t bands, unsigned threads,
              const std::function<void(std::uint32_t, unsigned)>& work,
              const std::function<void(std::uint32_t)>& delivered) {
  threads = std::min<unsigned>(threads, bands);
  if (threads <= 1) {
    RunOnCallingThread(bands, work, delivered);
    return;
  }

  std::shared_ptr<BandJob> job;
  try {
    job = std::make_shared<BandJob>(bands, threads, work);
    ThePool().Offer(job, threads - 1);
  } catch (const std::exception&) {
    // No memory or no thread for the helpers: the calling thread does it all.
    if (job == nullptr) {
      RunOnCallingThread(bands, work, delivered);
      return;
    }
  }

  // The calling thread works too, and between its bands hands out the reports of
  // every band finished so far, in order; once nothing is left to claim it waits for
  // the helpers' bands. Whatever throws here (a band, or the host's callback in a
  // report) leaves through the scope, which stops the walk and waits for the bands
  // already running before the exception goes on to the caller.
  WalkScope scope(*job);
  std::uint32_t reported = 0;
  auto deliverFinished = [&] {
    while (reported < bands && job->finished[reported].load(std::memory_order_acquire)) {
      delivered(reported++);
    }
  };
  job->RunClaimed(0, deliverFinished);
  // The calling thread has nothing left to claim: it looks for the helpers' last
  // bands until this moment, then sleeps until each one ends.
  const auto lookUntil =
      std::chrono::steady_clock::now() + std::chrono::microseconds(g_spinMicroseconds.load(std::memory_order_relaxed));
  while (reported < bands) {
    std::uint32_t seen;
    {
      std::unique_lock guard(job->lock);
      if (job->helperError != nullptr) {
        std::exception_ptr error = job->helperError;
        guard.unlock();
        std::rethrow_exception(error);
      }
      seen = job->finishedCount;
    }
    deliverFinished();
    if (reported < bands) {
      // The helpers' last bands usually end within moments: looking for them a
      // little while spares the calling thread a wake-up, as it spares the helpers.
      if (LookUntil(lookUntil, [&] { return job->finished[reported].load(std::memory_order_acquire); })) continue;
      std::unique_lock guard(job->lock);
      job->progressed.wait(guard, [&] {
        return job->finishedCount != seen || job->helperError != nullptr;
      });
    }
  }
}

}  // namespace qv
