// The power function of the software extended type.
//
// Pow gives the bytes of the C library's extended power on x86-64 (glibc's powl),
// which the library's gamma table is defined by: the same special cases, exact
// powering for integer exponents below 4 in magnitude, and, for every other
// exponent, the same sequence of extended-precision steps: the logarithm of x to
// about 78 bits from a table of log(k/16) and a power series, its
// product with y split into 32-bit halves, and 2 to the fraction of that product.
// Each of those steps is one rounding of the extended format, so SoftExtended
// repeats them exactly. Two of them are x87 transcendental instructions, f2xm1
// (2^f − 1) and fyl2xp1 (log2(1 + z)); here they are computed to about 120 bits
// and rounded once, which is what the instructions are specified to approach. The
// processors' own microcode is not correctly rounded in every case, so where it
// misses by a unit in the last place, so does an x87 build against this one (see
// tests/exhaustive/gamma_power_test.cpp for how often that reaches a gamma table).
// One special case is left out: the C library takes the sign of y for x = −∞ from
// y mod 2^63, so that (−∞)^(−2^63) is +∞ there and +0 here; no base of the
// library is infinite.
#include <array>
#include <cstdint>
#include <utility>

#include "frame/soft_extended.h"
#include "frame/soft_extended_parts.h"

namespace qv {

using wide::U128;

namespace {

constexpr SoftExtended Bits(std::uint16_t signExponent, std::uint64_t significand) {
  return SoftExtended::FromBits(signExponent, significand);
}

constexpr SoftExtended kOne = Bits(0x3fff, std::uint64_t{1} << 63);

// ---------------------------------------------------------------------------------
// A wider number for the two transcendental steps: m × 2^exponent, m with bit 127
// set (or zero), truncated at every step (under 2^-126 relative error per step).

struct Wide {
  bool negative = false;
  int exponent = 0;
  U128 m{0, 0};
};

Wide Normalize(bool negative, int exponent, U128 m) {
  if (wide::IsZero(m)) return {};
  const int shift = wide::CountLeadingZeros(m);
  return {negative, exponent - shift, wide::ShiftLeft(m, shift)};
}

Wide FromSoft(SoftExtended x) {
  const soft::Parts p = soft::Unpack(x);
  if (p.kind != soft::Kind::kFinite) return {};
  return Normalize(p.negative, p.exponent, U128{0, p.significand});
}

// The upper half of the 256-bit product.
Wide Multiply(Wide a, Wide b) {
  if (wide::IsZero(a.m) || wide::IsZero(b.m)) return {};
  const U128 hh = wide::Multiply(a.m.hi, b.m.hi);
  const U128 hl = wide::Multiply(a.m.hi, b.m.lo);
  const U128 lh = wide::Multiply(a.m.lo, b.m.hi);
  const U128 ll = wide::Multiply(a.m.lo, b.m.lo);
  // The middle column, with ll's upper half, decides the carry into the upper half.
  U128 middle = wide::Add(U128{0, hl.lo}, U128{0, lh.lo});
  middle = wide::Add(middle, U128{0, ll.hi});
  U128 upper = wide::Add(hh, U128{0, hl.hi});
  upper = wide::Add(upper, U128{0, lh.hi});
  upper = wide::Add(upper, U128{0, middle.hi});
  return Normalize(a.negative != b.negative, a.exponent + b.exponent + 128, upper);
}

Wide Add(Wide a, Wide b) {
  if (wide::IsZero(b.m)) return a;
  if (wide::IsZero(a.m)) return b;
  if (b.exponent > a.exponent || (b.exponent == a.exponent && wide::Less(a.m, b.m)))
    std::swap(a, b);
  // One bit of headroom for the carry.
  const U128 ma = wide::ShiftRightJam(a.m, 1);
  const U128 mb = wide::ShiftRightJam(b.m, 1 + a.exponent - b.exponent);
  const U128 m = a.negative == b.negative ? wide::Add(ma, mb) : wide::Sub(ma, mb);
  return Normalize(a.negative, a.exponent + 1, m);
}

Wide DivideBySmall(Wide a, std::uint64_t n) {
  std::uint64_t r = 0;
  const std::uint64_t hi = wide::Divide(U128{0, a.m.hi}, n, &r);
  const std::uint64_t lo = wide::Divide(U128{r, a.m.lo}, n, &r);
  return Normalize(a.negative, a.exponent, U128{hi, lo});
}

SoftExtended ToSoft(Wide a) {
  if (wide::IsZero(a.m)) return soft::Zero(a.negative);
  return soft::Round(a.negative, a.exponent, a.m, false);
}

const Wide kWideOne{false, -127, U128{std::uint64_t{1} << 63, 0}};
const Wide kWideLn2{false, -128, U128{0xb17217f7d1cf79abu, 0xc9e3b39803f2f6afu}};
const Wide kWideLog2e{false, -127, U128{0xb8aa3b295c17f0bbu, 0xbe87fed0691d3e88u}};

// 2^(j/64) for j = −32 … 32.
const std::array<Wide, 65> kTwoToSixtyFourths = [] {
  constexpr std::array<std::pair<int, U128>, 65> values{{
      {-128, {0xb504f333f9de6484, 0x597d89b3754abe9f}},
      {-128, {0xb6fd91e328d17791, 0x07165f0ddd541a59}},
      {-128, {0xb8fbaf4762fb9ee9, 0x1b879778566b65a1}},
      {-128, {0xbaff5ab2133e45fb, 0x74d519d24593838c}},
      {-128, {0xbd08a39f580c36be, 0xa8811fb66d0faf7a}},
      {-128, {0xbf1799b67a731082, 0xe815d0abcbf0b850}},
      {-128, {0xc12c4cca66709456, 0x7c457d59a50087b5}},
      {-128, {0xc346ccda24976407, 0x20ec856128b83a42}},
      {-128, {0xc5672a115506dadd, 0x3e2ad0c964dd9f37}},
      {-128, {0xc78d74c8abb9b15c, 0xc13a2e3976c0277e}},
      {-128, {0xc9b9bd866e2f27a2, 0x80e1f92a0511697e}},
      {-128, {0xcbec14fef2727c5c, 0xf4907c8f45ebf6dc}},
      {-128, {0xce248c151f8480e3, 0xe235838f95f2c6ed}},
      {-128, {0xd06333daef2b2594, 0xd6d45c6559a4d502}},
      {-128, {0xd2a81d91f12ae45a, 0x12248e57c3de4028}},
      {-128, {0xd4f35aabcfedfa1f, 0x5921deffa6262c5a}},
      {-128, {0xd744fccad69d6af4, 0x39a68bb9902d3fde}},
      {-128, {0xd99d15c278afd7b5, 0xfe873deca3e12bab}},
      {-128, {0xdbfbb797daf23755, 0x3d840d5a9e29aa64}},
      {-128, {0xde60f4825e0e9123, 0xdd07a2d9e8466859}},
      {-128, {0xe0ccdeec2a94e111, 0x065895048dd333ca}},
      {-128, {0xe33f8972be8a5a51, 0x09bfe90795980eec}},
      {-128, {0xe5b906e77c8348a8, 0x1e5e8f4a4edbb0ec}},
      {-128, {0xe8396a503c4bdc68, 0x791790d0ac70c7dd}},
      {-128, {0xeac0c6e7dd24392e, 0xd02d75b3706e54fa}},
      {-128, {0xed4f301ed9942b84, 0x600d2db6a64bfb12}},
      {-128, {0xefe4b99bdcdaf5cb, 0x46561cf6948db912}},
      {-128, {0xf281773c59ffb139, 0xe8980a9cc8f47a4b}},
      {-128, {0xf5257d152486cc2c, 0x7b9d0c7aed980fc3}},
      {-128, {0xf7d0df730ad13bb8, 0xfe90d496d60fb6ea}},
      {-128, {0xfa83b2db722a033a, 0x7c25bb14315d7fcc}},
      {-128, {0xfd3e0c0cf486c174, 0x853f3a5931e0ee03}},
      {-127, {0x8000000000000000, 0x0000000000000000}},
      {-127, {0x8164d1f3bc030773, 0x7be56527bd14def4}},
      {-127, {0x82cd8698ac2ba1d7, 0x3e2a475b46520bff}},
      {-127, {0x843a28c3acde4046, 0x1af92eca13fd1582}},
      {-127, {0x85aac367cc487b14, 0xc5c95b8c2154c1b2}},
      {-127, {0x871f61969e8d1010, 0x3a1727c57b52a956}},
      {-127, {0x88980e8092da8527, 0x5df8d76c98c67562}},
      {-127, {0x8a14d575496efd9a, 0x080ca1d92c3680c2}},
      {-127, {0x8b95c1e3ea8bd6e6, 0xfbe4628758a53c90}},
      {-127, {0x8d1adf5b7e5ba9e5, 0xb4c7b4968e41ad36}},
      {-127, {0x8ea4398b45cd53c0, 0x2dc0144c8783d4c5}},
      {-127, {0x9031dc431466b1dc, 0x775814a8494e87e2}},
      {-127, {0x91c3d373ab11c336, 0x0fd6d8e0ae5ac9d8}},
      {-127, {0x935a2b2f13e6e92b, 0xd339940e9d924ee7}},
      {-127, {0x94f4efa8fef70961, 0x2e8afad12551de54}},
      {-127, {0x96942d3720185a00, 0x48ea9b683a9c22c4}},
      {-127, {0x9837f0518db8a96f, 0x46ad23182e42f6f6}},
      {-127, {0x99e0459320b7fa64, 0xe43086cb34b5fcae}},
      {-127, {0x9b8d39b9d54e5538, 0xa2a817a2a3cc3f1f}},
      {-127, {0x9d3ed9a72cffb750, 0xde494cf050e99b0b}},
      {-127, {0x9ef5326091a111ad, 0xa0911f09ebb9fdd1}},
      {-127, {0xa0b0510fb9714fc2, 0x192dc79edb0fd9a9}},
      {-127, {0xa27043030c496818, 0x9b7a04ef80cfdea7}},
      {-127, {0xa43515ae09e6809e, 0x0d1db4831781e1ee}},
      {-127, {0xa5fed6a9b15138ea, 0x1cbd7f621710701b}},
      {-127, {0xa7cd93b4e9653569, 0x9ec5b4d5039f72af}},
      {-127, {0xa9a15ab4ea7c0ef8, 0x541e24ec3531fa73}},
      {-127, {0xab7a39b5a93ed337, 0x658023b2759e0079}},
      {-127, {0xad583eea42a14ac6, 0x4980a8c8f59a2ec4}},
      {-127, {0xaf3b78ad690a4374, 0xdf26101ccbb35032}},
      {-127, {0xb123f581d2ac258f, 0x87d037e96d215d8e}},
      {-127, {0xb311c412a9112489, 0x3ecf14dc798a519b}},
      {-127, {0xb504f333f9de6484, 0x597d89b3754abe9f}},
  }};
  std::array<Wide, 65> table{};
  for (std::size_t i = 0; i < values.size(); ++i)
    table[i] = {false, values[i].first, values[i].second};
  return table;
}();

// e^t − 1 for |t| < 1/128 by its series, t (1 + t/2 (1 + t/3 (…))).
Wide ExpMinusOneSmall(Wide t) {
  Wide p = kWideOne;
  for (std::uint64_t n = 14; n >= 2; --n) p = Add(kWideOne, DivideBySmall(Multiply(t, p), n));
  return Multiply(t, p);
}

// 2^f − 1, |f| ≤ 1, correctly rounded (the x87 f2xm1).
SoftExtended TwoToMinusOne(SoftExtended f) {
  if (f.IsZero() || f.IsNaN()) return f;
  // f = j/64 + r with |r| ≤ 1/128: 2^f − 1 = 2^(j/64) × (1 + (e^(r ln 2) − 1)) − 1.
  // The power's fraction lies within 1/2 (and a little) of 0; j stays in the table.
  const auto nearest =
      (f * SoftExtended(64.0) + (f.SignBit() ? SoftExtended(-0.5) : SoftExtended(0.5)))
          .TruncateToInt64();
  const int j = static_cast<int>(nearest < -32 ? -32 : (nearest > 32 ? 32 : nearest));
  const Wide r = Add(FromSoft(f), FromSoft(-SoftExtended(j) / SoftExtended(64.0)));
  const Wide small = ExpMinusOneSmall(Multiply(r, kWideLn2));
  if (j == 0) return ToSoft(small);
  const Wide power = kTwoToSixtyFourths[static_cast<std::size_t>(j + 32)];
  const Wide scaled = Add(power, Multiply(power, small));
  Wide minusOne = kWideOne;
  minusOne.negative = true;
  return ToSoft(Add(scaled, minusOne));
}

// log2(1 + z) for |z| < 2^-8, correctly rounded (the x87 fyl2xp1 with y = 1, for
// the small arguments the power gives it).
SoftExtended LogTwoOnePlus(SoftExtended z) {
  if (z.IsZero() || z.IsNaN()) return z;
  // ln(1 + z) = z (1 − z (1/2 − z (1/3 − …))), 1/n − z p from the inside out.
  const Wide w = FromSoft(z);
  Wide p = DivideBySmall(kWideOne, 18);
  for (std::uint64_t n = 17; n >= 1; --n) {
    Wide term = Multiply(w, p);
    term.negative = !term.negative;
    p = Add(DivideBySmall(kWideOne, n), term);
  }
  return ToSoft(Multiply(Multiply(w, p), kWideLog2e));
}

// ---------------------------------------------------------------------------------
// The extended-format steps of the power, as the x87 code performs them.

SoftExtended Abs(SoftExtended x) {
  return SoftExtended::FromBits(static_cast<std::uint16_t>(x.SignExponent() & 0x7fffu),
                                x.Significand());
}

// x with the low bits of its significand cleared: keep the upper `bits` bits.
SoftExtended KeepHighBits(SoftExtended x, int bits) {
  const std::uint64_t mask = ~std::uint64_t{0} << (64 - bits);
  return SoftExtended::FromBits(x.SignExponent(), x.Significand() & mask);
}

// Round half away from zero to an integer (roundl).
SoftExtended RoundHalfAway(SoftExtended x) {
  const soft::Parts p = soft::Unpack(x);
  if (p.kind != soft::Kind::kFinite || p.exponent >= 0) return x;  // already an integer
  if (p.exponent < -64) return soft::Zero(p.negative);             // below 1/2
  std::uint64_t whole = p.exponent == -64 ? 0 : p.significand >> -p.exponent;
  const std::uint64_t half = std::uint64_t{1} << (-p.exponent - 1);
  const std::uint64_t fraction =
      p.exponent == -64 ? p.significand : p.significand & ((half << 1) - 1);
  if (fraction >= half) ++whole;
  if (whole == 0) return soft::Zero(p.negative);
  const SoftExtended magnitude(static_cast<unsigned long long>(whole));
  return p.negative ? -magnitude : magnitude;
}

// x × 2^n for an integer n (fscale), rounded once where the result leaves the
// normal range.
SoftExtended Scale(SoftExtended x, SoftExtended n) {
  const soft::Parts p = soft::Unpack(x);
  if (p.kind != soft::Kind::kFinite) return x;
  const SoftExtended limit(40000.0);  // past every exponent: 0 or infinity
  const int k = n > limit ? 40000 : (n < -limit ? -40000 : static_cast<int>(n));
  return soft::Round(p.negative, p.exponent + k, U128{0, p.significand}, false);
}

// (hi, lo) += x, a double-extended sum (the helper's acc_split).
void Accumulate(SoftExtended& hi, SoftExtended& lo, SoftExtended x) {
  const SoftExtended thi = hi + x;
  const SoftExtended tlo = (hi - thi) + x + lo;
  hi = thi + tlo;
  lo = (thi - hi) + tlo;
}

struct LogPair {
  SoftExtended hi;
  SoftExtended lo;
};

// The high and low parts of −log(k/16), k = 12 … 24.
const std::array<LogPair, 13> kLogTable{{
    {Bits(0x3ffd, 0x934b1089a6dc93c2), Bits(0xbfbb, 0x82913127eaac7aba)},
    {Bits(0x3ffc, 0xd49f69e456cf1b79), Bits(0x3fbb, 0xbea77a5c80dccdcf)},
    {Bits(0x3ffc, 0x88bc74113f23def2), Bits(0xbfbb, 0xc74be038d217e1c4)},
    {Bits(0x3ffb, 0x842cc5acf1d03445), Bits(0x3fb8, 0xff66fd40cdcb04bf)},
    {Bits(0x8000, 0), Bits(0x0000, 0)},
    {Bits(0xbffa, 0xf85186008b15330c), Bits(0x3fb7, 0xcda3a4453343b396)},
    {Bits(0xbffb, 0xf1383b7157972f4f), Bits(0xbfba, 0xa87ffe1fe9e155dc)},
    {Bits(0xbffc, 0xaff983853c9e9e44), Bits(0x3fbb, 0xc1df5f8dedc45019)},
    {Bits(0xbffc, 0xe47fbe3cd4d10d61), Bits(0xbfba, 0xbb03de5ff734495c)},
    {Bits(0xbffd, 0x8b3ae55d5d30701d), Bits(0x3fba, 0xce0aa3be4747dc10)},
    {Bits(0xbffd, 0xa30c5e10e2f613e8), Bits(0xbfbc, 0xb7b37b33c734415e)},
    {Bits(0xbffd, 0xb9cebfb5de8034e7), Bits(0xbfba, 0x9314feb4fbde5aae)},
    {Bits(0xbffd, 0xcf991f65fcc25f96), Bits(0x3fbc, 0x9728990bfadde7e6)},
}};

constexpr SoftExtended kLog2eHigh = Bits(0x3fff, 0xb8aa3b2900000000);  // its upper 32 bits
constexpr SoftExtended kLog2eLow = Bits(0x3fde, 0xb82fe1777d0ffda1);   // the rest
constexpr SoftExtended kLog2e = Bits(0x3fff, 0xb8aa3b295c17f0bc);
constexpr SoftExtended kTwoThirdsBelow = Bits(0x3ffe, 0xaaaaaaaaaaaaaaaa);
constexpr SoftExtended kThirdHigh = Bits(0x3ffd, 0xaaaa000000000000);
constexpr SoftExtended kThirdLow = Bits(0x3fed, 0xaaaaaaaaaaaaaaaa);

// x^y for finite x > 0 and finite 2^-79 ≤ |y| ≤ 2^78.
SoftExtended PowPositive(SoftExtended x, SoftExtended y, const soft::PowSteps& steps) {
  // x = 2^exponent × fraction with fraction in (2/3, 4/3].
  const soft::Parts px = soft::Unpack(x);
  int exponent = px.exponent + 64;
  SoftExtended fraction = SoftExtended::FromBits(soft::kExponentBias - 1, px.significand);
  if (fraction <= kTwoThirdsBelow) {
    fraction = fraction * SoftExtended(2.0);
    --exponent;
  }
  // log(fraction) from the table entry for k/16 nearest 1/fraction, and the series
  // of log(1 + w) for w = fraction × k/16 − 1 in (−1/25, 1/25).
  const int k = static_cast<int>(SoftExtended(16.0) / fraction + SoftExtended(0.5));
  SoftExtended logHi = kLogTable[static_cast<std::size_t>(k - 12)].hi;
  SoftExtended logLo = kLogTable[static_cast<std::size_t>(k - 12)].lo;
  SoftExtended fractionLow(0.0);
  if (k != 16) {
    // The low 5 bits make the product by k/16 exact; their share is added back
    // as log2(e) × fractionLow.
    const SoftExtended masked = KeepHighBits(fraction, 59);
    fractionLow = (fraction - masked) / masked;
    fraction = masked * (SoftExtended(k) / SoftExtended(16.0));
  }
  const SoftExtended w = fraction - kOne;
  const SoftExtended wHigh = KeepHighBits(w, 16);  // its powers are exact
  const SoftExtended wLow = w - wHigh;
  SoftExtended term = wHigh;
  Accumulate(logHi, logLo, term);
  term = term * -wHigh;
  Accumulate(logHi, logLo, term / SoftExtended(2.0));
  term = term * -wHigh;
  Accumulate(logHi, logLo, term * kThirdHigh);
  Accumulate(logHi, logLo, term * kThirdLow);
  term = term * -wHigh;
  Accumulate(logHi, logLo, term / SoftExtended(4.0));
  for (int i = 5; i <= 17; ++i) {
    term = term * -wHigh;
    Accumulate(logHi, logLo, term / SoftExtended(i));
  }

  // To base 2, the first product exact through 32-bit halves.
  const SoftExtended logHi32 = KeepHighBits(logHi, 32);
  const SoftExtended logLo64 = (logHi - logHi32) + logLo;
  const SoftExtended log2Hi1 = logHi32 * kLog2eHigh;
  const SoftExtended log2Lo1 = logLo64 * kLog2eHigh + logHi * kLog2eLow;
  SoftExtended log2Hi = log2Hi1 + log2Lo1;
  SoftExtended log2Lo = (log2Hi1 - log2Hi) + log2Lo1;
  // The share of wLow and of the masked bits.
  Accumulate(log2Hi, log2Lo, steps.logTwoOnePlus(wLow / (kOne + wHigh)));
  Accumulate(log2Hi, log2Lo, fractionLow * kLog2e);

  // log2(x) = exponent + the fraction's logarithm, then × y in 32-bit halves.
  const SoftExtended whole(exponent);
  const SoftExtended log2xHi = whole + log2Hi;
  const SoftExtended log2xLo = ((whole - log2xHi) + log2Hi) + log2Lo;
  const SoftExtended log2xHi32 = KeepHighBits(log2xHi, 32);
  const SoftExtended log2xLo64 = (log2xHi - log2xHi32) + log2xLo;
  const SoftExtended yHi32 = KeepHighBits(y, 32);
  const SoftExtended yLo32 = y - yHi32;
  const SoftExtended resultHi = log2xHi32 * yHi32;
  const SoftExtended resultLo = log2xHi32 * yLo32 + log2xLo64 * y;

  // 2^(integer + fraction); a huge integer part leaves the fraction out.
  const SoftExtended resultWhole = RoundHalfAway(resultHi);
  SoftExtended resultFraction = resultHi - resultWhole + resultLo;
  if (Abs(resultWhole) > SoftExtended(16500.0)) resultFraction = SoftExtended(0.0);
  const SoftExtended result = steps.twoToMinusOne(resultFraction) + kOne;
  return Scale(result, resultWhole);
}

}  // namespace

soft::PowSteps soft::CorrectlyRoundedPowSteps() { return {TwoToMinusOne, LogTwoOnePlus}; }

SoftExtended Pow(SoftExtended x, SoftExtended y) {
  static const soft::PowSteps steps = soft::CorrectlyRoundedPowSteps();
  return soft::PowWith(x, y, steps);
}

SoftExtended soft::PowWith(SoftExtended x, SoftExtended y, const PowSteps& steps) {
  const soft::Parts px = soft::Unpack(x);
  const soft::Parts py = soft::Unpack(y);
  if (py.kind == soft::Kind::kZero) return kOne;
  if (px.kind == soft::Kind::kNaN || py.kind == soft::Kind::kNaN) {
    if (x == kOne) return kOne;
    return x + y;
  }
  if (py.kind == soft::Kind::kInfinity) {
    const SoftExtended magnitude = Abs(x);
    if (magnitude == kOne) return kOne;
    return (magnitude < kOne) != py.negative ? soft::Zero(false) : soft::Infinity(false);
  }
  // Whether y is an odd integer (a y of 2^64 or more is even).
  const auto oddInteger = [&] {
    if (py.exponent >= 1) return false;
    if (py.exponent == 0) return (py.significand & 1u) != 0;
    if (py.exponent <= -64) return false;
    const std::uint64_t fractionBits = ~std::uint64_t{0} >> (64 + py.exponent);
    if ((py.significand & fractionBits) != 0) return false;
    return ((py.significand >> -py.exponent) & 1u) != 0;
  };
  if (px.kind == soft::Kind::kZero) {
    const bool negative = px.negative && oddInteger();
    return py.negative ? soft::Infinity(negative) : soft::Zero(negative);
  }
  if (px.kind == soft::Kind::kInfinity) {
    const bool negative = px.negative && oddInteger();
    return py.negative ? soft::Zero(negative) : soft::Infinity(negative);
  }

  const SoftExtended magnitudeY = Abs(y);
  SoftExtended exponent = y;
  const bool isInteger = py.exponent >= 0 || RoundHalfAway(y) == y;
  if (magnitudeY >= SoftExtended(0x1p78)) {
    exponent = py.negative ? SoftExtended(-0x1p78) : SoftExtended(0x1p78);
  } else if (isInteger && magnitudeY < SoftExtended(4.0)) {
    // Binary powering of y = ±1, ±2, ±3, after 1/x for a negative y.
    SoftExtended base = py.negative ? kOne / x : x;
    auto n = static_cast<unsigned>(magnitudeY.TruncateToInt64());
    if ((n & 1u) == 0) base = Abs(base);
    SoftExtended result = kOne;
    while (n != 0) {
      if ((n & 1u) != 0) result = Abs(result) * base;
      base = Abs(base) * base;
      n >>= 1;
    }
    return result;
  } else if (!isInteger && magnitudeY < SoftExtended(0x1p-79)) {
    exponent = py.negative ? SoftExtended(-0x1p-79) : SoftExtended(0x1p-79);
  }
  if (!px.negative) return PowPositive(x, exponent, steps);
  // A negative x: an integer y gives the sign of its parity, any other a NaN.
  if (!isInteger) return soft::DefaultNaN();
  const SoftExtended result = PowPositive(Abs(x), exponent, steps);
  return oddInteger() ? -result : result;
}

}  // namespace qv
