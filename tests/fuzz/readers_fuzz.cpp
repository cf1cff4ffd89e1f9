// Fuzz target of the tool's file readers: any bytes, under any name, either decode
// to a 24-bit image within the limits or are refused with the tool's input error.
// Anything else (a crash, an access outside a buffer, another exception, a block
// left behind) is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t blocks = QVMM_GETBLOCKCOUNT();
  const std::uint32_t total = QVMM_GETALLOCATEDBYTES();
  // Limits small enough to keep each run short, as a host would set them.
  qvtool::ReadLimits limits;
  limits.maxSide = 4096;
  limits.maxPixels = 1u << 20;
  limits.maxFileBytes = 1u << 20;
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
