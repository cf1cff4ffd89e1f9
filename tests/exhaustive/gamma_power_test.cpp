// The gamma table's power in software against the x87 build's (the C library's
// powl on the x87 unit): every gamma at every hundredth from 0.01 to 100 over all
// 256 table entries, and a million random gammas across every double that is not a
// NaN, at random entries.
//
// The software power repeats the C library's computation step for step, with its
// two x87 transcendental instructions (f2xm1, fyl2xp1) correctly rounded. The
// processor's f2xm1 is not correctly rounded everywhere, and not the same on every
// processor; so an entry may differ in its last bit from the x87 build's. For every
// entry the test requires:
//  - with the processor's own instructions plugged in, the software power gives the
//    x87 build's entry exactly (the rest of the computation is the same);
//  - the corrected byte of that entry is the same in both builds;
// and it reports how many entries differ in their last bit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "frame/soft_extended.h"
#include "frame/soft_extended_parts.h"
#include "support/x87.h"
#include "tone/tone_arithmetic.h"

#if defined(QV_TEST_HAS_X87)

namespace qv {
namespace {

namespace ta = tone_arithmetic;

// A share of the cases under the sanitizers, where each costs several times more.
#if defined(QV_EXHAUSTIVE_SHARE)
constexpr int kShare = QV_EXHAUSTIVE_SHARE;
#else
constexpr int kShare = 1;
#endif

struct Tally {
  std::atomic<long> entries{0};
  std::atomic<long> lastBit{0};     // entries whose last bit differs
  std::atomic<long> otherSteps{0};  // differences not explained by the two instructions
  std::atomic<long> bytes{0};       // corrected bytes that differ
};

double EntryWithTheProcessorsInstructions(int i, double exponent) {
  static const soft::PowSteps hardware{test::HardwareTwoToMinusOne, test::HardwareLogTwoOnePlus};
  const SoftExtended base = SoftExtended(i) * SoftExtended(ta::kUnit);
  return static_cast<double>(soft::PowWith(base, SoftExtended(exponent), hardware) *
                             SoftExtended(ta::kScale));
}

void CheckEntry(double gamma, int i, Tally& tally) {
  const test::X87PrecisionScope precision;
  const double exponent = ta::GammaExponent<long double>(gamma);
  const double x87 = ta::GammaEntry<long double>(i, exponent);
  const double soft = ta::GammaEntry<SoftExtended>(i, exponent);
  ++tally.entries;
  if (std::memcmp(&x87, &soft, sizeof x87) == 0) return;
  ++tally.lastBit;
  const double steps = EntryWithTheProcessorsInstructions(i, exponent);
  if (std::memcmp(&x87, &steps, sizeof x87) != 0) {
    ++tally.otherSteps;
    ADD_FAILURE() << std::hexfloat << "gamma " << gamma << " entry " << i << ": x87 " << x87
                  << ", soft " << soft << ", soft with the processor's instructions " << steps;
  }
  if (i != 0 && ta::GammaValue<long double>(x87, i) != ta::GammaValue<SoftExtended>(soft, i)) {
    ++tally.bytes;
    ADD_FAILURE() << std::hexfloat << "gamma " << gamma << " entry " << i
                  << ": the corrected byte differs";
  }
}

// Runs work(t, threads) on a few threads.
template <class Work>
void OnThreads(Work work) {
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t, threads);
  for (std::thread& thread : pool) thread.join();
}

void Report(const Tally& tally) {
  std::printf(
      "%ld entries, %ld differ in their last bit (the processor's f2xm1), %ld corrected bytes "
      "differ\n",
      tally.entries.load(), tally.lastBit.load(), tally.bytes.load());
  EXPECT_EQ(tally.otherSteps.load(), 0);
  EXPECT_EQ(tally.bytes.load(), 0);
}

TEST(GammaPower, EveryHundredthOverEveryEntry) {
  Tally tally;
  OnThreads([&](unsigned t, unsigned threads) {
    for (int hundredths = 1 + static_cast<int>(t); hundredths <= 10000;
         hundredths += static_cast<int>(threads)) {
      if (hundredths % kShare != 0) continue;
      for (int i = 0; i < 256; ++i) CheckEntry(hundredths / 100.0, i, tally);
    }
  });
  Report(tally);
}

TEST(GammaPower, AMillionRandomGammas) {
  Tally tally;
  const int gammas = 1000000 / kShare;
  OnThreads([&](unsigned t, unsigned threads) {
    std::mt19937_64 random(1000 + t);
    std::uniform_real_distribution<double> decades(-3.0, 6.0);
    std::uniform_real_distribution<double> near(-200.0, 200.0);
    for (int n = static_cast<int>(t); n < gammas; n += static_cast<int>(threads)) {
      // Gammas whose curves matter (1e-3 … 1e6 hundredths), negative ones, and any
      // double at all: tiny, huge, denormal, infinite.
      double gamma = 0;
      switch (n % 5) {
        case 0:
        case 1:
        case 2: gamma = std::pow(10.0, decades(random)); break;
        case 3: gamma = near(random); break;
        default: {
          const std::uint64_t bits = random();
          std::memcpy(&gamma, &bits, sizeof gamma);
          if (std::isnan(gamma)) gamma = 0.0;
          break;
        }
      }
      for (int k = 0; k < 4; ++k) CheckEntry(gamma, static_cast<int>(random() % 256), tally);
    }
  });
  Report(tally);
}

}  // namespace
}  // namespace qv

#endif  // QV_TEST_HAS_X87
