#include "frame/soft_extended.h"

#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "frame/soft_extended_parts.h"

namespace qv {

using wide::U128;

namespace soft {

SoftExtended Infinity(bool negative) {
  return SoftExtended::FromBits(
      static_cast<std::uint16_t>((negative ? 0x8000u : 0u) | kExponentMask),
      std::uint64_t{1} << 63);
}

SoftExtended DefaultNaN() { return SoftExtended::FromBits(0xffffu, std::uint64_t{3} << 62); }

SoftExtended Zero(bool negative) { return SoftExtended::FromBits(negative ? 0x8000u : 0u, 0u); }

}  // namespace soft

using soft::Kind;
using soft::Parts;

namespace {

SoftExtended QuietNaN(SoftExtended x) {
  return SoftExtended::FromBits(x.SignExponent(), x.Significand() | (std::uint64_t{1} << 62));
}

// The NaN an operation on a NaN gives: the quieted NaN operand, of two the one with
// the larger significand.
SoftExtended PropagateNaN(SoftExtended a, SoftExtended b) {
  const bool aNaN = a.IsNaN();
  const bool bNaN = b.IsNaN();
  if (aNaN && bNaN) {
    const std::uint64_t qa = a.Significand() | (std::uint64_t{1} << 62);
    const std::uint64_t qb = b.Significand() | (std::uint64_t{1} << 62);
    return QuietNaN(qb > qa ? b : a);
  }
  return QuietNaN(aNaN ? a : b);
}

SoftExtended AddMagnitudes(Parts a, Parts b, bool subtract) {
  // a holds the larger magnitude. Both significands sit at bits 126 … 63, a bit of
  // headroom above for the carry and 63 bits below for the aligned operand.
  if (b.exponent > a.exponent || (b.exponent == a.exponent && b.significand > a.significand)) {
    std::swap(a, b);
    if (subtract) a.negative = !a.negative;
  }
  const U128 ma = wide::ShiftLeft(U128{0, a.significand}, 63);
  const U128 mb =
      wide::ShiftRightJam(wide::ShiftLeft(U128{0, b.significand}, 63), a.exponent - b.exponent);
  const int exponent = a.exponent - 63;
  if (subtract) {
    const U128 difference = wide::Sub(ma, mb);
    if (wide::IsZero(difference)) return soft::Zero(false);  // x − x is +0 when rounding to nearest
    return soft::Round(a.negative, exponent, difference, false);
  }
  return soft::Round(a.negative, exponent, wide::Add(ma, mb), false);
}

SoftExtended Sum(SoftExtended x, SoftExtended y, bool negateY) {
  Parts a = soft::Unpack(x);
  Parts b = soft::Unpack(y);
  if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) return PropagateNaN(x, y);
  if (negateY) b.negative = !b.negative;
  if (a.kind == Kind::kInfinity || b.kind == Kind::kInfinity) {
    if (a.kind == Kind::kInfinity && b.kind == Kind::kInfinity && a.negative != b.negative) {
      return soft::DefaultNaN();
    }
    return soft::Infinity(a.kind == Kind::kInfinity ? a.negative : b.negative);
  }
  if (a.kind == Kind::kZero && b.kind == Kind::kZero) return soft::Zero(a.negative && b.negative);
  if (b.kind == Kind::kZero) return x;
  if (a.kind == Kind::kZero) return negateY ? -y : y;
  const bool subtract = a.negative != b.negative;
  b.negative = a.negative;
  return AddMagnitudes(a, b, subtract);
}

}  // namespace

SoftExtended::SoftExtended(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int field = static_cast<int>((bits >> 52) & 0x7ffu);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint16_t sign = negative ? 0x8000u : 0u;
  if (field == 0x7ff) {
    // Infinity, or a NaN whose payload moves to the top of the wider significand.
    *this = FromBits(static_cast<std::uint16_t>(sign | soft::kExponentMask),
                     (std::uint64_t{1} << 63) | (fraction << 11));
    return;
  }
  if (field == 0) {
    if (fraction == 0) {
      *this = soft::Zero(negative);
      return;
    }
    // A double denormal is a normal number here.
    *this = soft::Round(negative, -1074, U128{0, fraction}, false);
    return;
  }
  *this = FromBits(static_cast<std::uint16_t>(sign | (field - 1023 + soft::kExponentBias)),
                   (std::uint64_t{1} << 63) | (fraction << 11));
}

SoftExtended::SoftExtended(long long value) {
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1u : static_cast<std::uint64_t>(value);
  *this = magnitude == 0 ? soft::Zero(false) : soft::Round(negative, 0, U128{0, magnitude}, false);
}

SoftExtended::SoftExtended(unsigned long long value) {
  *this = value == 0 ? soft::Zero(false) : soft::Round(false, 0, U128{0, value}, false);
}

bool SoftExtended::IsNaN() const { return soft::Unpack(*this).kind == Kind::kNaN; }
bool SoftExtended::IsInf() const { return soft::Unpack(*this).kind == Kind::kInfinity; }
bool SoftExtended::IsZero() const { return soft::Unpack(*this).kind == Kind::kZero; }

SoftExtended::operator double() const {
  const Parts p = soft::Unpack(*this);
  const std::uint64_t sign = p.negative ? std::uint64_t{1} << 63 : 0u;
  std::uint64_t bits = sign;
  switch (p.kind) {
    case Kind::kZero: break;
    case Kind::kInfinity: bits |= std::uint64_t{0x7ff} << 52; break;
    case Kind::kNaN:
      bits |= (std::uint64_t{0x7ff} << 52) | (std::uint64_t{1} << 51) |
              ((p.significand >> 11) & ((std::uint64_t{1} << 52) - 1));
      break;
    case Kind::kFinite: {
      // significand × 2^exponent, bit 63 set: the double's exponent field, and how
      // many low bits the 53-bit significand drops (more below the normal range).
      int field = p.exponent + 63 + 1023;
      int drop = 11;
      if (field <= 0) {
        drop += 1 - field;
        field = 0;
      }
      std::uint64_t kept = 0;
      bool half = false;
      bool beyond = false;
      if (drop >= 64) {
        half = drop == 64;
        beyond = drop == 64 ? (p.significand << 1) != 0 : true;
      } else {
        kept = p.significand >> drop;
        const std::uint64_t rest = p.significand << (64 - drop);
        half = (rest >> 63) != 0;
        beyond = (rest << 1) != 0;
      }
      if (half && (beyond || (kept & 1u) != 0)) ++kept;
      // A carry out of the 53 bits, or out of the denormals, lifts the exponent.
      if (field == 0) {
        bits |= kept;  // kept ≤ 2^52, where 2^52 is the smallest normal double
      } else {
        if ((kept >> 53) != 0) {
          kept >>= 1;
          ++field;
        }
        if (field >= 0x7ff) {
          bits |= std::uint64_t{0x7ff} << 52;
        } else {
          bits |=
              (static_cast<std::uint64_t>(field) << 52) | (kept & ((std::uint64_t{1} << 52) - 1));
        }
      }
      break;
    }
  }
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::int64_t SoftExtended::TruncateToInt64() const {
  constexpr std::int64_t kIndefinite = INT64_MIN;
  const Parts p = soft::Unpack(*this);
  if (p.kind == Kind::kZero) return 0;
  if (p.kind != Kind::kFinite) return kIndefinite;
  if (p.exponent <= -64) return 0;          // |x| < 1
  if (p.exponent >= 0) return kIndefinite;  // |x| ≥ 2^63
  const std::uint64_t magnitude = p.significand >> -p.exponent;
  if ((magnitude >> 63) != 0) return kIndefinite;
  return p.negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

int SoftExtended::Compare(SoftExtended a, SoftExtended b) {
  const Parts pa = soft::Unpack(a);
  const Parts pb = soft::Unpack(b);
  if (pa.kind == Kind::kNaN || pb.kind == Kind::kNaN) return 2;
  if (pa.kind == Kind::kZero && pb.kind == Kind::kZero) return 0;
  // A magnitude key that orders every value that is not a NaN.
  const auto key = [](Parts p) {
    if (p.kind == Kind::kZero) return U128{0, 0};
    if (p.kind == Kind::kInfinity) return U128{~std::uint64_t{0}, ~std::uint64_t{0}};
    return U128{static_cast<std::uint64_t>(p.exponent + 0x10000), p.significand};
  };
  const int sa = pa.kind == Kind::kZero ? 0 : (pa.negative ? -1 : 1);
  const int sb = pb.kind == Kind::kZero ? 0 : (pb.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  const U128 ka = key(pa);
  const U128 kb = key(pb);
  if (!wide::Less(ka, kb) && !wide::Less(kb, ka)) return 0;
  const bool smaller = wide::Less(ka, kb);
  return (smaller != (sa < 0)) ? -1 : 1;
}

SoftExtended operator+(SoftExtended a, SoftExtended b) { return Sum(a, b, false); }
SoftExtended operator-(SoftExtended a, SoftExtended b) { return Sum(a, b, true); }

SoftExtended operator*(SoftExtended x, SoftExtended y) {
  const Parts a = soft::Unpack(x);
  const Parts b = soft::Unpack(y);
  if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) return PropagateNaN(x, y);
  const bool negative = a.negative != b.negative;
  if (a.kind == Kind::kInfinity || b.kind == Kind::kInfinity) {
    if (a.kind == Kind::kZero || b.kind == Kind::kZero) return soft::DefaultNaN();
    return soft::Infinity(negative);
  }
  if (a.kind == Kind::kZero || b.kind == Kind::kZero) return soft::Zero(negative);
  return soft::Round(negative, a.exponent + b.exponent,
                     wide::Multiply(a.significand, b.significand), false);
}

SoftExtended operator/(SoftExtended x, SoftExtended y) {
  const Parts a = soft::Unpack(x);
  const Parts b = soft::Unpack(y);
  if (a.kind == Kind::kNaN || b.kind == Kind::kNaN) return PropagateNaN(x, y);
  const bool negative = a.negative != b.negative;
  if (a.kind == Kind::kInfinity) {
    return b.kind == Kind::kInfinity ? soft::DefaultNaN() : soft::Infinity(negative);
  }
  if (b.kind == Kind::kInfinity) return soft::Zero(negative);
  if (b.kind == Kind::kZero)
    return a.kind == Kind::kZero ? soft::DefaultNaN() : soft::Infinity(negative);
  if (a.kind == Kind::kZero) return soft::Zero(negative);
  // (ma × 2^64) / mb lies in (2^63, 2^65): its top bit, then 64 bits from one
  // 128 / 64 division, then one more bit from the remainder.
  std::uint64_t ma = a.significand;
  const std::uint64_t mb = b.significand;
  const std::uint64_t top = ma >= mb ? 1u : 0u;
  if (top != 0) ma -= mb;
  std::uint64_t remainder = 0;
  const std::uint64_t q = wide::Divide(U128{ma, 0}, mb, &remainder);
  const bool half = remainder >= mb - remainder;  // 2 × remainder ≥ mb
  const std::uint64_t left = half ? remainder - (mb - remainder) : remainder * 2u;
  const U128 quotient{(top << 1) | (q >> 63), (q << 1) | (half ? 1u : 0u)};
  return soft::Round(negative, a.exponent - b.exponent - 65, quotient, left != 0);
}

SoftExtended Sqrt(SoftExtended x) {
  const Parts a = soft::Unpack(x);
  if (a.kind == Kind::kNaN) return QuietNaN(x);
  if (a.kind == Kind::kZero) return x;
  if (a.negative) return soft::DefaultNaN();
  if (a.kind == Kind::kInfinity) return x;
  // m × 2^e with e even and m in [2^126, 2^128); its integer root r lies in
  // [2^63, 2^64).
  const bool odd = (a.exponent & 1) != 0;
  const U128 m = wide::ShiftLeft(U128{0, a.significand}, odd ? 63 : 64);
  const int exponent = a.exponent - (odd ? 63 : 64);
  // Bit by bit: r² ≤ m at every step, remainder = m − r².
  std::uint64_t root = 0;
  U128 remainder{0, 0};
  U128 rest = m;
  for (int i = 0; i < 64; ++i) {
    // Bring down the next two bits of m.
    remainder = wide::Add(wide::ShiftLeft(remainder, 2), U128{0, rest.hi >> 62});
    rest = wide::ShiftLeft(rest, 2);
    // Try root × 2 + 1: it fits when (4 × root + 1) ≤ remainder.
    const U128 trial = wide::Add(wide::ShiftLeft(U128{0, root}, 2), U128{0, 1});
    root <<= 1;
    if (!wide::Less(remainder, trial)) {
      remainder = wide::Sub(remainder, trial);
      root |= 1u;
    }
  }
  // The root lies above root + 1/2 exactly when the remainder passes root; it is
  // never exactly there.
  const bool half = wide::Less(U128{0, root}, remainder);
  const U128 scaled{root >> 63, (root << 1) | (half ? 1u : 0u)};
  return soft::Round(false, exponent / 2 - 1, scaled, !wide::IsZero(remainder));
}

}  // namespace qv
