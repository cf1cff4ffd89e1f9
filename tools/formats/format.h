// The table of file formats: each format lives in its own file here and is one row of
// the table in formats.cpp. A reader recognises its files by their first bytes
// (never by name), decodes them to a 24-bit bottom-up image and describes them for
// `qvimage info`; a writer encodes a 24-bit image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_io.h"

namespace qvtool {

struct ImageFormat {
  FileFormat id;
  const char* name;                     // as --format and `info` spell it
  std::vector<const char*> extensions;  // lower case, without the dot
  bool (*sniff)(std::span<const std::uint8_t> bytes);
  DecodedImage (*read)(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
  // The format's own lines of `info`, after size and before alpha.
  std::string (*describe)(const SourceInfo& info);
  std::vector<std::uint8_t> (*write)(const qvimage::Image& image, const WriteOptions& options,
                                     const WriteExtras& extras);
};

// Every format this build knows, those whose library was absent included (their
// `read` and `write` are null; `sniff` still names them in refusals).
const std::vector<ImageFormat>& Formats();
const ImageFormat& FormatOf(FileFormat id);

// Checks a decoder's dimensions against the limits. Every reader calls it as soon as
// they are known.
void CheckDimensions(const std::string& name, std::uint64_t width, std::uint64_t height,
                     const ReadLimits& limits);
// Reserves the memory of a checked picture and of the reader's own buffers (see
// ReadLimits::reserve). Every reader calls it once, before it allocates pixels.
void ReserveMemory(std::uint64_t width, std::uint64_t height, std::uint64_t decoderBytes,
                   const ReadLimits& limits);
// Counts `pixels` of decoding work against ReadLimits::maxWork; refuses the file
// once the total passes it.
void CheckWork(const std::string& name, std::uint64_t pixels, const ReadLimits& limits);
// A file that ends early or holds damaged data: refused, or with --lenient noted in
// `damage` (the first such note is kept) and accepted.
void Damaged(const std::string& name, const std::string& what, const ReadLimits& limits,
             std::string& damage);

// A top-down buffer of 8-bit samples (`channels` per pixel, red first unless `bgr`)
// copied into a new 24-bit bottom-up image.
qvimage::Image ImageFromTopDown(const std::uint8_t* data, std::uint32_t width,
                                std::uint32_t height, std::size_t stride, unsigned channels,
                                bool bgr);
// The same with an EXIF orientation (1..8) applied: `orientation` says how the
// stored picture is flipped and turned to be shown upright (5..8 swap the sides).
qvimage::Image ImageFromTopDownOriented(const std::uint8_t* data, std::uint32_t width,
                                        std::uint32_t height, std::size_t stride,
                                        unsigned channels, bool bgr, int orientation);
// Where the stored pixel (x, y) of a width x height picture (y down from the top) is
// shown in `image`, the upright picture of an orientation.
class Orienter {
 public:
  Orienter(qvimage::Image& image, std::uint32_t width, std::uint32_t height, int orientation);
  std::uint8_t* At(std::uint32_t x, std::uint32_t y) const;

 private:
  std::uint8_t* base_;
  std::ptrdiff_t stride_;  // bytes from one shown row to the one below it
  std::uint32_t width_, height_;
  int orientation_;
};
// The size of the upright picture of an orientation.
inline bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The picture's rows top first as 8-bit samples of a QVIP_PIXELS_* layout, `stride`
// bytes apart, converted by the library (an alpha layout takes its alpha from
// `alpha`, or 255 where it is null). Throws when the library refuses the image.
void TopDownPixels(const qvimage::Image& image, const qvimage::Image* alpha, std::uint16_t layout,
                   std::uint8_t* pixels, std::size_t stride);
// Throws, naming the first pixel (x, y from the top left) that has colour, unless
// every pixel is grey: "<what>, and pixel (x, y) has colour: add the grey operation,
// or <otherwise>".
void RequireGrey(const qvimage::Image& image, const char* what, const char* otherwise);
// The samples an encoder takes: top-down rows, packed, of grey (one sample) or RGB
// (three), each pixel followed by its alpha when `alpha` is given.
// The picture's rows top first as EncoderSamples gives them, converted by the library
// a band of rows at a time: each band of the image (and of the alpha) is copied
// behind a header of its own, so the samples are still in the cache when the
// encoder takes them. Rows are asked for top first; the first band is converted by
// the constructor, which throws where the library refuses the image.
class EncoderRows {
 public:
  EncoderRows(const qvimage::Image& image, const qvimage::Image* alpha, bool grey);
  std::uint8_t* Row(std::uint32_t y);

 private:
  void Convert(std::uint32_t first);

  const qvimage::Image& image_;
  const qvimage::Image* alpha_;
  bool grey_;
  std::size_t width_, samples_, stride_;
  std::uint32_t rows_, bandRows_, first_ = 0, count_ = 0;
  std::vector<std::uint8_t> colourBand_, alphaBand_;  // packed DIBs of one band
  std::vector<std::uint8_t> out_;
};

// The buffer is left uninitialised before the library fills it.
using EncoderBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;
EncoderBytes EncoderSamples(const qvimage::Image& image, const qvimage::Image* alpha,
                                         bool grey);

// The BMP file of a bottom-up 24-bit image as two pieces, a header and the image's
// own rows, which are the file's pixel array as they are when their fill bytes are
// zero: written without a copy. False when that does not hold.
bool BmpPieces(const qvimage::Image& image, std::vector<std::uint8_t>& header,
               std::span<const std::uint8_t>& pixels);

// Each format's entry points (defined in its own file).
DecodedImage DecodeBmp(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
DecodedImage DecodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
DecodedImage DecodeJpeg(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits);
DecodedImage DecodeTiff(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits);
DecodedImage DecodeWebp(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits);
DecodedImage DecodePnm(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
DecodedImage DecodePam(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
DecodedImage DecodeGif(std::span<const std::uint8_t> bytes, const std::string& name,
                       const ReadLimits& limits);
bool SniffPnm(std::span<const std::uint8_t> bytes);
bool SniffPam(std::span<const std::uint8_t> bytes);
bool SniffGif(std::span<const std::uint8_t> bytes);
std::string DescribeBmp(const SourceInfo& info);
std::string DescribePng(const SourceInfo& info);
std::string DescribeJpeg(const SourceInfo& info);
std::string DescribeTiff(const SourceInfo& info);
std::string DescribeWebp(const SourceInfo& info);
std::string DescribePnm(const SourceInfo& info);
std::string DescribePam(const SourceInfo& info);
std::string DescribeGif(const SourceInfo& info);
std::vector<std::uint8_t> WriteBmp(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WritePng(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WriteJpeg(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WriteTiff(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WriteWebp(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WritePpm(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WritePgm(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);
std::vector<std::uint8_t> WritePam(const qvimage::Image& image, const WriteOptions& options,
                                   const WriteExtras& extras);

}  // namespace qvtool
