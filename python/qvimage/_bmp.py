"""24-bit BMP files without any imaging package.

A packed DIB is a BMP file without its 14-byte file header, so a plain 24-bit
uncompressed BMP needs nothing but its rows put in order. Other BMP kinds (colour
tables, bit fields, run-length data) are left to Pillow.
"""

from __future__ import annotations

import struct
from typing import Optional, Tuple

FILE_HEADER = 14
INFO_HEADER = 40
# BITMAPINFOHEADER and the longer headers that start with it.
INFO_HEADER_SIZES = (40, 52, 56, 108, 124)
MAX_BLOCK = 0xFFFFFFFF


def stride(width: int) -> int:
    """Bytes of one 24-bit row, padded to a multiple of four."""
    return (width * 3 + 3) & ~3


def info_header(width: int, height: int) -> bytes:
    """A BITMAPINFOHEADER for a 24-bit bottom-up image."""
    return struct.pack("<IiiHHIIiiII", INFO_HEADER, width, height, 1, 24, 0,
                       stride(width) * height, 0, 0, 0, 0)


def parse(data: bytes) -> Optional[Tuple[int, int, bytes]]:
    """(width, rows, bottom-up padded rows) of a plain 24-bit BMP file, or None
    when the file is some other BMP kind. Raises ValueError for a 24-bit file
    that is malformed or truncated."""
    if len(data) < FILE_HEADER + INFO_HEADER or data[:2] != b"BM":
        return None
    (offset,) = struct.unpack_from("<I", data, 10)
    size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    if size not in INFO_HEADER_SIZES or bits != 24 or compression != 0:
        return None
    if width <= 0 or height == 0 or planes != 1:
        raise ValueError(f"BMP header gives {width}x{height} pixels, {planes} planes")
    rows = abs(height)
    row_bytes = stride(width)
    pixel_bytes = row_bytes * rows
    if INFO_HEADER + pixel_bytes > MAX_BLOCK:
        raise ValueError(f"BMP of {width}x{rows} pixels is too large")
    if offset < FILE_HEADER + size or offset + pixel_bytes > len(data):
        raise ValueError("BMP file is truncated or its pixel offset is wrong")
    pixels = data[offset:offset + pixel_bytes]
    if height < 0:  # top-down: turn the rows round
        pixels = b"".join(pixels[r * row_bytes:(r + 1) * row_bytes]
                          for r in range(rows - 1, -1, -1))
    return width, rows, pixels


def file_bytes(width: int, rows: int, pixels: bytes) -> bytes:
    """A BMP file of a 24-bit bottom-up image from its padded rows."""
    offset = FILE_HEADER + INFO_HEADER
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info_header(width, rows) + pixels
