// The library's threads: one setting, one small persistent pool, and RunBands, the
// one place that spreads a walk's bands over it. Every family that runs on several
// threads goes through the parallel row walk in row_walk.h, which is built on this;
// none starts threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qv {

// The thread setting: 1 (the default) runs every operation on the calling thread
// alone, 0 uses one thread per core, n uses up to n, where n is capped at the number
// of cores (ThreadCeiling()): the setting kept, and read back, is the count used.
// Returns the previous setting; a negative count changes nothing.
std::int16_t SetThreadCount(std::int16_t count);
std::int16_t GetThreadCount();
unsigned ThreadCeiling();

// The threads a walk that starts now may use, the calling thread included: the
// setting resolved against the machine, and 1 for a walk started from inside
// another (a progress callback that calls the library), so a nested call never
// waits for the pool that its own outer call keeps busy.
unsigned WalkThreads();

// The least work, in bytes, worth a thread of its own: a walk of n bytes uses at most
// n / BytesPerWalkThread() threads, as waking a helper costs about as much as a
// memory-bound map spends on a megabyte. Tests set 0 (no least) to run small images
// on threads.
std::uint64_t BytesPerWalkThread();
void SetBytesPerWalkThread(std::uint64_t bytes);

// How long, in microseconds, a helper that has run out of work keeps looking for the
// next walk before it goes to sleep (0: it sleeps at once; 100 unless set). For
// benchmarks and tests.
std::uint32_t PoolSpinMicroseconds();
void SetPoolSpinMicroseconds(std::uint32_t microseconds);

// What the pool holds: helper threads started, those asleep waiting for work
// (holding no walk), and offers of walks queued that no helper has taken yet. For
// tests.
struct PoolState {
  unsigned threads = 0;
  unsigned idle = 0;
  std::size_t queued = 0;
};
PoolState PoolStateForTesting();

// Runs work(band, slot) for every band 0 … bands − 1 on up to `threads` threads and
// returns when all are done. The calling thread takes part as slot 0; helpers take
// slots 1 … threads − 1, so per-slot scratch needs no lock. delivered(band) is called
// on the calling thread alone, for bands 0, 1, … in increasing order, each after
// that band is finished. Bands are claimed in increasing order, so a walk whose
// helpers are all busy elsewhere still finishes on the calling thread.
//
// When a band or a report throws, no further band is handed out, RunBands waits for
// the bands already running and then lets the exception go on to its caller (a
// helper's first exception is thrown on the calling thread), with the calling
// thread's state as it was: the same exception reaches the caller as at one thread.
void RunBands(std::uint32_t bands, unsigned threads,
              const std::function<void(std::uint32_t band, unsigned slot)>& work,
              const std::function<void(std::uint32_t band)>& delivered);

}  // namespace qv
