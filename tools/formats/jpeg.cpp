// JPEG through libjpeg (libjpeg-turbo). Read: baseline and progressive, greyscale,
// YCbCr and Adobe CMYK/YCCK; decoded with the library's defaults, the accurate
// integer inverse DCT (JDCT_ISLOW) and fancy (smooth) chroma upsampling, so the
// pixels match other programs that use the same defaults. The EXIF orientation is
// applied (the first APP1 segment that is EXIF), so the picture comes out as it is
// meant to be shown; the ICC profile (APP2), EXIF and XMP (APP1) are kept. Only
// whole files are read: a warning of libjpeg (a premature
// end, corrupt data) refuses the file unless damage is accepted, a Huffman-coded
// file too short for its blocks is refused before anything is allocated, and the
// decoded rows are allocated as they arrive. Written: baseline YCbCr at --quality,
// 4:2:0 below quality 90 and 4:4:4 from 90, or one grey component, with the
// metadata given.
//
// libjpeg reports errors through error_exit, which here longjmps back to the
// setjmp in the function that owns the decompressor; everything with a destructor
// lives in a state record outside that frame.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <string>

#include "errors.h"
#include "formats/format.h"

namespace qvtool {
namespace {

struct JpegError {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  std::string message;
  bool lenient = false;  // warnings (premature end, corrupt data) are accepted
  std::string warning;   // the first of them
  bool damaged = false;  // the decoding stopped at a warning
};

void OnError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  if (error->message.empty()) error->message = text;
  std::longjmp(error->jump, 1);
}
// libjpeg's warnings (level -1) are damage: a premature end, corrupt data, a
// marker out of place. It would go on, filling in grey; the file is refused unless
// damage is accepted, and then the first warning is kept for the note.
void OnMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* error = reinterpret_cast<JpegError*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  if (!error->lenient) {
    if (error->message.empty()) {
      error->message = text;
      error->damaged = true;
    }
    std::longjmp(error->jump, 1);
  }
  if (error->warning.empty()) error->warning = text;
}
void OnEncoderMessage(j_common_ptr, int) {}

// The orientation tag (0x0112) of the first IFD of an EXIF APP1 segment; 1 when
// there is none or it cannot be read.
int ExifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* t = data + 6;
  const std::size_t n = size - 6;
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t{t[at]} | (std::uint32_t{t[at + 1]} << 8)
                  : (std::uint32_t{t[at]} << 8) | std::uint32_t{t[at + 1]};
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return 1;
  const std::uint32_t entries = u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + 12 * std::size_t{i};
    if (at + 12 > n) return 1;
    if (u16(at) == 0x0112 && u16(at + 2) == 3) {
      const std::uint32_t v = u16(at + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// A progressive file may hold any number of scans, each a pass over the whole
// picture; real ones have a dozen or so. Far more is a file made to take time.
constexpr int kMaxScans = 1000;

// Each scan is a pass over the picture: scans x pixels is the work, held to the
// limit as the scans arrive.
struct ScanLimit {
  jpeg_progress_mgr manager{};
  std::uint64_t maxWork = 0;
};
void OnProgress(j_common_ptr info) {
  if (info->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
    const std::uint64_t work = std::uint64_t(std::max(d->input_scan_number, 1)) *
                               d->image_width * d->image_height;
    auto* error = reinterpret_cast<JpegError*>(info->err);
    if (d->input_scan_number > kMaxScans) {
      error->message = "more than " + std::to_string(kMaxScans) + " progressive scans";
      std::longjmp(error->jump, 1);
    }
    if (work > limit->maxWork) {
      error->message = std::to_string(d->input_scan_number) + " scans of " +
                       std::to_string(d->image_width) + "x" + std::to_string(d->image_height) +
                       " pixels pass the decoding work limit of " +
                       std::to_string(limit->maxWork) + " pixels (--max-work raises it)";
      std::longjmp(error->jump, 1);
    }
  }
}

struct DecodeState {
  JpegError error;
  ScanLimit scans;
  std::string name;
  const ReadLimits* limits = nullptr;
  // The decoded rows, top first, as RGB, in bands allocated as rows arrive: a file
  // that ends early is refused before it costs the whole picture.
  std::vector<std::vector<std::uint8_t>> bands;
  std::vector<std::uint8_t> row;  // one row as libjpeg gives it (CMYK has 4 samples)
  std::string damage;
  SourceInfo info;
  std::uint32_t width = 0, height = 0;
  unsigned components = 0;
  bool adobeInverted = false;  // Adobe CMYK is stored inverted
  Metadata metadata;
};

// The name that opens an XMP APP1 segment, with its terminating zero.
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";

const char* ColourSpaceName(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return "greyscale";
    case JCS_YCbCr: return "YCbCr";
    case JCS_RGB: return "RGB";
    case JCS_CMYK: return "CMYK";
    case JCS_YCCK: return "YCCK";
    default: return "unknown";
  }
}

bool Decode(jpeg_decompress_struct& cinfo, std::span<const std::uint8_t> bytes, DecodeState& s) {
  if (setjmp(s.error.jump)) return false;
  jpeg_create_decompress(&cinfo);
  s.scans.manager.progress_monitor = &OnProgress;
  cinfo.progress = &s.scans.manager;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  // Throws through no libjpeg frame: the caller destroys the decompressor.
  CheckDimensions(s.name, cinfo.image_width, cinfo.image_height, *s.limits);

  SourceInfo& si = s.info;
  si.format = FileFormat::Jpeg;
  si.width = static_cast<std::int32_t>(cinfo.image_width);
  si.height = static_cast<std::int32_t>(cinfo.image_height);
  si.topDown = true;
  si.sampleBits = static_cast<std::uint32_t>(cinfo.data_precision);
  si.channels = static_cast<std::uint32_t>(cinfo.num_components);
  si.bitsPerPixel = si.sampleBits * si.channels;
  si.colourSpace = ColourSpaceName(cinfo.jpeg_color_space);
  si.compression = cinfo.progressive_mode ? "progressive" : "baseline";
  if (cinfo.num_components == 3) {
    const int h0 = cinfo.comp_info[0].h_samp_factor, v0 = cinfo.comp_info[0].v_samp_factor;
    const int h1 = cinfo.comp_info[1].h_samp_factor, v1 = cinfo.comp_info[1].v_samp_factor;
    if (h0 == h1 && v0 == v1) si.subsampling = "4:4:4";
    else if (h0 == 2 * h1 && v0 == v1) si.subsampling = "4:2:2";
    else if (h0 == 2 * h1 && v0 == 2 * v1) si.subsampling = "4:2:0";
    else si.subsampling = std::to_string(h0) + "x" + std::to_string(v0) + ", " +
                          std::to_string(h1) + "x" + std::to_string(v1);
  }
  // The EXIF segment is the APP1 that says so: an XMP APP1 may come first.
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    if (!si.hasExif && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      si.hasExif = true;
      si.orientation = ExifOrientation(m->data, m->data_length);
      s.metadata.exif.assign(m->data + 6, m->data + m->data_length);
    } else if (s.metadata.xmp.empty() && m->data_length >= sizeof kXmpId &&
               std::memcmp(m->data, kXmpId, sizeof kXmpId) == 0) {
      s.metadata.xmp.assign(m->data + sizeof kXmpId, m->data + m->data_length);
    }
  }
  JOCTET* profile = nullptr;
  unsigned int profileBytes = 0;
  if (jpeg_read_icc_profile(&cinfo, &profile, &profileBytes)) {
    s.metadata.icc.assign(profile, profile + profileBytes);
    std::free(profile);
  }
  if (SwapsSides(si.orientation)) std::swap(si.width, si.height);

  // What the file can hold: Huffman coding spends at least one bit on each block of
  // 64 samples (a baseline block two: its DC difference and its end of block), so a
  // file too short for its blocks is cut off. Arithmetic coding has no such floor.
  std::uint64_t blocks = 0, coefficients = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    blocks += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
    const auto round = [](std::uint64_t v, int factor) {
      const auto f = static_cast<std::uint64_t>(factor);
      return (v + f - 1) / f * f;
    };
    coefficients += round(comp.width_in_blocks, comp.h_samp_factor) *
                    round(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
  }
  const unsigned bitsPerBlock = cinfo.progressive_mode ? 1 : 2;
  if (!cinfo.arith_code && std::uint64_t{bytes.size()} * 8 < blocks * bitsPerBlock)
    Damaged(s.name, "truncated JPEG: " + std::to_string(bytes.size()) +
                        " bytes cannot hold the " + std::to_string(blocks) + " blocks of a " +
                        std::to_string(cinfo.image_width) + "x" + std::to_string(cinfo.image_height) +
                        " picture", *s.limits, s.damage);
  // A progressive (or multi-scan) file is held whole as coefficients while its scans
  // arrive; libjpeg may take no more than that, beside its own small buffers.
  const bool buffered = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  const std::uint64_t held = buffered ? coefficients : 0;
  cinfo.mem->max_memory_to_use = static_cast<long>(held + (64u << 20));
  const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
  ReserveMemory(cinfo.image_width, cinfo.image_height, held + 3 * pixels, *s.limits);

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  s.adobeInverted = cmyk && cinfo.saw_Adobe_marker;
  // The library's defaults, stated: they decide the pixels.
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&cinfo);
  s.width = cinfo.output_width;
  s.height = cinfo.output_height;
  s.components = static_cast<unsigned>(cinfo.output_components);
  const std::size_t rgbStride = std::size_t{s.width} * 3;
  s.row.resize(std::size_t{s.width} * s.components);
  constexpr std::uint32_t kBandRows = 64;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::uint32_t y = cinfo.output_scanline;
    if (y % kBandRows == 0)
      s.bands.emplace_back(rgbStride * std::min(kBandRows, s.height - y));
    std::uint8_t* rgb = s.bands.back().data() + rgbStride * (y % kBandRows);
    JSAMPROW row = s.components == 3 ? rgb : s.row.data();
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      s.error.message = "the decoder gave no row";
      return false;
    }
    if (s.components == 1) {
      for (std::uint32_t x = s.width; x-- > 0;) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = s.row[x];
    } else if (s.components == 4) {
      // CMYK to RGB the common way: R = C' x K' / 255 with C' = 255 - C (the stored
      // value itself in an Adobe file, which stores the complement).
      for (std::uint32_t x = 0; x < s.width; ++x) {
        const std::uint8_t* p = &s.row[4 * std::size_t{x}];
        auto inv = [&](std::uint8_t v) -> unsigned { return s.adobeInverted ? v : 255u - v; };
        const unsigned k = inv(p[3]);
        for (std::size_t c = 0; c < 3; ++c)
          rgb[3 * x + c] = static_cast<std::uint8_t>((inv(p[c]) * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

struct EncodeState {
  JpegError error;
  std::uint8_t* buffer = nullptr;
  unsigned long size = 0;
  EncoderRows* rows = nullptr;  // the picture top row first, RGB or grey
};

bool Encode(jpeg_compress_struct& cinfo, const qvimage::Image& image, int quality,
            const WriteExtras& extras, EncodeState& s) {
  if (setjmp(s.error.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &s.buffer, &s.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = image.rows();
  cinfo.input_components = extras.grey ? 1 : 3;
  cinfo.in_color_space = extras.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (quality >= 90 && !extras.grey)
    for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  if (const Metadata* meta = extras.metadata) {
    // One APP1 segment holds at most 65,533 bytes; larger EXIF or XMP is left out.
    if (!meta->exif.empty() && meta->exif.size() + 6 <= 65533) {
      std::vector<JOCTET> segment = {'E', 'x', 'i', 'f', 0, 0};
      segment.insert(segment.end(), meta->exif.begin(), meta->exif.end());
      jpeg_write_marker(&cinfo, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
    }
    if (!meta->xmp.empty() && meta->xmp.size() + sizeof kXmpId <= 65533) {
      std::vector<JOCTET> segment(kXmpId, kXmpId + sizeof kXmpId);
      segment.insert(segment.end(), meta->xmp.begin(), meta->xmp.end());
      jpeg_write_marker(&cinfo, JPEG_APP0 + 1, segment.data(), static_cast<unsigned>(segment.size()));
    }
    if (!meta->icc.empty())
      jpeg_write_icc_profile(&cinfo, meta->icc.data(), static_cast<unsigned>(meta->icc.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = s.rows->Row(cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

DecodedImage DecodeJpeg(std::span<const std::uint8_t> bytes, const std::string& name,
                        const ReadLimits& limits) {
  DecodeState state;
  state.name = name;
  state.limits = &limits;
  state.scans.maxWork = limits.maxWork;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&state.error.manager);
  state.error.manager.error_exit = &OnError;
  state.error.manager.emit_message = &OnMessage;
  state.error.lenient = limits.lenient;
  bool ok = false;
  try {
    ok = Decode(cinfo, bytes, state);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok && state.error.damaged)
    throw InputError(name, "damaged JPEG: " + state.error.message + " (--lenient accepts it)");
  if (!ok) throw InputError(name, "malformed JPEG: " + state.error.message);
  if (!state.error.warning.empty())
    Damaged(name, "damaged JPEG: " + state.error.warning, limits, state.damage);

  DecodedImage out;
  out.info = state.info;
  out.damage = state.damage;
  const std::uint32_t w = state.width, h = state.height;
  const int o = state.info.orientation;
  out.image = qvimage::Image::Create(static_cast<std::int32_t>(SwapsSides(o) ? h : w),
                                     static_cast<std::int32_t>(SwapsSides(o) ? w : h));
  const Orienter shown(out.image, w, h, o);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = state.bands[y / 64].data() + std::size_t{w} * 3 * (y % 64);
    for (std::uint32_t x = 0; x < w; ++x, src += 3) {
      std::uint8_t* dst = shown.At(x, y);
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  out.metadata = std::move(state.metadata);
  return out;
}

std::string DescribeJpeg(const SourceInfo& info) {
  static const char* kOrientation[] = {"",
                                       "as stored",
                                       "mirrored left to right",
                                       "turned 180 degrees",
                                       "mirrored top to bottom",
                                       "mirrored along the main diagonal",
                                       "turned 90 degrees clockwise",
                                       "mirrored along the other diagonal",
                                       "turned 90 degrees anticlockwise"};
  std::string out = "format:       JPEG, " + info.compression + "\n";
  const bool cmyk = info.colourSpace == "CMYK" || info.colourSpace == "YCCK";
  out += "colour space: " + info.colourSpace +
         (info.subsampling.empty() ? "" : ", chroma " + info.subsampling) +
         (cmyk ? " (converted to RGB as (255 - C)(255 - K) / 255; its profile is not applied)" : "") +
         "\n";
  out += "samples:      " + std::to_string(info.channels) + " x " +
         std::to_string(info.sampleBits) + " bits\n";
  if (info.hasExif)
    out += "orientation:  EXIF " + std::to_string(info.orientation) + " (" +
           kOrientation[info.orientation] + (info.orientation == 1 ? "" : ", applied when read") +
           ")\n";
  else
    out += "orientation:  no EXIF (as stored)\n";
  out += "decoding:     accurate integer IDCT, smooth (fancy) chroma upsampling\n";
  return out;
}

std::vector<std::uint8_t> WriteJpeg(const qvimage::Image& image, const WriteOptions& options,
                                    const WriteExtras& extras) {
  EncodeState state;
  // The first band is converted before the encoder starts: a refusal throws here.
  EncoderRows rows(image, nullptr, extras.grey);
  state.rows = &rows;
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&state.error.manager);
  state.error.manager.error_exit = &OnError;
  state.error.manager.emit_message = &OnEncoderMessage;
  const bool ok = Encode(cinfo, image, options.quality, extras, state);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out;
  if (ok && state.buffer != nullptr) out.assign(state.buffer, state.buffer + state.size);
  std::free(state.buffer);
  if (!ok) throw ToolError(kExitFailed, "JPEG encoding failed: " + state.error.message);
  return out;
}

}  // namespace qvtool
