// Fuzz target of the C interface, as a host calls it: a consistent image (header
// fields, colour table and rows) in a block of exactly its size, any depth and
// header size, one operation with arguments chosen by the input, and optionally the
// Nth allocation of the call refused.
//
// Checked after every call: nothing outside the block is touched (the sanitizers
// see the block's exact size), a refused call leaves the block as it was (only the
// fields a normalisation fills in may have changed, and only to what it fills in)
// and makes no report, a geometry result is a complete new block, and once every
// block is released the manager's count and total are where they began.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "qvimage.h"
#include "qvmemory.h"

namespace {

constexpr std::uint16_t kFlags = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT;
constexpr std::uint64_t kMaxBlock = 1u << 17;  // keeps every run fast

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

template <class T>
T Load(const std::uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
template <class T>
void Store(std::uint8_t* p, std::size_t offset, T v) {
  std::memcpy(p + offset, &v, sizeof v);
}

std::uint64_t Stride(std::uint32_t width, std::uint32_t bits) {
  return (std::uint64_t{width} * bits + 31u) / 32u * 4u;
}
std::uint64_t Colours(std::uint32_t clrUsed, std::uint32_t bits) {
  if (clrUsed != 0) return clrUsed;
  return bits <= 8 ? (std::uint64_t{1} << bits) : 0u;
}
std::uint32_t Magnitude(std::int32_t v) {
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}
// The bytes a header describes: header, colour table and |height| rows.
std::uint64_t DescribedBytes(const std::uint8_t* block) {
  const auto size = Load<std::uint32_t>(block, 0);
  const auto width = Load<std::int32_t>(block, 4);
  const auto height = Load<std::int32_t>(block, 8);
  const auto bits = Load<std::uint16_t>(block, 14);
  const auto clrUsed = Load<std::uint32_t>(block, 32);
  return std::uint64_t{size} + 4u * Colours(clrUsed, bits) +
         Stride(width < 0 ? 0u : static_cast<std::uint32_t>(width), bits) * Magnitude(height);
}

// Allocation refusal: the Nth allocation (0 first) of the call, or none.
struct Refusal {
  std::int64_t refuseAt = -1;
  std::int64_t seen = 0;
};
std::int32_t QVMM_API Hook(std::uint16_t, std::uint32_t, void* user) {
  auto* r = static_cast<Refusal*>(user);
  return r->seen++ == r->refuseAt ? 0 : 1;
}

std::uint32_t g_reports = 0;
std::int16_t QVIP_API Progress(std::uint32_t, std::int32_t, std::int32_t) {
  ++g_reports;
  return 1;
}

enum class Result { kDone, kRefused, kUnknown };

struct Call {
  Result result = Result::kUnknown;
  void* replaced = nullptr;  // a geometry call's new block
};

Call Run(qvfuzz::FuzzInput& in, std::uint8_t* image) {
  const auto channels = in.Take<std::uint16_t>();
  const auto op = in.InRange(0, 15);
  const auto status = [](bool done) { return done ? Result::kDone : Result::kRefused; };
  Call call;
  switch (op) {
    case 0: call.result = status(QVIP_MAPINVERT(image, 0, channels) == 1); break;
    case 1:
      call.result = status(QVIP_MAPPOSTERIZE(image, 0, channels, in.Take<std::int16_t>()) == 1);
      break;
    case 2:
      call.result = status(QVIP_MAPTHRESHOLD(image, 0, channels, in.Take<std::int16_t>()) == 1);
      break;
    case 3: {
      const auto first = in.Take<std::uint16_t>();
      call.result = status(QVIP_MAPSWAP(image, 0, first, in.Take<std::uint16_t>()) == 1);
      break;
    }
    case 4: call.result = status(QVIP_DESATURATE(image, 0) == 1); break;
    case 5: {
      std::array<std::uint32_t, 256> counts{};
      counts.fill(0xA5A5A5A5u);
      const auto before = counts;
      const bool done = QVIP_HISTOGRAM(image, in.Take<std::int16_t>(), counts.data()) == 1;
      // A refused image leaves the table alone; a refused type clears it first.
      const std::array<std::uint32_t, 256> zero{};
      if (!done) FUZZ_CHECK(counts == before || counts == zero);
      QVIP_HISTOGRAMSTATS stats{};
      QVIP_HISTOGRAMANALYZE(counts.data(), in.Take<std::int16_t>(), in.Take<std::int16_t>(),
                            &stats);
      call.result = status(done);
      break;
    }
    case 6: call.result = status(QVIP_AUTOLEVELS(image) == 0); break;
    case 7: {
      const double special[] = {100.0, 0.0, -50.0, 1e-300, 1e300, NAN, INFINITY, -INFINITY};
      const double gamma = in.Flag() ? in.Pick(special) : in.Take<double>();
      call.result = status(QVIP_GAMMACORRECT(image, gamma) == 0);
      break;
    }
    case 8: {
      const auto w = static_cast<std::int16_t>(in.InRange(-2, 160));
      const auto h = static_cast<std::int16_t>(in.InRange(-2, 160));
      call.replaced = QVIP_RESAMPLE(image, w, h, in.Take<std::uint16_t>());
      break;
    }
    case 9: {
      QVIP_RECT rect;
      rect.left = static_cast<std::int16_t>(in.InRange(-2, 80));
      rect.top = static_cast<std::int16_t>(in.InRange(-2, 80));
      rect.right = static_cast<std::int16_t>(in.InRange(-2, 80));
      rect.bottom = static_cast<std::int16_t>(in.InRange(-2, 80));
      call.replaced = QVIP_CROP(image, in.Flag() ? nullptr : &rect);
      break;
    }
    case 10: call.replaced = QVIP_ROTATE90(image, in.Take<std::uint16_t>()); break;
    case 11: {
      const auto kw = static_cast<std::int16_t>(in.InRange(-1, 9));
      const auto kh = static_cast<std::int16_t>(in.InRange(-1, 9));
      std::vector<std::int16_t> kernel(81);
      for (auto& w : kernel)
        w = in.Flag() ? static_cast<std::int16_t>(in.InRange(-4, 4)) : in.Take<std::int16_t>();
      const auto divisor = in.Take<std::int16_t>();
      const auto bias = in.Take<std::int16_t>();
      const auto threshold = in.Take<std::int16_t>();
      call.result =
          status(QVIP_FILTERCONVOLUTION(image, 0, channels, in.Flag() ? nullptr : kernel.data(), kw,
                                        kh, divisor, bias, threshold, 0, 0) == 1);
      break;
    }
    case 12: call.result = status(QVIP_FILTERBLUR(image, 0, channels, 0) == 1); break;
    case 13:
      call.result = status(QVIP_FILTERSHARPEN(image, 0, channels, in.Take<std::uint16_t>()) == 1);
      break;
    case 14:
      FUZZ_CHECK(QVIP_FILTERDESPECKLE(image, 0, channels, in.Take<std::int16_t>()) == 0);
      break;
    default: {
      // Reports sent by the host itself go through the installed pair.
      FUZZ_CHECK(QVIP_STATUSCALLBACK(in.Take<std::int32_t>(), 1) == 1);
      call.result = Result::kUnknown;
      break;
    }
  }
  return call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvfuzz::FuzzInput in({data, size});
  const std::uint32_t blocksBefore = QVMM_GETBLOCKCOUNT();
  const std::uint32_t totalBefore = QVMM_GETALLOCATEDBYTES();

  // The image: header fields first, the block sized to exactly what they describe.
  const std::uint16_t depths[] = {24, 24, 24, 8, 32, 16, 1, 4, 0, 48};
  const std::uint16_t bits = in.Flag() ? in.Take<std::uint16_t>() : in.Pick(depths);
  const std::int32_t height = static_cast<std::int32_t>(in.InRange(-6, 48));
  // A wide row only where few rows make the block small; any width with no rows.
  std::int32_t width = static_cast<std::int32_t>(in.InRange(-3, 64));
  if (in.Flag()) width = in.Take<std::int32_t>();
  const std::uint32_t headerSize =
      in.Flag() ? 40u : static_cast<std::uint32_t>(in.InRange(40, 300));
  const std::uint32_t clrUsed = in.Flag() ? 0u : static_cast<std::uint32_t>(in.InRange(0, 300));
  const std::uint32_t sizeImage = in.Flag() ? 0u : in.Take<std::uint32_t>();
  const std::uint64_t rowBytes = Stride(width < 0 ? 0u : static_cast<std::uint32_t>(width), bits);
  const std::uint64_t bytes =
      headerSize + 4u * Colours(clrUsed, bits) + rowBytes * Magnitude(height);
  if (bytes > kMaxBlock) return -1;  // not worth keeping in the corpus

  auto* image =
      static_cast<std::uint8_t*>(QVMM_ALLOCFLAGS(kFlags, static_cast<std::uint32_t>(bytes)));
  FUZZ_CHECK(image != nullptr);
  const bool nullImage = in.InRange(0, 31) == 0;
  Store<std::uint32_t>(image, 0, headerSize);
  Store<std::int32_t>(image, 4, width);
  Store<std::int32_t>(image, 8, height);
  Store<std::uint16_t>(image, 12, 1);
  Store<std::uint16_t>(image, 14, bits);
  Store<std::uint32_t>(image, 20, sizeImage);
  Store<std::uint32_t>(image, 32, clrUsed);
  // Everything after the 40 header bytes from a generator the input seeds.
  std::uint32_t seed = in.Take<std::uint32_t>() | 1u;
  for (std::uint64_t i = 40; i < bytes; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    image[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  FUZZ_CHECK(DescribedBytes(image) == bytes);
  const std::vector<std::uint8_t> before(image, image + bytes);

  Refusal refusal;
  refusal.refuseAt = in.Flag() ? in.InRange(0, 7) : -1;
  QVMM_SETALLOCHOOK(&Hook, &refusal);
  g_reports = 0;
  QVIP_SETSTATUSCALLBACK(&Progress, 7);
  const Call call = Run(in, nullImage ? nullptr : image);
  QVIP_SETSTATUSCALLBACK(nullptr, 0);
  QVMM_SETALLOCHOOK(nullptr, nullptr);

  void* result = image;
  if (call.replaced != nullptr && call.replaced != image) {
    // A new image: the caller's block is released, the new one holds what its header
    // describes.
    FUZZ_CHECK(!nullImage);
    FUZZ_CHECK(QVMM_SIZE(image) == 0);
    const auto* made = static_cast<const std::uint8_t*>(call.replaced);
    FUZZ_CHECK(QVMM_SIZE(made) >= 40 && DescribedBytes(made) <= QVMM_SIZE(made));
    result = call.replaced;
  } else if (call.result != Result::kDone && !nullImage) {
    const bool geometryRefused = call.result == Result::kUnknown && call.replaced != nullptr;
    if (call.result == Result::kRefused || geometryRefused) {
      FUZZ_CHECK(g_reports == 0);
      // Unchanged but for the normalisation's two fields, which hold either what they
      // held or what the normalisation fills in.
      for (std::size_t i = 0; i < bytes; ++i)
        if ((i < 20 || i >= 24) && (i < 32 || i >= 36)) FUZZ_CHECK(image[i] == before[i]);
      const auto nowSize = Load<std::uint32_t>(image, 20);
      const auto nowClr = Load<std::uint32_t>(image, 32);
      FUZZ_CHECK(
          nowSize == sizeImage ||
          (sizeImage == 0 && nowSize == static_cast<std::uint32_t>(rowBytes * Magnitude(height))));
      FUZZ_CHECK(nowClr == clrUsed || (clrUsed == 0 && bits <= 8 && nowClr == (1u << bits)));
    }
  }
  FUZZ_CHECK(QVMM_SIZE(result) != 0);
  QVMM_FREE(result);
  if (result != image) QVMM_FREE(image);  // no-op when the call released it
  FUZZ_CHECK(QVMM_GETBLOCKCOUNT() == blocksBefore);
  FUZZ_CHECK(QVMM_GETALLOCATEDBYTES() == totalBefore);
  return 0;
}
