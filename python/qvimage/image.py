"""qvimage.Image: one image block of the memory manager and the operations on it."""

from __future__ import annotations

import ctypes
import dataclasses
import decimal
import io
import math
import operator
import os
import secrets
import struct
import weakref
from pathlib import Path
from typing import List, Optional, Sequence, Union

from . import _bmp, _lib, _progress
from ._lib import mm, ip

PathLike = Union[str, os.PathLike]
Progress = _progress.ProgressArgument


class Error(ValueError):
    """A call the library (or this package, on its behalf) refused.

    `operation` names the operation; the message says what was refused. The image
    is left as it was."""

    def __init__(self, operation: str, message: str) -> None:
        super().__init__(f"{operation}: {message}")
        self.operation = operation


@dataclasses.dataclass(frozen=True)
class Stats:
    """The library's statistics of a histogram over a range of indices."""

    total: int      # sum of the counts in the range (its low 32 bits)
    minimum: int    # lowest occupied index (`last` when the range is empty)
    maximum: int    # highest occupied index (`first` when the range is empty)
    mode: int       # lowest index holding the greatest count
    median: int
    mean: float
    std_dev: float


def block_count() -> int:
    """The memory manager's count of live blocks (the library's working blocks
    included while they live)."""
    return int(mm.QVMM_GETBLOCKCOUNT())


def set_threads(count: int) -> int:
    """Sets the threads each operation may use (0: one per core, 1: the calling thread
    alone, the default) and returns the previous setting. Results and progress
    reports are the same at any count."""
    if not 0 <= count <= 32767:
        raise Error("set_threads", f"a thread count is 0 to 32767, not {count}")
    return int(ip.QVIP_SETTHREADS(count))


def get_threads() -> int:
    """The thread setting (see set_threads)."""
    return int(ip.QVIP_GETTHREADS())


def allocated_bytes() -> int:
    """The memory manager's running total of allocated bytes (modulo 2**32)."""
    return int(mm.QVMM_GETALLOCATEDBYTES())


# ---------------------------------------------------------------------------
# Arguments

def _refusal() -> str:
    """The library's reason for refusing the last call made on this thread."""
    return ip.QVIP_REASONTEXT(ip.QVIP_GETLASTREASON()).decode()


def _integer(operation: str, name: str, value, lo: int, hi: int) -> int:
    if isinstance(value, bool):
        raise Error(operation, f"{name} must be an integer, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise Error(operation, f"{name} must be an integer, not {value!r}") from None
    if not lo <= number <= hi:
        raise Error(operation, f"{name} must be {lo}..{hi}, not {number}")
    return number


def _int16(operation: str, name: str, value) -> int:
    return _integer(operation, name, value, -32768, 32767)


_LETTERS = {"r": _lib.CHANNEL_RED, "g": _lib.CHANNEL_GREEN, "b": _lib.CHANNEL_BLUE,
            "l": _lib.CHANNEL_LUMINANCE}
_NAMES = {"red": "r", "green": "g", "blue": "b", "luminance": "l"}


def _channels(operation: str, channels, luminance: bool = False) -> int:
    """A channel mask from letters ("rgb", "g", "l" where luminance is known) or
    the library's numeric mask, passed through unchanged."""
    if isinstance(channels, int) and not isinstance(channels, bool):
        return _integer(operation, "channel mask", channels, 0, 0xFFFF)
    if not isinstance(channels, str):
        raise Error(operation, f"channels must be letters such as 'rgb' or a mask, not {channels!r}")
    text = _NAMES.get(channels.lower(), channels.lower())
    allowed = "rgbl" if luminance else "rgb"
    mask = 0
    for letter in text:
        if letter not in allowed:
            known = "r, g, b or l" if luminance else "r, g or b"
            raise Error(operation, f"channels {channels!r}: {letter!r} is not {known}")
        mask |= _LETTERS[letter]
    return mask


def _one_channel(operation: str, channel, allowed: str = "rgb") -> str:
    """One channel letter, from a letter, a name or the library's value."""
    by_value = {1: "r", 2: "g", 4: "b", 8: "l"}
    if isinstance(channel, int) and not isinstance(channel, bool):
        letter = by_value.get(channel, "")
    elif isinstance(channel, str):
        letter = _NAMES.get(channel.lower(), channel.lower())
    else:
        letter = ""
    if len(letter) != 1 or letter not in allowed:
        names = ", ".join(allowed[:-1]) + " or " + allowed[-1]
        raise Error(operation, f"{channel!r} is not one channel ({names})")
    return letter


def _gamma_hundredths(gamma) -> float:
    """The gamma in hundredths as the library takes it, the decimal point moved in
    the number's decimal form: 2.2 gives exactly 220.0 (2.2 * 100 in binary
    floating point is 220.00000000000003)."""
    if isinstance(gamma, bool):
        raise Error("gamma", f"gamma must be a number, not {gamma!r}")
    try:
        value = gamma if isinstance(gamma, decimal.Decimal) else decimal.Decimal(str(float(gamma)))
    except (TypeError, ValueError, decimal.InvalidOperation):
        raise Error("gamma", f"gamma must be a number, not {gamma!r}") from None
    if value.is_nan():
        raise Error("gamma", "gamma is not a number")
    return float(value.scaleb(2))


def _kernel_rows(kernel) -> List[List[int]]:
    if hasattr(kernel, "ndim") and hasattr(kernel, "tolist"):  # a numpy array
        if kernel.ndim != 2:
            raise Error("convolve", f"kernel must have two dimensions, not {kernel.ndim}")
        if kernel.dtype.kind not in "iu":
            raise Error("convolve", f"kernel weights must be integers, not {kernel.dtype}")
        kernel = kernel.tolist()
    try:
        rows = [list(row) for row in kernel]
    except TypeError:
        raise Error("convolve", "kernel must be a list of rows of weights (top row first)") from None
    if not rows or not rows[0]:
        raise Error("convolve", "kernel is empty")
    width = len(rows[0])
    for r, row in enumerate(rows):
        if len(row) != width:
            raise Error("convolve", f"kernel row {r} has {len(row)} weights, row 0 has {width}")
    if len(rows) > 32767 or width > 32767:
        raise Error("convolve", f"kernel of {width}x{len(rows)} exceeds 32767 per side")
    return [[_int16("convolve", f"weight [{r}][{c}]", w) for c, w in enumerate(row)]
            for r, row in enumerate(rows)]


# ---------------------------------------------------------------------------
# Blocks

def _free(holder: list) -> None:
    block, holder[0] = holder[0], None
    if block:
        mm.QVMM_FREE(block)


_HEADER = struct.Struct("<IiiHHIIiiII")


def _new_block(operation: str, width: int, rows: int) -> int:
    if width < 1 or rows < 1:
        raise Error(operation, f"an image needs at least one pixel, not {width}x{rows}")
    size = _bmp.INFO_HEADER + _bmp.stride(width) * rows
    if size > _bmp.MAX_BLOCK:
        raise Error(operation, f"an image of {width}x{rows} pixels does not fit a 32-bit block")
    block = mm.QVMM_ALLOCFLAGS(_lib.BLOCK_FLAGS, size)
    if not block:
        raise Error(operation, f"the memory manager refused {size} bytes")
    ctypes.memmove(block, _bmp.info_header(width, rows), _bmp.INFO_HEADER)
    return block


def _pillow():
    try:
        import PIL.Image
    except ImportError:
        return None
    return PIL.Image


def _write_atomically(path: Path, data: bytes = None, pillow_image=None, pillow_format=None) -> None:
    """Writes to a new file next to `path` and renames it into place, so a failed
    save leaves no partial file and never a half-written old one."""
    directory = path.parent
    temporary = directory / f".{path.name}.{secrets.token_hex(6)}.tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as out:
            if data is not None:
                out.write(data)
            else:
                pillow_image.save(out, format=pillow_format)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


# ---------------------------------------------------------------------------
# Image

class Image:
    """A 24-bit image held in one block of the memory manager.

    The block is a packed DIB: header, pixel rows bottom-up, blue-green-red
    pixels, rows padded to four bytes. The image owns it and releases it once: on
    close(), at the end of a `with` block or when the object is collected.

    Every operation changes the image in place and returns it, so calls chain:

        Image.open("scan.bmp").auto_levels().sharpen().save("out.png")

    Geometry operations (resize, crop, rotate) replace the block by the new one
    the library returns. A refused call raises qvimage.Error and leaves the image
    as it was. Each operation takes `progress=`: True for a bar (tqdm when it is
    installed), or a callable taking (row, rows).
    """

    __slots__ = ("_holder", "_finalizer", "__weakref__")

    def __init__(self, *args, **kwargs) -> None:
        raise TypeError("use Image.new, Image.open, Image.from_array or Image.from_dib")

    @classmethod
    def _adopt(cls, block: int) -> "Image":
        image = object.__new__(cls)
        image._holder = [block]
        image._finalizer = weakref.finalize(image, _free, image._holder)
        return image

    # -- making images ------------------------------------------------------

    @classmethod
    def new(cls, width: int, height: int) -> "Image":
        """A black image."""
        width = _integer("new", "width", width, 1, 0x7FFFFFFF)
        height = _integer("new", "height", height, 1, 0x7FFFFFFF)
        return cls._adopt(_new_block("new", width, height))

    @classmethod
    def _from_rows(cls, operation: str, width: int, rows: int, pixels: bytes) -> "Image":
        block = _new_block(operation, width, rows)
        ctypes.memmove(block + _bmp.INFO_HEADER, pixels, len(pixels))
        return cls._adopt(block)

    @classmethod
    def from_dib(cls, data: bytes) -> "Image":
        """An image from the bytes of a packed DIB (a BMP file without its 14-byte
        file header): 24 bits, uncompressed, bottom-up. The bytes are copied."""
        data = bytes(data)
        if len(data) < _bmp.INFO_HEADER:
            raise Error("from_dib", f"{len(data)} bytes hold no BITMAPINFOHEADER")
        size, width, height, planes, bits, compression, _, _, _, used, _ = _HEADER.unpack_from(data)
        if size < _bmp.INFO_HEADER or bits != 24 or compression != 0:
            raise Error("from_dib", f"needs a 24-bit uncompressed DIB (header {size} bytes, "
                                    f"{bits} bits, compression {compression})")
        if width < 1 or height < 1:
            raise Error("from_dib", f"needs a bottom-up image of at least one pixel, not {width}x{height}")
        needed = size + 4 * used + _bmp.stride(width) * height
        if needed > len(data) or len(data) > _bmp.MAX_BLOCK:
            raise Error("from_dib", f"a {width}x{height} DIB needs {needed} bytes, got {len(data)}")
        block = mm.QVMM_ALLOCFLAGS(_lib.BLOCK_FLAGS, len(data))
        if not block:
            raise Error("from_dib", f"the memory manager refused {len(data)} bytes")
        ctypes.memmove(block, data, len(data))
        return cls._adopt(block)

    @classmethod
    def from_array(cls, array) -> "Image":
        """An image from a uint8 array of shape (height, width, 3): rows top-down,
        red-green-blue, as Pillow and numpy users hold pictures. Any strides are
        accepted; the pixels are copied (turned bottom-up and blue-green-red)."""
        import numpy as np

        a = np.asarray(array)
        if a.dtype != np.uint8:
            raise Error("from_array", f"needs uint8 samples, not {a.dtype}")
        if a.ndim != 3 or a.shape[2] != 3:
            raise Error("from_array", f"needs shape (height, width, 3), not {a.shape}")
        rows, width = int(a.shape[0]), int(a.shape[1])
        block = _new_block("from_array", width, rows)
        image = cls._adopt(block)
        image._pixels(np)[...] = a[::-1, :, ::-1]
        return image

    @classmethod
    def open(cls, path: PathLike) -> "Image":
        """Reads a picture file. A 24-bit uncompressed BMP is read directly; every
        other format (and BMP kind) through Pillow, when it is installed. Alpha is
        dropped."""
        path = Path(path)
        try:
            data = path.read_bytes()
        except OSError as error:
            raise Error("open", f"{path}: {error.strerror or error}") from None
        try:
            parsed = _bmp.parse(data)
        except ValueError as error:
            raise Error("open", f"{path}: {error}") from None
        if parsed is not None:
            return cls._from_rows("open", *parsed)
        pil = _pillow()
        if pil is None:
            raise Error("open", f"{path}: not a 24-bit uncompressed BMP file, and Pillow "
                                "(python3-pil) is not installed to read other formats")
        try:
            with pil.open(io.BytesIO(data)) as picture:
                picture.load()
                rgb = picture if picture.mode == "RGB" else picture.convert("RGB")
                width, rows = rgb.size
                pixels = rgb.tobytes("raw", "BGR", _bmp.stride(width), -1)
        except Exception as error:  # Pillow raises many kinds for a bad file
            raise Error("open", f"{path}: {error}") from None
        return cls._from_rows("open", width, rows, pixels)

    # -- reading it out ------------------------------------------------------

    def _block(self, operation: str) -> int:
        block = self._holder[0]
        if not block:
            raise Error(operation, "the image is closed")
        return block

    def _header(self):
        return _HEADER.unpack(ctypes.string_at(self._block("header"), _HEADER.size))

    @property
    def width(self) -> int:
        return self._header()[1]

    @property
    def height(self) -> int:
        return abs(self._header()[2])

    @property
    def size(self) -> tuple:
        """(width, height) in pixels."""
        header = self._header()
        return header[1], abs(header[2])

    @property
    def closed(self) -> bool:
        return not self._holder[0]

    def _pixel_bytes(self) -> tuple:
        """(offset of the rows in the block, stride, rows)."""
        size, width, height, _, _, _, _, _, _, used, _ = self._header()
        return size + 4 * used, _bmp.stride(width), abs(height)

    def _pixels(self, np):
        """A writable numpy view of the pixels as (rows, width, 3) in memory order:
        bottom row first, blue-green-red. Valid while the block lives."""
        block = self._block("pixels")
        offset, stride, rows = self._pixel_bytes()
        buffer = (ctypes.c_uint8 * (stride * rows)).from_address(block + offset)
        rows_view = np.frombuffer(buffer, dtype=np.uint8).reshape(rows, stride)
        return rows_view[:, :self.width * 3].reshape(rows, self.width, 3)

    def to_array(self):
        """A copy of the pixels as a uint8 array of shape (height, width, 3), rows
        top-down, red-green-blue. Changing it does not change the image."""
        import numpy as np

        return self._pixels(np)[::-1, :, ::-1].copy()

    def to_dib(self) -> bytes:
        """A copy of the whole block: the packed DIB as the library sees it."""
        block = self._block("to_dib")
        return ctypes.string_at(block, mm.QVMM_SIZE(block))

    def _rows_bytes(self) -> bytes:
        offset, stride, rows = self._pixel_bytes()
        return ctypes.string_at(self._block("save") + offset, stride * rows)

    def save(self, path: PathLike, format: Optional[str] = None) -> "Image":
        """Writes the picture: 24-bit BMP directly, every other format Pillow knows
        through Pillow. The format comes from `format` or else the file name. The
        file is written under a temporary name and renamed into place."""
        path = Path(path)
        fmt = (format or path.suffix.lstrip(".")).upper()
        if fmt in ("BMP", "DIB"):
            width, height = self.size
            data = _bmp.file_bytes(width, height, self._rows_bytes())
            try:
                _write_atomically(path, data=data)
            except OSError as error:
                raise Error("save", f"{path}: {error.strerror or error}") from None
            return self
        pil = _pillow()
        if pil is None:
            raise Error("save", f"{path}: only BMP can be written without Pillow (python3-pil)")
        if format is None:
            fmt = pil.registered_extensions().get(path.suffix.lower())
            if fmt is None:
                raise Error("save", f"{path}: no image format is known for '{path.suffix}'")
        width, height = self.size
        offset, stride, rows = self._pixel_bytes()
        picture = pil.frombuffer("RGB", (width, height), self._rows_bytes(), "raw", "BGR", stride, -1)
        try:
            _write_atomically(path, pillow_image=picture, pillow_format=fmt)
        except (OSError, KeyError, ValueError) as error:
            raise Error("save", f"{path}: {error}") from None
        return self

    def copy(self) -> "Image":
        """An independent image with a copy of the block."""
        block = self._block("copy")
        size = mm.QVMM_SIZE(block)
        new = mm.QVMM_ALLOCFLAGS(_lib.BLOCK_FLAGS, size)
        if not new:
            raise Error("copy", f"the memory manager refused {size} bytes")
        ctypes.memmove(new, block, size)
        return Image._adopt(new)

    # A copy or a pickle carries the pixels, never the block's address: an address
    # means nothing in another process, and two owners would release it twice.
    def __copy__(self) -> "Image":
        return self.copy()

    def __deepcopy__(self, memo) -> "Image":
        return self.copy()

    def __reduce__(self):
        return Image.from_dib, (self.to_dib(),)

    def close(self) -> None:
        """Releases the block now (a second close does nothing)."""
        self._finalizer()

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return "<qvimage.Image closed>"
        return f"<qvimage.Image {self.width}x{self.height}>"

    # -- calling the library ---------------------------------------------------

    def _call(self, operation: str, progress: Progress, function, *args) -> int:
        block = self._block(operation)
        with _progress.scope(progress, operation):
            _progress.begin_call()
            result = function(block, *args)
            error = _progress.end_call()
        if error is not None:
            raise error
        return result

    def _status(self, operation: str, progress: Progress, success: int, function, *args) -> "Image":
        if self._call(operation, progress, function, *args) != success:
            raise Error(operation, _refusal())
        return self

    def _geometry(self, operation: str, progress: Progress, function, *args) -> "Image":
        block = self._block(operation)
        with _progress.scope(progress, operation):
            _progress.begin_call()
            result = function(block, *args)
            error = _progress.end_call()
        # The new block is taken over before a callback's exception is raised, so
        # nothing leaks and nothing dangles.
        finished = bool(result) and result != block
        if finished:
            self._holder[0] = result
        if error is not None:
            raise error
        if not finished:
            raise Error(operation, _refusal())
        return self

    # -- colour maps -----------------------------------------------------------

    def invert(self, channels="rgb", *, progress: Progress = None) -> "Image":
        """Negative of the selected channels."""
        mask = _channels("invert", channels)
        return self._status("invert", progress, 1, ip.QVIP_MAPINVERT, 0, mask)

    def posterize(self, levels: int = 4, channels="rgb", *, progress: Progress = None) -> "Image":
        """`levels` evenly spread output values (2..255) in the selected channels."""
        levels = _int16("posterize", "levels", levels)
        mask = _channels("posterize", channels)
        return self._status("posterize", progress, 1, ip.QVIP_MAPPOSTERIZE, 0, mask, levels)

    def threshold(self, threshold: int = 128, channels="l", *, progress: Progress = None) -> "Image":
        """Black below `threshold`, white at or above it: per channel, or with "l"
        by the luminance of each pixel (all three channels)."""
        value = _int16("threshold", "threshold", threshold)
        mask = _channels("threshold", channels, luminance=True)
        return self._status("threshold", progress, 1, ip.QVIP_MAPTHRESHOLD, 0, mask, value)

    def swap(self, first, second, *, progress: Progress = None) -> "Image":
        """Exchanges two channels ("r", "g", "b")."""
        a = _LETTERS[_one_channel("swap", first)]
        b = _LETTERS[_one_channel("swap", second)]
        return self._status("swap", progress, 1, ip.QVIP_MAPSWAP, 0, a, b)

    def desaturate(self, *, progress: Progress = None) -> "Image":
        """Sets each pixel to its luminance."""
        return self._status("desaturate", progress, 1, ip.QVIP_DESATURATE, 0)

    # -- tone ------------------------------------------------------------------

    def histogram(self, channel="l", *, as_array: bool = False, progress: Progress = None):
        """The counts of the 256 values of one channel: "r", "g", "b", or "l" for the
        luminance of each pixel (as desaturate computes it). A list of 256 ints, or
        a numpy uint32 array with as_array=True."""
        letter = _one_channel("histogram", channel, "rgbl")
        counts = (ctypes.c_uint32 * 256)()
        if letter == "l":
            with self.copy() as grey:
                grey.desaturate()
                grey._status("histogram", progress, 1, ip.QVIP_HISTOGRAM, _lib.CHANNEL_BLUE, counts)
        else:
            self._status("histogram", progress, 1, ip.QVIP_HISTOGRAM, _LETTERS[letter], counts)
        if as_array:
            import numpy as np

            return np.array(counts, dtype=np.uint32)
        return list(counts)

    def stats(self, channel="l", first: int = 0, last: int = 255, *,
              progress: Progress = None) -> Stats:
        """The library's statistics of histogram(channel) over first..last."""
        first = _int16("stats", "first", first)
        last = _int16("stats", "last", last)
        return _analyze("stats", self.histogram(channel, progress=progress), first, last)

    def auto_levels(self, *, progress: Progress = None) -> "Image":
        """Stretches the tonal range (one map for all three channels)."""
        return self._status("auto_levels", progress, 0, ip.QVIP_AUTOLEVELS)

    def gamma(self, gamma: float, *, progress: Progress = None) -> "Image":
        """Gamma correction: 1.0 leaves the image unchanged, 2.2 lightens the
        mid-tones, 0.5 darkens them. The library gets the gamma in hundredths,
        taken from the number's decimal form (2.2 → 220.0 exactly)."""
        hundredths = _gamma_hundredths(gamma)
        return self._status("gamma", progress, 0, ip.QVIP_GAMMACORRECT, hundredths)

    # -- geometry --------------------------------------------------------------

    def resize(self, width: Optional[int] = None, height: Optional[int] = None,
               method: str = "bilinear", *, progress: Progress = None) -> "Image":
        """Resamples to width x height ("nearest" or "bilinear"). Give one of the
        two to keep the aspect ratio."""
        methods = {"nearest": 0, "bilinear": 1}
        if method not in methods:
            raise Error("resize", f"method must be 'nearest' or 'bilinear', not {method!r}")
        if width is None and height is None:
            raise Error("resize", "needs a width, a height or both")
        w, h = self.size
        if width is None:
            height = _integer("resize", "height", height, 1, 32767)
            width = max(1, (w * height + h // 2) // h)
        elif height is None:
            width = _integer("resize", "width", width, 1, 32767)
            height = max(1, (h * width + w // 2) // w)
        width = _integer("resize", "width", width, 1, 32767)
        height = _integer("resize", "height", height, 1, 32767)
        return self._geometry("resize", progress, ip.QVIP_RESAMPLE, width, height, methods[method])

    def crop(self, x: int, y: int, width: int, height: int, *,
             progress: Progress = None) -> "Image":
        """Keeps the width x height rectangle whose top-left pixel is (x, y), x to
        the right and y down from the picture's top-left corner."""
        w, h = self.size
        x = _integer("crop", "x", x, 0, 32767)
        y = _integer("crop", "y", y, 0, 32767)
        width = _integer("crop", "width", width, 1, 32767)
        height = _integer("crop", "height", height, 1, 32767)
        if x + width > w or y + height > h:
            raise Error("crop", f"{width}x{height} at ({x}, {y}) reaches outside the {w}x{h} image")
        if w > 32768 or h > 32768:
            raise Error("crop", f"the library's 16-bit rectangle cannot address a {w}x{h} image")
        # Picture rows run down from the top; memory rows run up from the bottom.
        rect = _lib.Rect(x, h - (y + height), x + width - 1, h - 1 - y)
        return self._geometry("crop", progress, ip.QVIP_CROP, ctypes.byref(rect))

    def rotate(self, degrees: int = 90) -> "Image":
        """Turns the picture clockwise by a multiple of 90 degrees (-90 turns it
        anticlockwise)."""
        degrees = _integer("rotate", "degrees", degrees, -36000, 36000)
        if degrees % 90:
            raise Error("rotate", f"degrees must be a multiple of 90, not {degrees}")
        for _ in range((degrees // 90) % 4):
            self._geometry("rotate", None, ip.QVIP_ROTATE90, 0)
        return self

    # -- filters ---------------------------------------------------------------

    def convolve(self, kernel, divisor: Optional[int] = None, bias: int = 0, threshold: int = 0,
                 channels="rgb", *, progress: Progress = None) -> "Image":
        """Filters with an integer kernel given as it is shown, top row first (a
        nested list or a 2-D numpy array). Each value becomes
        clamp(sum // divisor + bias) (the division truncating toward zero), written
        only where it changes by at least `threshold` (by at most -threshold when
        that is negative). The divisor defaults to the sum of the weights, or 1
        when they add up to 0."""
        rows = _kernel_rows(kernel)
        weights = [w for row in reversed(rows) for w in row]  # the library's rows run bottom-up
        if divisor is None:
            total = sum(weights)
            divisor = 1 if total == 0 else max(-32768, min(32767, total))
        divisor = _int16("convolve", "divisor", divisor)
        bias = _int16("convolve", "bias", bias)
        threshold = _int16("convolve", "threshold", threshold)
        mask = _channels("convolve", channels)
        table = (ctypes.c_int16 * len(weights))(*weights)
        return self._status("convolve", progress, 1, ip.QVIP_FILTERCONVOLUTION, 0, mask, table,
                            len(rows[0]), len(rows), divisor, bias, threshold, 0, 0)

    def blur(self, channels="rgb", *, progress: Progress = None) -> "Image":
        """3 x 3 box blur."""
        mask = _channels("blur", channels)
        return self._status("blur", progress, 1, ip.QVIP_FILTERBLUR, 0, mask, 0)

    def sharpen(self, strength: str = "normal", channels="rgb", *,
                progress: Progress = None) -> "Image":
        """3 x 3 sharpen, "normal" or "strong"."""
        strengths = {"normal": 0, "strong": 1}
        if strength not in strengths:
            raise Error("sharpen", f"strength must be 'normal' or 'strong', not {strength!r}")
        mask = _channels("sharpen", channels)
        return self._status("sharpen", progress, 1, ip.QVIP_FILTERSHARPEN, 0, mask,
                            strengths[strength])

    def despeckle(self, threshold: int = 32, channels="rgb", *,
                  progress: Progress = None) -> "Image":
        """Replaces a value by its most typical neighbour's where the two differ by
        more than `threshold`."""
        value = _int16("despeckle", "threshold", threshold)
        mask = _channels("despeckle", channels)
        # The library's despeckle result is always 0: its reason tells a refusal.
        self._call("despeckle", progress, ip.QVIP_FILTERDESPECKLE, 0, mask, value)
        if ip.QVIP_GETLASTREASON() != 0:
            raise Error("despeckle", _refusal())
        return self


def analyze(counts: Sequence[int], first: int = 0, last: int = 255) -> Stats:
    """The library's statistics of any table of 256 counts over first..last."""
    return _analyze("analyze", counts, first, last)


def _analyze(operation: str, counts: Sequence[int], first: int, last: int) -> Stats:
    values = list(counts)
    if len(values) != 256:
        raise Error(operation, f"needs 256 counts, not {len(values)}")
    table = (ctypes.c_uint32 * 256)()
    for i, v in enumerate(values):
        table[i] = _integer(operation, f"count [{i}]", v, 0, 0xFFFFFFFF)
    first = _int16(operation, "first", first)
    last = _int16(operation, "last", last)
    s = _lib.HistogramStats()
    if ip.QVIP_HISTOGRAMANALYZE(table, first, last, ctypes.byref(s)) != 1:
        raise Error(operation, f"{_refusal()} ({first}..{last})")
    return Stats(s.hsTotal, s.hsMinimum, s.hsMaximum, s.hsMode, s.hsMedian, s.hsMean, s.hsStdDev)
