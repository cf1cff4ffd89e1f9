#include "frame/threads.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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
thread_local bool t_inWalk = false;

// One walk: the bands still to claim, which are finished, and how many slots the
// helpers have taken. Helpers hold it by shared pointer, so one that starts after the
// walk has ended finds nothing to claim and lets go.
struct BandJob {
  BandJob(std::uint32_t bandCount, unsigned slotCount,
          const std::function<void(std::uint32_t, unsigned)>& fn)
      : bands(bandCount), slots(slotCount), work(fn), finished(bandCount) {}

  const std::uint32_t bands;
  const unsigned slots;
  const std::function<void(std::uint32_t, unsigned)>& work;
  const FloatingPointControl control = FloatingPointControl::Current();
  std::atomic<std::uint32_t> next{0};
  std::atomic<unsigned> nextSlot{1};
  std::vector<std::atomic<bool>> finished;

  // Bands finished, under a lock with its condition: the calling thread sleeps on it
  // while the helpers finish their last bands. (A mutex rather than an atomic wait:
  // some C++ runtimes without a native wait lose its wake-ups.)
  std::mutex lock;
  std::condition_variable progressed;
  std::uint32_t finishedCount = 0;

  void Finish(std::uint32_t band) {
    finished[band].store(true, std::memory_order_release);
    {
      std::lock_guard guard(lock);
      ++finishedCount;
    }
    progressed.notify_one();
  }

  // Claims and runs bands until none is left, calling afterBand() after each.
  template <class AfterBand>
  void RunClaimed(unsigned slot, AfterBand&& afterBand) {
    for (;;) {
      const std::uint32_t band = next.fetch_add(1, std::memory_order_relaxed);
      if (band >= bands) return;
      work(band, slot);
      Finish(band);
      afterBand();
    }
  }

  // A helper's share, in the floating-point state of the thread that started the
  // walk.
  void Work(unsigned slot) {
    const FloatingPointControl own = FloatingPointControl::Current();
    control.Load();
    RunClaimed(slot, [] {});
    own.Load();
  }
};

// Persistent helper threads, started when a walk first needs them and never
// stopped: the pool lives as long as the process (it is never destroyed, so a walk
// from a global object's destructor still finds it).
class Pool {
 public:
  // Offers the job to `helpers` helper threads, starting more if the pool is smaller.
  void Offer(const std::shared_ptr<BandJob>& job, unsigned helpers) {
    {
      std::lock_guard guard(lock_);
      while (threads_ < helpers) {
        std::thread(&Pool::Serve, this).detach();
        ++threads_;
      }
      for (unsigned i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    if (helpers == 1) {
      ready_.notify_one();
    } else {
      ready_.notify_all();
    }
  }

 private:
  void Serve() {
    for (;;) {
      std::shared_ptr<BandJob> job;
      {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const unsigned slot = job->nextSlot.fetch_add(1, std::memory_order_relaxed);
      if (slot < job->slots) job->Work(slot);
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<BandJob>> queue_;
  unsigned threads_ = 0;
};

Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

unsigned CoreCount() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

void RunOnCallingThread(std::uint32_t bands,
                        const std::function<void(std::uint32_t, unsigned)>& work,
                        const std::function<void(std::uint32_t)>& delivered) {
  for (std::uint32_t band = 0; band < bands; ++band) {
    work(band, 0);
    delivered(band);
  }
}

}  // namespace

std::int16_t SetThreadCount(std::int16_t count) {
  if (count < 0) return g_setting.load();
  return g_setting.exchange(count);
}

std::int16_t GetThreadCount() { return g_setting.load(); }

std::uint64_t BytesPerWalkThread() { return g_minimumBytes.load(std::memory_order_relaxed); }
void SetBytesPerWalkThread(std::uint64_t bytes) {
  g_minimumBytes.store(bytes, std::memory_order_relaxed);
}

unsigned WalkThreads() {
  if (t_inWalk) return 1;
  const std::int16_t setting = g_setting.load(std::memory_order_relaxed);
  return setting == 0 ? CoreCount() : static_cast<unsigned>(setting);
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
  // the helpers' bands.
  const bool outer = !t_inWalk;
  t_inWalk = true;
  std::uint32_t reported = 0;
  auto deliverFinished = [&] {
    while (reported < bands && job->finished[reported].load(std::memory_order_acquire)) {
      delivered(reported++);
    }
  };
  job->RunClaimed(0, deliverFinished);
  while (reported < bands) {
    std::uint32_t seen;
    {
      std::lock_guard guard(job->lock);
      seen = job->finishedCount;
    }
    deliverFinished();
    if (reported < bands) {
      std::unique_lock guard(job->lock);
      job->progressed.wait(guard, [&] { return job->finishedCount != seen; });
    }
  }
  if (outer) t_inWalk = false;
}

}  // namespace qv
