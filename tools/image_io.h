// Reading and writing image files: BMP in the tool's own code, PNG through libpng.
// Every reader validates the whole file before it allocates pixels, and gives back
// a 24-bit bottom-up image block, the form every operation of the library takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qvimage.hpp"

namespace qvtool {

// Limits applied to every input before any pixel memory is taken.
struct ReadLimits {
  // Width and height each: the library's resize and crop take 16-bit sizes.
  std::int32_t maxSide = 32767;
  std::uint64_t maxPixels = 64ull * 1024 * 1024;  // 67,108,864 pixels (8192 x 8192)
  std::uint64_t maxFileBytes = 512ull * 1024 * 1024;
};

enum class FileFormat { Bmp, Png };

// What a file said about itself, for `qvimage info`.
struct SourceInfo {
  FileFormat format = FileFormat::Bmp;
  std::int32_t width = 0;
  std::int32_t height = 0;  // always positive; see topDown
  bool topDown = false;     // first row in the file is the top of the picture
  std::uint32_t bitsPerPixel = 0;
  std::uint32_t colourTable = 0;  // entries
  std::string header;             // e.g. "BITMAPINFOHEADER (40 bytes)", "IHDR (13 bytes)"
  std::uint32_t fileHeaderBytes = 0;
  std::uint32_t infoHeaderBytes = 0;
  std::string compression;  // BMP: BI_RGB / BI_BITFIELDS; PNG: colour type
  std::string masks;        // BMP bit fields, e.g. "R 0x00ff0000 G ... "
  std::uint64_t pixelOffset = 0;
  std::uint64_t pixelBytes = 0;
  bool hasAlpha = false;  // an alpha channel or transparency is present
  bool interlaced = false;
  std::uint32_t sampleBits = 0;  // PNG bit depth per sample
};

struct DecodedImage {
  qvimage::Image image;  // 24-bit, bottom-up
  SourceInfo info;
};

// Decoders of bytes already in memory; `name` is used in error messages. They throw
// ToolError (kExitBadInput) with a one-line reason.
DecodedImage DecodeBmp(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
DecodedImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
// Picks the decoder from the file's first bytes.
DecodedImage DecodeImage(std::span<const std::uint8_t> bytes, const std::string& name,
                         const ReadLimits& limits);

// Reads a regular file (refusing directories, devices and FIFOs, empty and
// oversized files) and decodes it.
DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path, const ReadLimits& limits);

// Encoders of a 24-bit image block (either orientation) as a 24-bit file.
std::vector<std::uint8_t> EncodeBmp(const qvimage::Image& image);
std::vector<std::uint8_t> EncodePng(const qvimage::Image& image);

// The output format a file name asks for (.bmp, .dib or .png, any case); throws a
// usage error for anything else.
FileFormat FormatFromName(const std::string& path);

// Writes the encoded image to a temporary file beside `path` and renames it into
// place, so a failure leaves no partial output. Refuses a `path` that names any of
// `inputs` (also through a link).
void WriteImageFile(const std::string& path, const qvimage::Image& image, FileFormat format,
                    const std::vector<std::string>& inputs);
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);
// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qvtool
