// Fuzz target of the tool's file readers: any bytes, under any name, either decode
// to a 24-bit image within the limits or are refused with the tool's input error.
// Anything else (a crash, an access outside a buffer, another exception, a block
// left behind) is a fault. One input in seven is read with damage accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#if defined(QVIMAGE_LIBFUZZER)
#include <zlib.h>

#include <cstring>
#endif

#include "errors.h"
#include "image_io.h"
#include "qvmemory.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "readers fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

#if defined(QVIMAGE_LIBFUZZER)
// Mutations of a PNG would nearly all end at the first chunk whose CRC no longer
// matches. Three mutations in four get their chunk CRCs recomputed, so the fuzzer
// reaches what lies behind the checksums; the fourth keeps them as mutated.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (seed % 4 == 3 || size < 8 || std::memcmp(data, kSignature, 8) != 0) return size;
  std::size_t at = 8;
  while (size - at >= 12) {
    const std::uint32_t length = (std::uint32_t{data[at]} << 24) |
                                 (std::uint32_t{data[at + 1]} << 16) |
                                 (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    if (length > size - at - 12) break;
    const uLong crc = crc32(0L, data + at + 4, static_cast<uInt>(length + 4));
    std::uint8_t* out = data + at + 8 + length;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + std::size_t{length};
  }
  return size;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
  // Limits small enough to keep each run short, as a host would set them.
  qvtool::ReadLimits limits;
  limits.maxSide = 4096;
  limits.maxPixels = 1u << 20;
  limits.maxFileBytes = 1u << 20;
  limits.maxWork = 1u << 26;  // 64 passes over the largest picture
  // Damaged files are also accepted, in a run of their own, so that what the
  // decoders fill in is checked too.
  limits.lenient = size > 0 && size % 7 == 0;
  try {
    const qvtool::DecodedImage decoded =
        qvtool::DecodeImage(std::span<const std::uint8_t>(data, size), "input", limits);
    const qvimage::Image& img = decoded.image;
    Require(static_cast<bool>(img), "decoded to an empty image");
    Require(img.bitCount() == 24, "decoded image is not 24 bits per pixel");
    Require(img.width() >= 0 && img.width() <= limits.maxSide, "width beyond the limit");
    Require(img.height() >= 0 && img.height() <= limits.maxSide, "height beyond the limit");
    Require(std::uint64_t(img.width()) * std::uint64_t(img.rows()) <= limits.maxPixels,
            "pixels beyond the limit");
    Require(QVMM_SIZE(img.get()) >= img.headerSize() + img.stride() * img.rows(),
            "block smaller than its header says");
  } catch (const qvtool::ToolError& e) {
    Require(e.what()[0] != '\0', "refused without a reason");
  }
  Require(QVMM_GETBLOCKCOUNT() == blocks && QVMM_GETALLOCATEDBYTES() == total,
          "a block was left behind");
  return 0;
}
