#include "help.h"

#include <string>

#include "operations.h"

namespace qvtool {

const char* const kUsageHint =
    "usage: qvimage [OPTIONS] INPUT [OPERATION...] OUTPUT (qvimage --help for more)\n";

namespace {

const char* kUsage = R"(Usage:
  qvimage [OPTIONS] INPUT [OPERATION...] OUTPUT
  qvimage [OPTIONS] -o DIR INPUT... [OPERATION...]     (batch: many files in parallel)
  qvimage info FILE...
  qvimage stats [-c r|g|b|l|rgbl] [--range A..B] [--json] [--plot PLOT.png] FILE
  qvimage demo [DIR]                                   (default DIR: ./demo)

Reads INPUT, applies the operations in the order given and writes OUTPUT (always
24-bit). Files are told apart by their content, never by their names. The output
format comes from a prefix (png:out.dat, png:-), else from --format, else from the
output's extension (.png, .bmp, .jpg, .tif, .webp, .ppm, .pgm, .pam). "-" reads standard input or
writes standard output. Every input becomes a 24-bit bottom-up image first. The
output is written to a temporary file beside it and renamed into place; an OUTPUT
that names the input (standard input included) is refused. An existing FIFO or
character device given as OUTPUT is written as a stream, never replaced; a
symbolic link stays and its target is replaced, keeping its mode and owner.
Ctrl-C (SIGINT, SIGTERM) removes the files being written and exits 130 (143).

Files: BMP with OS/2 core, BITMAPINFOHEADER or V2-V5 headers, 1/4/8-bit with colour
table, run-length compressed 4/8-bit, 16/24/32-bit, bottom-up or top-down,
BI_RGB or BI_BITFIELDS; PNG of every colour type and bit depth; JPEG (baseline,
progressive, greyscale, CMYK; EXIF orientation applied; decoded with the accurate
integer IDCT and smooth chroma upsampling); TIFF (8/16-bit, strips or tiles, the
common compressions); WebP (lossy and lossless); Netpbm P1-P7 (PPM written as
P6, PGM as P5 for grey pictures, PAM as P7); GIF, read only: the first frame. Alpha
(PNG, WebP, TIFF, PAM, 32-bit BMP with an alpha mask, GIF transparency) is kept
beside the picture: geometry moves it with the colour, the other operations change
the colour only; PNG, WebP, TIFF and PAM outputs hold it, the others get the
colour composited onto --background. The ICC profile, EXIF and XMP of JPEG, PNG, TIFF and WebP inputs are
written into outputs that hold them (EXIF orientation set to 1 once applied).
16-bit samples become 8-bit with rounding
(v * 255 / 65535). Inputs are limited to 32767 pixels per side, 67,108,864 pixels
(--max-pixels) and 512 MiB per file; the same pixel limit applies to the result of
every step. Decoding work is limited to 2,147,483,648 pixels (--max-work): a
progressive JPEG costs its pixels once per scan, a TIFF its strips' or tiles'
pixels once per decoding (also tiles that share their data). Only whole files are
read: a file that ends early or holds damaged data is refused (status 3) unless
--lenient accepts it with a warning.

Options:
  -o, --outdir DIR        batch mode: write each result to DIR/NAME.EXT; with one
                          input, a NAME that is not an existing directory (and
                          does not end in /) is the output file itself
  -j, --jobs N            batch mode: files processed at once (default: all cores)
  -t, --threads N         threads per image (default: all cores for one image; in
                          batch mode the cores are shared between the files)
      --memory SIZE       memory budget, e.g. 2G; in batch mode files wait until
                          they fit (default: half of the physical memory)
  -f, --format F          output format: bmp, png, jpeg, tiff, webp, ppm, pgm or pam (batch
                          default: the input's own)
      --quality Q         JPEG and WebP quality 1..100 (default 90)
      --lossless          WebP: lossless
      --flatten           composite alpha onto the background before the operations
                          (done anyway for outputs without alpha: JPEG, BMP, PPM)
      --background C      the colour under alpha: a name (white, black, grey, ...),
                          #RRGGBB or R,G,B (default white)
      --strip             leave the input's ICC profile, EXIF and XMP out
      --colour            write RGB even where every pixel is grey (by default a
                          grey result is written with one channel in PNG, TIFF, JPEG)
      --png-compression N zlib level 0..9 (default 1: fast; 6 makes files a few
                          percent smaller and takes several times longer)
      --max-pixels N      refuse inputs and results with more pixels than N
      --max-kernel N      refuse convolution kernels of more than N weights
                          (default 1024)
      --max-work N        refuse files whose decoding takes more than N pixels of
                          work (default 2147483648)
      --lenient           accept a truncated or damaged file, filled in by its
                          decoder, with a warning naming the file and the damage
      --progress P        auto (a bar on a terminal), plain (batch: a line per file,
                          also when stderr is no terminal), none
  -q, --quiet             no progress on stderr
  -v, --verbose           each step on stderr with its time
  -h, --help              this text
  -V, --version           the version
  --                      everything after this is a file or an operation
Short options combine: -qj4 is -q -j 4.

stats: -c, --channel r|g|b|l|rgbl (default rgbl), --range FIRST..LAST (0..255, in
order), --json, --plot FILE (the histograms as a picture).

)";

const char* kExitHelp = R"(
Exit status: 0 success; 1 an operation failed or the output could not be written;
2 usage error (unknown command, operation or option, bad argument, output naming
the input); 3 an input file is missing, unreadable, of an unknown format,
malformed, truncated or too large. Batch mode gives the highest status of the
files that failed.
)";

}  // namespace

const char* HelpText() {
  static const std::string text = std::string(kUsage) + OperationHelp() + kExitHelp;
  return text.c_str();
}

}  // namespace qvtool
