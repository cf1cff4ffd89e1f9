// JPEG through libjpeg (libjpeg-turbo). Read: baseline and progressive, greyscale,
// YCbCr and Adobe CMYK/YCCK; decoded with the library's defaults, the accurate
// integer inverse DCT (JDCT_ISLOW) and fancy (smooth) chroma upsampling, so the
// pixels match other programs that use the same defaults. The EXIF orientation is
// applied, so the picture comes out as it is meant to be shown; the ICC profile
// (APP2), EXIF and XMP (APP1) are kept. Written: baseline YCbCr at --quality, 4:2:0
// below quality 90 and 4:4:4 from 90, or one grey component, with the metadata given.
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
};

void OnError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  if (error->message.empty()) error->message = text;
  std::longjmp(error->jump, 1);
}
void OnMessage(j_common_ptr, int) {}

// The orientation tag (0x0112) of the first IFD of an EXIF APP1 segment; 1 when
// there is none or it cannot be read.
int ExifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* t = data + 6;
  const std::size_t n = size - 6;
  const bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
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

struct ScanLimit {
  jpeg_progress_mgr manager{};
};
void OnProgress(j_common_ptr info) {
  if (info->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->input_scan_number > kMaxScans) {
      auto* error = reinterpret_cast<JpegError*>(info->err);
      error->message = "more than " + std::to_string(kMaxScans) + " progressive scans";
      std::longjmp(error->jump, 1);
    }
  }
}

struct DecodeState {
  JpegError error;
  ScanLimit scans;
  std::string name;
  const ReadLimits* limits = nullptr;
  std::vector<std::uint8_t> pixels;  // top-down, RGB (or CMYK before conversion)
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
  const std::size_t stride = std::size_t{s.width} * s.components;
  s.pixels.resize(stride * s.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = s.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Applies an EXIF orientation to a top-down RGB buffer: orientation o says how the
// stored picture must be flipped and turned to be shown upright.
std::vector<std::uint8_t> Orient(const std::vector<std::uint8_t>& src, std::uint32_t& w,
                                 std::uint32_t& h, int o) {
  const bool swap = o >= 5;
  const std::uint32_t ow = swap ? h : w, oh = swap ? w : h;
  std::vector<std::uint8_t> out(src.size());
  for (std::uint32_t y = 0; y < oh; ++y)
    for (std::uint32_t x = 0; x < ow; ++x) {
      std::uint32_t sx = x, sy = y;  // source pixel shown at (x, y)
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&out[(std::size_t{y} * ow + x) * 3], &src[(std::size_t{sy} * w + sx) * 3], 3);
    }
  w = ow;
  h = oh;
  return out;
}

struct EncodeState {
  JpegError error;
  std::uint8_t* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row;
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
  s.row.resize(3 * static_cast<std::size_t>(image.width()));
  while (cinfo.next_scanline < cinfo.image_height) {
    TopDownRgbRow(image, cinfo.next_scanline, s.row.data());
    if (extras.grey)  // every pixel grey: its first sample is its value
      for (std::size_t x = 0, n = static_cast<std::size_t>(image.width()); x < n; ++x) s.row[x] = s.row[3 * x];
    JSAMPROW row = s.row.data();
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
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&state.error.manager);
  state.error.manager.error_exit = &OnError;
  state.error.manager.emit_message = &OnMessage;
  bool ok = false;
  try {
    ok = Decode(cinfo, bytes, state);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw InputError(name, "malformed JPEG: " + state.error.message);

  std::vector<std::uint8_t> rgb;
  if (state.components == 4) {
    // CMYK to RGB the common way: R = C' × K' / 255 with C' = 255 − C (the stored
    // value itself in an Adobe file, which stores the complement).
    rgb.assign(std::size_t{state.width} * state.height * 3, 0);
    for (std::size_t i = 0, n = std::size_t{state.width} * state.height; i < n; ++i) {
      const std::uint8_t* p = &state.pixels[4 * i];
      auto inv = [&](std::uint8_t v) -> unsigned { return state.adobeInverted ? v : 255u - v; };
      const unsigned k = inv(p[3]);
      for (std::size_t c = 0; c < 3; ++c)
        rgb[3 * i + c] = static_cast<std::uint8_t>((inv(p[c]) * k + 127) / 255);
    }
  } else {
    rgb = std::move(state.pixels);
  }
  std::uint32_t w = state.width, h = state.height;
  if (state.info.orientation != 1) rgb = Orient(rgb, w, h, state.info.orientation);
  DecodedImage out;
  out.info = state.info;
  out.info.width = static_cast<std::int32_t>(w);
  out.info.height = static_cast<std::int32_t>(h);
  out.image = ImageFromTopDown(rgb.data(), w, h, std::size_t{w} * 3, 3, false);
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
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&state.error.manager);
  state.error.manager.error_exit = &OnError;
  state.error.manager.emit_message = &OnMessage;
  const bool ok = Encode(cinfo, image, options.quality, extras, state);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out;
  if (ok && state.buffer != nullptr) out.assign(state.buffer, state.buffer + state.size);
  std::free(state.buffer);
  if (!ok) throw ToolError(kExitFailed, "JPEG encoding failed: " + state.error.message);
  return out;
}

}  // namespace qvtool
