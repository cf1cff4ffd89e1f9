// Reading and writing image files. Every reader validates the file before it
// allocates pixels and gives back a 24-bit bottom-up image block, the form every
// operation of the library takes. The formats themselves live in formats/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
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
  // Decoding work, in pixels decoded: a progressive JPEG costs its pixels once per
  // scan, a TIFF each strip or tile's pixels once per decoding (tiles that share
  // data are decoded again and again). 2^31 is 32 passes over the largest picture.
  std::uint64_t maxWork = 1ull << 31;
  // Accept a file that ends early or holds damaged data, with a warning (the
  // decoder's fill stands in for what is missing); by default such a file is refused.
  bool lenient = false;
  // Called by every reader once the picture's size is known and checked, before
  // pixels are allocated, with the bytes of the reader's own buffers (rows, tiles,
  // planes, coefficients) that are held beside the image; batch mode waits here for
  // its memory budget and refuses (by throwing) a file that cannot fit it at all.
  std::function<void(std::uint64_t width, std::uint64_t height, std::uint64_t decoderBytes)>
      reserve;
};

enum class FileFormat { Bmp, Png, Jpeg, Tiff, Webp, Ppm, Pgm, Pam, Gif };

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
  std::string compression;  // BMP: BI_RGB, BI_RLE8 ...; PNG: colour type; TIFF: scheme
  std::string masks;        // BMP bit fields, e.g. "R 0x00ff0000 G ... "
  std::uint64_t pixelOffset = 0;
  std::uint64_t pixelBytes = 0;
  bool hasAlpha = false;  // an alpha channel or transparency is present
  bool interlaced = false;
  std::uint32_t sampleBits = 0;  // bits per sample (PNG, TIFF, JPEG)
  std::uint32_t channels = 0;    // samples per pixel as stored
  std::string colourSpace;       // JPEG, TIFF: as stored
  std::string subsampling;       // JPEG: e.g. "4:2:0"
  int orientation = 1;           // EXIF orientation (1 = as stored)
  bool hasExif = false;          // JPEG: an EXIF segment is present
  bool tiled = false;            // TIFF
  bool lossless = false;         // WebP
};

// What a file carries besides its pixels, carried over into outputs whose format
// holds it.
struct Metadata {
  std::vector<std::uint8_t> icc;   // the ICC colour profile
  std::vector<std::uint8_t> exif;  // EXIF as a TIFF structure ("II*\0..."), no "Exif" prefix
  std::vector<std::uint8_t> xmp;   // the XMP packet
  bool empty() const { return icc.empty() && exif.empty() && xmp.empty(); }
};

struct DecodedImage {
  qvimage::Image image;  // 24-bit, bottom-up
  // Where the file has alpha (or a transparent colour): a 24-bit image of the same
  // size and orientation whose three samples of each pixel are its alpha. Geometry
  // moves it with the colour, by the same library call; empty otherwise.
  qvimage::Image alpha;
  Metadata metadata;
  SourceInfo info;
  // With ReadLimits::lenient: what was missing or damaged and has been filled in.
  std::string damage;
};

// How images are written.
struct WriteOptions {
  int quality = 90;         // JPEG and lossy WebP, 1..100
  int pngCompression = 1;   // zlib level 0..9; 1 is fast at a small cost in size
  bool lossless = false;    // WebP
  bool strip = false;       // leave the input's profile, EXIF and XMP out
  bool colour = false;      // write RGB even where every pixel is grey
};

// What one output holds besides its colour pixels, decided per image.
struct WriteExtras {
  const qvimage::Image* alpha = nullptr;    // written where the format holds alpha
  const Metadata* metadata = nullptr;       // written where the format holds it
  bool grey = false;                        // every pixel grey: one channel where possible
};

// Picks the reader from the file's first bytes; `name` is used in error messages.
// Throws ToolError (kExitBadInput) with a one-line reason.
DecodedImage DecodeImage(std::span<const std::uint8_t> bytes, const std::string& name,
                         const ReadLimits& limits);

// An allocator whose resize() leaves new bytes as they are: a buffer about to be
// filled by read() or by rows of pixels need not be zeroed first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FileBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// Reads a regular file (refusing directories, devices and FIFOs, empty and
// oversized files), or standard input for "-", and decodes it.
DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits);
FileBytes ReadFileBytes(const std::string& path, const ReadLimits& limits);

// Encoders of a 24-bit image block (either orientation) as a 24-bit file, with the
// alpha, metadata and one grey channel of `extras` where the format holds them.
std::vector<std::uint8_t> EncodeImage(const qvimage::Image& image, FileFormat format,
                                      const WriteOptions& options = {},
                                      const WriteExtras& extras = {});
std::vector<std::uint8_t> EncodeBmp(const qvimage::Image& image);
std::vector<std::uint8_t> EncodePng(const qvimage::Image& image);

// The format a --format word names (bmp, png, jpeg/jpg, tiff/tif, webp, ppm, pgm, pam);
// throws a usage error for anything else or for a format this build cannot write.
FileFormat FormatFromWord(const std::string& word);
// The output format a file name asks for by its extension (any case); throws a
// usage error for anything else.
FileFormat FormatFromName(const std::string& path);
// An output naming its format by a prefix, "png:-" or "jpeg:out.dat": the format
// and the rest. Returns false when there is no such prefix.
bool SplitFormatPrefix(const std::string& text, FileFormat& format, std::string& rest);
const char* FormatName(FileFormat format);
// The format written where nothing names one: PNG, or BMP in a build without PNG.
FileFormat DefaultOutputFormat();

// Writes the encoded image to a temporary file beside `path` and renames it into
// place, so a failure leaves no partial output; "-" writes standard output. Refuses
// a `path` that names any of `inputs` (also through a link).
void WriteImageFile(const std::string& path, const qvimage::Image& image, FileFormat format,
                    const std::vector<std::string>& inputs, const WriteOptions& options = {},
                    const WriteExtras& extras = {});

// Whether a format's files can hold alpha as this tool writes them.
bool FormatHoldsAlpha(FileFormat format);
// Composites the colour onto `background` (blue, green, red) by the alpha, rounding,
// and drops the alpha.
void Flatten(DecodedImage& decoded, const std::uint8_t background[3]);
// True when every pixel's three samples are equal.
bool IsGrey(const qvimage::Image& image);
// The EXIF block with its orientation tag set to 1 (upright), once the orientation
// has been applied to the pixels.
std::vector<std::uint8_t> UprightExif(std::vector<std::uint8_t> exif);
// What the output of `decoded` carries in `format` besides its colour: its alpha, its
// metadata (none with --strip; the EXIF orientation reset where the reader applied
// it; a profile only where it describes the samples written) and one grey channel
// where every pixel is grey (not with --colour, nor under an RGB profile). Changes
// decoded.metadata to what is written.
WriteExtras ExtrasFor(DecodedImage& decoded, const WriteOptions& options, FileFormat format);
void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes);
// The same for a file written in pieces, one after another.
void WriteFileAtomically(const std::string& path,
                         std::span<const std::span<const std::uint8_t>> pieces);
// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qvtool
