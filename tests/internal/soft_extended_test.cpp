// The software extended type: each operation against the x87 unit where the test
// runs on one (random and edge operands), known results everywhere else, and the
// library's extended-precision expressions computed both ways side by side.
#include "frame/soft_extended.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "frame/soft_extended_parts.h"
#include "geometry/resample_loops.h"
#include "support/x87.h"
#include "tone/tone_arithmetic.h"

namespace qv {
namespace {

struct Bits80 {
  std::uint16_t signExponent;
  std::uint64_t significand;
  SoftExtended Value() const { return SoftExtended::FromBits(signExponent, significand); }
};

::testing::AssertionResult SameValue(SoftExtended actual, Bits80 expected) {
  if (actual.SignExponent() == expected.signExponent &&
      actual.Significand() == expected.significand) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << std::hex << "got " << actual.SignExponent() << ":" << actual.Significand()
         << ", expected " << expected.signExponent << ":" << expected.significand;
}

SoftExtended Apply(char op, SoftExtended a, SoftExtended b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    default: return Sqrt(a);
  }
}

// Results recorded from the x87 unit at 64-bit precision, so that a build without
// one (AArch64) checks the same roundings.
TEST(SoftExtended, RoundsAsTheX87Unit) {
  struct Case {
    const char* name;
    char op;  // + - * /, or s for the square root of a
    Bits80 a, b, expected;
  };
  const Case cases[] = {
      {"tie to even, down",
       '+',
       {0x3fff, 0x8000000000000000u},
       {0x3fbf, 0x8000000000000000u},
       {0x3fff, 0x8000000000000000u}},
      {"tie to even, up",
       '+',
       {0x3fff, 0x8000000000000001u},
       {0x3fbf, 0x8000000000000000u},
       {0x3fff, 0x8000000000000002u}},
      {"just above a tie rounds up",
       '+',
       {0x3fff, 0x8000000000000000u},
       {0x3fbf, 0x8000000000000080u},
       {0x3fff, 0x8000000000000001u}},
      {"carry out of the significand",
       '+',
       {0x3fff, 0xffffffffffffffffu},
       {0x3fbf, 0x8000000000000000u},
       {0x4000, 0x8000000000000000u}},
      {"cancellation is exact",
       '-',
       {0x3fff, 0x8000000000000001u},
       {0x3fff, 0x8000000000000000u},
       {0x3fc0, 0x8000000000000000u}},
      {"x - x is +0",
       '-',
       {0x3ffb, 0xcccccccccccccccdu},
       {0x3ffb, 0xcccccccccccccccdu},
       {0x0000, 0x0000000000000000u}},
      {"-0 + -0 is -0",
       '+',
       {0x8000, 0x0000000000000000u},
       {0x8000, 0x0000000000000000u},
       {0x8000, 0x0000000000000000u}},
      {"subtraction borrows below the last bit",
       '-',
       {0x3fff, 0x8000000000000000u},
       {0x3fb9, 0x8000000000000000u},
       {0x3fff, 0x8000000000000000u}},
      {"far smaller operand",
       '+',
       {0x3fff, 0x8000000000000000u},
       {0x3f37, 0x8000000000000000u},
       {0x3fff, 0x8000000000000000u}},
      {"far smaller operand, subtracted",
       '-',
       {0x3fff, 0x8000000000000000u},
       {0x3f37, 0x8000000000000000u},
       {0x3fff, 0x8000000000000000u}},
      {"one third",
       '/',
       {0x3fff, 0x8000000000000000u},
       {0x4000, 0xc000000000000000u},
       {0x3ffd, 0xaaaaaaaaaaaaaaabu}},
      {"division tie impossible, rounds up",
       '/',
       {0x4000, 0x8000000000000000u},
       {0x4000, 0xc000000000000000u},
       {0x3ffe, 0xaaaaaaaaaaaaaaabu}},
      {"1/255 of the double",
       '/',
       {0x3fff, 0x8000000000000000u},
       {0x4006, 0xff00000000000000u},
       {0x3ff7, 0x8080808080808081u}},
      {"product rounds to even",
       '*',
       {0x3fff, 0x8000000000000001u},
       {0x3fff, 0x8000000000000001u},
       {0x3fff, 0x8000000000000002u}},
      {"product of all-ones significands",
       '*',
       {0x3fff, 0xffffffffffffffffu},
       {0x3fff, 0xffffffffffffffffu},
       {0x4000, 0xfffffffffffffffeu}},
      {"overflow to infinity",
       '*',
       {0x7ffe, 0xffffffffffffffffu},
       {0x4000, 0x8000000000000000u},
       {0x7fff, 0x8000000000000000u}},
      {"largest finite survives",
       '*',
       {0x7ffe, 0xffffffffffffffffu},
       {0x3fff, 0x8000000000000000u},
       {0x7ffe, 0xffffffffffffffffu}},
      {"rounding overflows to infinity",
       '+',
       {0x7ffe, 0xffffffffffffffffu},
       {0x7fbe, 0x8000000000000000u},
       {0x7fff, 0x8000000000000000u}},
      {"denormal product",
       '*',
       {0x0001, 0x8000000000000000u},
       {0x3ffd, 0x8000000000000000u},
       {0x0000, 0x2000000000000000u}},
      {"denormal product rounds to even",
       '*',
       {0x0001, 0xc000000000000001u},
       {0x3ffe, 0x8000000000000000u},
       {0x0000, 0x6000000000000000u}},
      {"denormal rounds up to the smallest normal",
       '*',
       {0x0001, 0xffffffffffffffffu},
       {0x3ffe, 0x8000000000000000u},
       {0x0001, 0x8000000000000000u}},
      {"half the smallest denormal rounds to 0",
       '*',
       {0x0000, 0x0000000000000001u},
       {0x3ffe, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u}},
      {"three quarters of it rounds up",
       '*',
       {0x0000, 0x0000000000000001u},
       {0x3ffe, 0xc000000000000000u},
       {0x0000, 0x0000000000000001u}},
      {"denormal sum",
       '+',
       {0x0000, 0x0000000000000001u},
       {0x0000, 0x0000000000000001u},
       {0x0000, 0x0000000000000002u}},
      {"denormal divided",
       '/',
       {0x0001, 0x8000000000000000u},
       {0x4000, 0xc000000000000000u},
       {0x0000, 0x2aaaaaaaaaaaaaabu}},
      {"denormal operand",
       '*',
       {0x0000, 0x0000000000000001u},
       {0x4063, 0x8000000000000000u},
       {0x0026, 0x8000000000000000u}},
      {"quotient overflow",
       '/',
       {0x7ffe, 0xffffffffffffffffu},
       {0x3ffe, 0x8000000000000000u},
       {0x7fff, 0x8000000000000000u}},
      {"1/0 is infinity",
       '/',
       {0x3fff, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0x7fff, 0x8000000000000000u}},
      {"-1/0 is -infinity",
       '/',
       {0xbfff, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0xffff, 0x8000000000000000u}},
      {"0/0 is the default NaN",
       '/',
       {0x0000, 0x0000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0xffff, 0xc000000000000000u}},
      {"inf - inf is the default NaN",
       '-',
       {0x7fff, 0x8000000000000000u},
       {0x7fff, 0x8000000000000000u},
       {0xffff, 0xc000000000000000u}},
      {"0 * inf is the default NaN",
       '*',
       {0x0000, 0x0000000000000000u},
       {0x7fff, 0x8000000000000000u},
       {0xffff, 0xc000000000000000u}},
      {"finite / inf is 0",
       '/',
       {0xbfff, 0x8000000000000000u},
       {0x7fff, 0x8000000000000000u},
       {0x8000, 0x0000000000000000u}},
      {"sqrt 2",
       's',
       {0x4000, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0x3fff, 0xb504f333f9de6484u}},
      {"sqrt of a perfect square",
       's',
       {0x4002, 0x9000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0x4000, 0xc000000000000000u}},
      {"sqrt of an odd power of two",
       's',
       {0x3ff8, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0x3ffb, 0xb504f333f9de6484u}},
      {"sqrt of the largest",
       's',
       {0x7ffe, 0xffffffffffffffffu},
       {0x0000, 0x0000000000000000u},
       {0x5ffe, 0xffffffffffffffffu}},
      {"sqrt of a denormal",
       's',
       {0x0000, 0x0000000000000003u},
       {0x0000, 0x0000000000000000u},
       {0x1fe1, 0x9cc470a0490973e8u}},
      {"sqrt of just below 4",
       's',
       {0x4000, 0xffffffffffffffffu},
       {0x0000, 0x0000000000000000u},
       {0x3fff, 0xffffffffffffffffu}},
      {"sqrt of -0 is -0",
       's',
       {0x8000, 0x0000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0x8000, 0x0000000000000000u}},
      {"sqrt of -1 is the default NaN",
       's',
       {0xbfff, 0x8000000000000000u},
       {0x0000, 0x0000000000000000u},
       {0xffff, 0xc000000000000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameValue(Apply(c.op, c.a.Value(), c.b.Value()), c.expected));
  }
}

TEST(SoftExtended, ConvertsToDoubleWithOneRounding) {
  struct Case {
    const char* name;
    Bits80 value;
    std::uint64_t expected;  // the double's bits
  };
  const Case cases[] = {
      {"exact", {0x3ffe, 0x8000000000000000u}, 0x3fe0000000000000u},
      {"tie to even down", {0x3fff, 0x8000000000000400u}, 0x3ff0000000000000u},
      {"tie to even up", {0x3fff, 0x8000000000000c00u}, 0x3ff0000000000002u},
      {"above a tie", {0x3fff, 0x8000000000000401u}, 0x3ff0000000000001u},
      {"below a tie", {0x3fff, 0x80000000000003ffu}, 0x3ff0000000000000u},
      {"carry into the exponent", {0x3fff, 0xfffffffffffffc00u}, 0x4000000000000000u},
      {"the nearest double to 1/3", {0x3ffd, 0xaaaaaaaaaaaaaaabu}, 0x3fd5555555555555u},
      {"overflow", {0x43fe, 0xfffffffffffffc00u}, 0x7ff0000000000000u},
      {"largest double", {0x43fe, 0xfffffffffffff800u}, 0x7fefffffffffffffu},
      {"beyond the double range", {0x5000, 0x8000000000000000u}, 0x7ff0000000000000u},
      {"double denormal", {0x3c00, 0xc000000000000000u}, 0x000c000000000000u},
      {"double denormal tie to even", {0x3bcd, 0xc000000000000000u}, 0x0000000000000002u},
      {"half the smallest double denormal", {0x3bcc, 0x8000000000000000u}, 0x0000000000000000u},
      {"just above half the smallest double denormal",
       {0x3bcc, 0x8000000000000001u},
       0x0000000000000001u},
      {"denormal rounds up to the smallest normal double",
       {0x3c00, 0xfffffffffffffc00u},
       0x0010000000000000u},
      {"below every double", {0x0100, 0x8000000000000000u}, 0x0000000000000000u},
      {"negative", {0xbfff, 0x8000000000000c00u}, 0xbff0000000000002u},
      {"infinity", {0x7fff, 0x8000000000000000u}, 0x7ff0000000000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = static_cast<double>(c.value.Value());
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    EXPECT_EQ(bits, c.expected) << std::hex << bits;
  }
}

TEST(SoftExtended, ConvertsIntegersAndDoublesExactly) {
  struct Case {
    const char* name;
    SoftExtended value;
    Bits80 expected;
  };
  const Case cases[] = {
      {"0 is +0", SoftExtended(0), {0x0000, 0}},
      {"1", SoftExtended(1), {0x3fff, 0x8000000000000000u}},
      {"-1", SoftExtended(-1), {0xbfff, 0x8000000000000000u}},
      {"INT64_MIN",
       SoftExtended(std::numeric_limits<long long>::min()),
       {0xc03e, 0x8000000000000000u}},
      {"INT64_MAX",
       SoftExtended(std::numeric_limits<long long>::max()),
       {0x403d, 0xfffffffffffffffeu}},
      {"UINT64_MAX keeps every bit",
       SoftExtended(std::numeric_limits<unsigned long long>::max()),
       {0x403e, 0xffffffffffffffffu}},
      {"2^63 + 1 keeps every bit", SoftExtended((1ull << 63) + 1u), {0x403e, 0x8000000000000001u}},
      {"UINT32_MAX", SoftExtended(0xffffffffu), {0x401e, 0xffffffff00000000u}},
      {"0.1 as a double", SoftExtended(0.1), {0x3ffb, 0xccccccccccccd000u}},
      {"-0.0 keeps its sign", SoftExtended(-0.0), {0x8000, 0}},
      {"the largest double",
       SoftExtended(std::numeric_limits<double>::max()),
       {0x43fe, 0xfffffffffffff800u}},
      {"the smallest double denormal is normal here",
       SoftExtended(std::numeric_limits<double>::denorm_min()),
       {0x3bcd, 0x8000000000000000u}},
      {"a double denormal", SoftExtended(0x0.8p-1022), {0x3c00, 0x8000000000000000u}},
      {"infinity",
       SoftExtended(std::numeric_limits<double>::infinity()),
       {0x7fff, 0x8000000000000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameValue(c.value, c.expected));
  }
}

TEST(SoftExtended, TruncatesToIntegersTowardZero) {
  struct Case {
    SoftExtended value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {SoftExtended(2.9), 2},
      {SoftExtended(-2.9), -2},
      {SoftExtended(0.999), 0},
      {SoftExtended(-0.5), 0},
      {SoftExtended(1) / SoftExtended(3) * SoftExtended(3), 1},  // 1/3 × 3 rounds to exactly 1
      {SoftExtended(std::numeric_limits<long long>::min()), std::numeric_limits<long long>::min()},
      {SoftExtended(std::numeric_limits<long long>::max()), std::numeric_limits<long long>::max()},
      // Out of range, infinite or not a number: the integer indefinite.
      {SoftExtended(1ull << 63), std::numeric_limits<long long>::min()},
      {SoftExtended(std::numeric_limits<double>::infinity()),
       std::numeric_limits<long long>::min()},
      {SoftExtended(0.0) / SoftExtended(0.0), std::numeric_limits<long long>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.TruncateToInt64(), c.expected);
  EXPECT_EQ(static_cast<std::uint8_t>(SoftExtended(254.99)), 254);
  EXPECT_EQ(static_cast<std::uint32_t>(SoftExtended(4294967295.5)), 4294967295u);
}

TEST(SoftExtended, ComparesAsIeee) {
  const SoftExtended nan = SoftExtended(0.0) / SoftExtended(0.0);
  const SoftExtended one(1);
  const SoftExtended next = one + SoftExtended(0x1p-63);
  EXPECT_TRUE(one < next);
  EXPECT_TRUE(next > one);
  EXPECT_TRUE(-next < -one);
  EXPECT_TRUE(SoftExtended(-0.0) == SoftExtended(0.0));
  EXPECT_FALSE(SoftExtended(-0.0) < SoftExtended(0.0));
  EXPECT_TRUE(SoftExtended(std::numeric_limits<double>::denorm_min()) / SoftExtended(0x1p100) >
              SoftExtended(0.0));
  EXPECT_TRUE(SoftExtended(-1e300) < SoftExtended(std::numeric_limits<double>::denorm_min()));
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan < one);
  EXPECT_FALSE(nan >= one);
  EXPECT_FALSE(one <= nan);
}

#if defined(QV_TEST_HAS_X87)

// A share of the random cases under the sanitizers, where each costs many times more.
#if defined(QV_HEAVY_TEST_SHARE)
constexpr int kShare = QV_HEAVY_TEST_SHARE;
#else
constexpr int kShare = 1;
#endif

// Operands that reach every path: random significands at every exponent, near 1,
// at both ends of the range and in the denormals, and significands with long runs
// of ones or zeros (carries, ties).
class OperandSource {
 public:
  explicit OperandSource(std::uint64_t seed) : random_(seed) {}
  long double Next() {
    std::uint64_t m = random_();
    int field = 0;
    switch (random_() % 8) {
      case 0: field = static_cast<int>(random_() % 0x7fff); break;
      case 1: field = 16383 + static_cast<int>(random_() % 130) - 65; break;
      case 2: field = static_cast<int>(random_() % 70); break;
      case 3: field = 0x7ffe - static_cast<int>(random_() % 70); break;
      case 4:
        m &= ~std::uint64_t{0} << (random_() % 64);
        field = 16383 + static_cast<int>(random_() % 40) - 20;
        break;
      case 5:
        m = (std::uint64_t{1} << 63) | (random_() % 4);
        field = 16383 + static_cast<int>(random_() % 10);
        break;
      case 6:
        m = ~std::uint64_t{0} ^ (random_() % 4);
        field = 16383 - static_cast<int>(random_() % 10);
        break;
      default: field = 16383 + static_cast<int>(random_() % 2000) - 1000; break;
    }
    if (field == 0) {
      m &= ~(std::uint64_t{1} << 63);
    } else {
      m |= std::uint64_t{1} << 63;
    }
    const auto sign = static_cast<std::uint16_t>((random_() & 1u) << 15);
    return test::ToX87(SoftExtended::FromBits(static_cast<std::uint16_t>(sign | field), m));
  }
  std::uint64_t Bits() { return random_(); }

 private:
  std::mt19937_64 random_;
};

std::vector<long double> EdgeOperands() {
  std::vector<long double> values = {0.0L,
                                     -0.0L,
                                     1.0L,
                                     -1.0L,
                                     3.0L,
                                     0.1L,
                                     255.0L,
                                     1.0L / 3.0L,
                                     1.0L + 0x1p-63L,
                                     1.0L - 0x1p-64L,
                                     0x1p-64L,
                                     0x1p63L,
                                     std::numeric_limits<long double>::max(),
                                     std::numeric_limits<long double>::min(),
                                     std::numeric_limits<long double>::denorm_min(),
                                     std::numeric_limits<long double>::min() * 0.75L,
                                     std::numeric_limits<long double>::infinity(),
                                     -std::numeric_limits<long double>::infinity(),
                                     std::numeric_limits<long double>::quiet_NaN()};
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) values.push_back(-values[i]);
  return values;
}

::testing::AssertionResult Agrees(const char* what, long double a, long double b, SoftExtended soft,
                                  long double x87) {
  // Two NaNs agree whatever their payloads; neither side's are defined by the library.
  if (std::isnan(x87) && soft.IsNaN()) return ::testing::AssertionSuccess();
  if (test::SameBits(soft, x87)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << "(" << std::hexfloat << a << ", " << b
                                       << "): x87 " << x87 << ", soft " << test::ToX87(soft);
}

TEST(SoftExtendedAgainstX87, ArithmeticOnRandomAndEdgeOperands) {
  const test::X87PrecisionScope precision;
  std::vector<std::pair<long double, long double>> pairs;
  const std::vector<long double> edges = EdgeOperands();
  for (long double a : edges) {
    for (long double b : edges) pairs.emplace_back(a, b);
  }
  OperandSource source(18);
  for (int i = 0; i < 300000 / kShare; ++i) pairs.emplace_back(source.Next(), source.Next());
  int failures = 0;
  for (const auto& [a, b] : pairs) {
    const SoftExtended sa = test::FromX87(a);
    const SoftExtended sb = test::FromX87(b);
    const ::testing::AssertionResult results[] = {
        Agrees("add", a, b, sa + sb, a + b),          Agrees("subtract", a, b, sa - sb, a - b),
        Agrees("multiply", a, b, sa * sb, a * b),     Agrees("divide", a, b, sa / sb, a / b),
        Agrees("sqrt", a, 0, Sqrt(sa), std::sqrt(a)),
    };
    for (const auto& r : results) {
      EXPECT_TRUE(r);
      if (!r && ++failures > 20) FAIL() << "too many differences";
    }
    if (!std::isnan(a) && !std::isnan(b)) {
      EXPECT_EQ(sa < sb, a < b);
      EXPECT_EQ(sa == sb, a == b);
      EXPECT_EQ(sa >= sb, a >= b);
    }
  }
}

TEST(SoftExtendedAgainstX87, ConversionsOnRandomAndEdgeOperands) {
  const test::X87PrecisionScope precision;
  OperandSource source(19);
  std::vector<long double> values = EdgeOperands();
  for (int i = 0; i < 300000 / kShare; ++i) values.push_back(source.Next());
  for (long double x : values) {
    const SoftExtended s = test::FromX87(x);
    const double d = static_cast<double>(x);
    const double ds = static_cast<double>(s);
    if (!std::isnan(d)) {
      EXPECT_EQ(std::memcmp(&d, &ds, sizeof d), 0) << std::hexfloat << x;
    }
    if (std::fabs(x) < 0x1p63L) {
      EXPECT_EQ(static_cast<long long>(x), s.TruncateToInt64()) << std::hexfloat << x;
    }
  }
  for (int i = 0; i < 300000 / kShare; ++i) {
    const std::uint64_t bits = source.Bits();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isnan(d)) {
      EXPECT_TRUE(test::SameBits(SoftExtended(d), static_cast<long double>(d)))
          << std::hexfloat << d;
    }
    const auto u = bits >> (bits % 64);
    EXPECT_TRUE(test::SameBits(SoftExtended(static_cast<unsigned long long>(u)),
                               static_cast<long double>(u)));
    const auto v = static_cast<long long>(bits) >> (bits % 64);
    EXPECT_TRUE(test::SameBits(SoftExtended(v), static_cast<long double>(v)));
  }
}

#if defined(__GLIBC__)
// With the processor's own f2xm1 and fyl2xp1 in place of the correctly rounded
// ones, Pow repeats the C library's power (glibc's powl) step for step: the same
// bits on every argument, over the whole domain (the exhaustive gamma test covers
// the library's).
TEST(SoftExtendedAgainstX87, PowWithTheProcessorsInstructionsIsTheCLibrarys) {
  const test::X87PrecisionScope precision;
  const soft::PowSteps hardware{test::HardwareTwoToMinusOne, test::HardwareLogTwoOnePlus};
  OperandSource source(20);
  std::mt19937_64 random(21);
  std::vector<std::pair<long double, long double>> pairs;
  const std::vector<long double> edges = EdgeOperands();
  const long double exponents[] = {0.0L,     1.0L,     2.0L,    3.0L,           -1.0L,
                                   -2.0L,    -3.0L,    4.0L,    0.5L,           -0.5L,
                                   0x1p-80L, 0x1p-79L, 0x1p63L, 0x1p63L + 2.0L, 0x1p64L,
                                   0x1p78L,  0x1p90L,  1e10L,   -1e10L,         10000.0L};
  for (long double x : edges) {
    for (long double y : edges) pairs.emplace_back(x, y);
    for (long double y : exponents) pairs.emplace_back(x, y);
  }
  std::uniform_real_distribution<double> unit(0.0, 2.0);
  std::uniform_real_distribution<double> spread(-60.0, 60.0);
  for (int i = 0; i < 100000 / kShare; ++i) {
    // x anywhere and y of any size; x near 1 and moderate y; x of either sign with
    // integer y.
    pairs.emplace_back(std::fabs(source.Next()), source.Next());
    pairs.emplace_back(static_cast<long double>(unit(random)),
                       static_cast<long double>(spread(random)));
    pairs.emplace_back(source.Next(),
                       static_cast<long double>(static_cast<int>(random() % 200) - 100));
  }
  int failures = 0;
  for (const auto& [x, y] : pairs) {
    // The C library takes the sign of y for x = −∞ from y mod 2^63, so that
    // (−∞)^(−2^63) is +∞; Pow gives +0. The library's bases are never infinite.
    if (std::isinf(x) && x < 0 && std::fabs(y) >= 0x1p63L && std::fabs(y) < 0x1p64L) continue;
    const SoftExtended soft = soft::PowWith(test::FromX87(x), test::FromX87(y), hardware);
    const auto r = Agrees("pow", x, y, soft, std::pow(x, y));
    EXPECT_TRUE(r);
    if (!r && ++failures > 20) FAIL() << "too many differences";
  }
}

#endif  // __GLIBC__

// The correctly rounded instructions of Pow against the processor's: they differ
// by one unit in the last place at most, and only now and then.
TEST(SoftExtendedAgainstX87, PowInstructionsWithinAUnitOfTheProcessors) {
  const test::X87PrecisionScope precision;
  const soft::PowSteps rounded = soft::CorrectlyRoundedPowSteps();
  std::mt19937_64 random(22);
  std::uniform_real_distribution<double> fraction(-0.5, 0.5);
  int differ = 0;
  const int count = 50000 / kShare;
  for (int i = 0; i < count; ++i) {
    const long double f = static_cast<long double>(fraction(random)) *
                          (1.0L + 0x1p-40L * static_cast<long double>(i));
    const long double hw = test::ToX87(test::HardwareTwoToMinusOne(test::FromX87(f)));
    const long double sw = test::ToX87(rounded.twoToMinusOne(test::FromX87(f)));
    if (hw != sw) {
      ++differ;
      EXPECT_EQ(std::nextafter(hw, sw), sw) << std::hexfloat << f;
    }
    const long double z = f * 0x1p-12L;
    const long double hz = test::ToX87(test::HardwareLogTwoOnePlus(test::FromX87(z)));
    const long double sz = test::ToX87(rounded.logTwoOnePlus(test::FromX87(z)));
    if (hz != sz) {
      EXPECT_EQ(std::nextafter(hz, sz), sz) << std::hexfloat << z;
    }
  }
  EXPECT_LT(differ, count / 10);
}

// The library's expressions, operation by operation: the software type gives the
// x87 unit's results.
TEST(SoftExtendedAgainstX87, ToneExpressions) {
  const test::X87PrecisionScope precision;
  namespace ta = tone_arithmetic;
  std::mt19937_64 random(23);
  for (int g = -20000; g <= 20000; ++g) {
    const double gamma = g / 100.0;
    EXPECT_EQ(ta::GammaExponent<SoftExtended>(gamma), ta::GammaExponent<long double>(gamma))
        << gamma;
  }
  for (int i = 0; i < 200000 / kShare; ++i) {
    double gamma = 0;
    const std::uint64_t bits = random();
    std::memcpy(&gamma, &bits, sizeof gamma);
    if (std::isnan(gamma)) continue;
    EXPECT_EQ(ta::GammaExponent<SoftExtended>(gamma), ta::GammaExponent<long double>(gamma))
        << gamma;
  }
  // The per-pixel ratio on entries near every integer, and on extreme ones.
  std::uniform_real_distribution<double> wobble(-1e-12, 1e-12);
  for (int v = 1; v < 256; ++v) {
    for (int target = 0; target <= 256; ++target) {
      const double entries[] = {static_cast<double>(target),
                                std::nextafter(static_cast<double>(target), 0.0),
                                std::nextafter(static_cast<double>(target), 300.0),
                                target * (1.0 + wobble(random)),
                                0.0,
                                1e300,
                                std::numeric_limits<double>::infinity()};
      for (double entry : entries) {
        EXPECT_EQ(ta::GammaValue<SoftExtended>(entry, v), ta::GammaValue<long double>(entry, v))
            << entry << " " << v;
      }
    }
  }
  // Auto levels: every clip count for pixel counts at both ends and at random,
  // negative ones (a wrapped product) included; every scaled value.
  std::vector<std::int64_t> counts;
  for (std::int64_t n = 0; n < 100000; ++n) counts.push_back(n);
  for (int i = 0; i < 200000 / kShare; ++i) counts.push_back(static_cast<std::int32_t>(random()));
  counts.push_back(std::numeric_limits<std::int32_t>::max());
  counts.push_back(std::numeric_limits<std::int32_t>::min());
  for (std::int64_t n : counts) {
    const auto signedCount = static_cast<std::int32_t>(n);
    const auto unsignedCount = static_cast<std::uint32_t>(n);
    EXPECT_EQ(ta::DarkClipCount<SoftExtended>(signedCount),
              ta::DarkClipCount<long double>(signedCount))
        << n;
    EXPECT_EQ(ta::BrightClipCount<SoftExtended>(unsignedCount),
              ta::BrightClipCount<long double>(unsignedCount))
        << n;
  }
  // The range white − black is 1 … 218 (0 takes its own branch); up to 255 here.
  for (int range = 1; range <= 255; ++range) {
    for (int lifted = 0; lifted < 256; ++lifted) {
      EXPECT_EQ(ta::LevelScaled<SoftExtended>(lifted, range),
                ta::LevelScaled<long double>(lifted, range));
    }
  }
}

TEST(SoftExtendedAgainstX87, HistogramStatistics) {
  const test::X87PrecisionScope precision;
  namespace ta = tone_arithmetic;
  std::mt19937_64 random(24);
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint32_t, 256> table{};
    const int first = static_cast<int>(random() % 256);
    const int last = first + static_cast<int>(random() % static_cast<std::uint64_t>(256 - first));
    // Small, large and full-range counts; a few occupied bins or all of them.
    const std::uint64_t limit = i % 3 == 0 ? 4 : (i % 3 == 1 ? 100000 : 0xffffffffu);
    const bool sparse = i % 2 == 0;
    for (int b = first; b <= last; ++b) {
      if (!sparse || random() % 8 == 0)
        table[static_cast<std::size_t>(b)] = static_cast<std::uint32_t>(random() % (limit + 1));
    }
    std::uint64_t total = 0;
    std::uint64_t weighted = 0;
    for (int b = first; b <= last; ++b) {
      total += table[static_cast<std::size_t>(b)];
      weighted += std::uint64_t{table[static_cast<std::size_t>(b)]} * static_cast<std::uint64_t>(b);
    }
    if (total < 2) continue;
    const double mean = ta::HistogramMean<long double>(weighted, total);
    EXPECT_EQ(ta::HistogramMean<SoftExtended>(weighted, total), mean);
    const std::span<const std::uint32_t, 256> counts(table);
    EXPECT_EQ(ta::HistogramStdDev<SoftExtended>(counts, first, last, mean, total),
              ta::HistogramStdDev<long double>(counts, first, last, mean, total));
  }
}

TEST(SoftExtendedAgainstX87, ResampleWeights) {
  const test::X87PrecisionScope precision;
  // Every weight acc / n of the sizes up to 600, and of random larger ones.
  std::mt19937_64 random(25);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> weights;
  for (std::uint32_t n = 1; n <= 600; n += static_cast<std::uint32_t>(kShare)) {
    for (std::uint32_t acc = 0; acc < n; ++acc) weights.emplace_back(acc, n);
  }
  for (int i = 0; i < 200000 / kShare; ++i) {
    const auto n = static_cast<std::uint32_t>(1 + random() % 32767);
    weights.emplace_back(static_cast<std::uint32_t>(random() % n), n);
  }
  for (const auto& [acc, n] : weights) {
    const double w = ResampleWeightIn<long double>(acc, n);
    ASSERT_EQ(ResampleWeightIn<SoftExtended>(acc, n), w) << acc << "/" << n;
    const int d = static_cast<int>(random() % 511) - 255;
    EXPECT_EQ(TruncatedProductIn<SoftExtended>(d, w), TruncatedProductIn<long double>(d, w));
    const auto g = static_cast<std::uint32_t>(1 + random() % 255);
    const auto k = static_cast<std::uint32_t>(random() % g);
    EXPECT_EQ(WeightFallsShort<SoftExtended>(w, k, g), WeightFallsShort<long double>(w, k, g));
  }
  for (int d = -255; d <= 255; d += kShare) {
    for (std::uint32_t n = 1; n <= 255; ++n) {
      for (std::uint32_t acc = 0; acc < n; ++acc) {
        const double w = ResampleWeightIn<long double>(acc, n);
        ASSERT_EQ(TruncatedProductIn<SoftExtended>(d, w), TruncatedProductIn<long double>(d, w))
            << d << " " << acc << "/" << n;
      }
    }
  }
}

#endif  // QV_TEST_HAS_X87

}  // namespace
}  // namespace qv
