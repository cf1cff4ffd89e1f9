// Files: standard input and output, reading with every check before the decoder sees a
// byte, writing through a temporary file beside the target that is moved into place.
#include <cstdio>
#include <string>

#include "errors.h"
#include "formats/format.h"
#include "image_io.h"
#include "platform.h"

namespace qvtool {
namespace {

// Standard input, read to its end but never past the file limit.
FileBytes ReadStandardInput(const ReadLimits& limits) {
  FileBytes bytes;
  std::uint8_t buffer[1 << 16];
  while (const std::size_t n = platform::ReadStandardInput(buffer, sizeof buffer)) {
    if (bytes.size() + n > limits.maxFileBytes)
      throw InputError("-", "standard input exceeds the limit of " +
                                std::to_string(limits.maxFileBytes) + " bytes");
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (bytes.empty()) throw InputError("-", "standard input is empty");
  return bytes;
}

}  // namespace

FileBytes ReadFileBytes(const std::string& path, const ReadLimits& limits) {
  if (path == "-") return ReadStandardInput(limits);
  platform::InputFile file(path);
  const std::uint64_t size = file.size();
  if (size == 0) throw InputError(path, "empty file");
  if (size > limits.maxFileBytes)
    throw InputError(path, "file of " + std::to_string(size) + " bytes exceeds the limit of " +
                               std::to_string(limits.maxFileBytes));
  FileBytes bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = file.Read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;  // the file shrank while being read
    got += n;
  }
  bytes.resize(got);
  if (bytes.empty()) throw InputError(path, "empty file");
  return bytes;
}

DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits) {
  const FileBytes bytes = ReadFileBytes(path, limits);
  return DecodeImage(bytes, path, limits);
}

bool SameFile(const std::string& a, const std::string& b) { return platform::SameFile(a, b); }

void WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> one[1] = {bytes};
  platform::ReplaceContents(path, one);
}

void WriteFileAtomically(const std::string& path,
                         std::span<const std::span<const std::uint8_t>> pieces) {
  platform::ReplaceContents(path, pieces);
}

void WriteImageFile(const std::string& path, const qvimage::Image& image, FileFormat format,
                    const std::vector<std::string>& inputs, const WriteOptions& options,
                    const WriteExtras& extras) {
  if (path != "-")
    for (const std::string& input : inputs)
      if (input == "-" ? platform::IsStandardInput(path) : path == input || SameFile(path, input))
        throw UsageError(path + ": output would overwrite the input " +
                         (input == "-" ? std::string("(standard input)") : input));
  std::vector<std::uint8_t> header;
  std::span<const std::uint8_t> pixels;
  if (path != "-" && format == FileFormat::Bmp && BmpPieces(image, header, pixels)) {
    const std::span<const std::uint8_t> pieces[2] = {header, pixels};
    WriteFileAtomically(path, pieces);
    return;
  }
  const std::vector<std::uint8_t> bytes = EncodeImage(image, format, options, extras);
  if (path == "-") {
    platform::WriteStandardOutput(bytes);
    return;
  }
  WriteFileAtomically(path, bytes);
}

}  // namespace qvtool
