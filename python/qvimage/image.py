"""qvimage.Image: one image block of the memory manager and the operations on it."""

from __future__ import annotations

import builtins
import ctypes
import dataclasses
import decimal
import io
import numbers
import operator
import os
import secrets
import stat
import struct
from pathlib import Path
from typing import (IO, TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple,
                    Union)

from . import _bmp, _lib, _progress, _tool
from ._lib import mm, ip

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    import PIL.Image

PathLike = Union[str, "os.PathLike[str]"]
# What open() reads: a path, the bytes of a file, or a binary file object.
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]
# What save() writes to: a path or a binary file object.
Target = Union[PathLike, IO[bytes]]
Progress = _progress.ProgressArgument
Channels = Union[str, int]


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
    """Sets the threads each operation may use (0: one per core, the package's
    setting from its import on; 1: the calling thread alone, the library's own
    default) and returns the previous setting. Results and progress reports are the
    same at any count."""
    count = _integer("set_threads", "count", count, 0, 32767)
    return int(ip.QVIP_SETTHREADS(count))


def get_threads() -> int:
    """The thread setting (see set_threads): 0 means one thread per core."""
    return int(ip.QVIP_GETTHREADS())


def tool() -> Optional[str]:
    """The qvimage command-line tool whose readers Image.open() decodes files with:
    the file QVIMAGE_TOOL names, else bin/qvimage beside the libraries' directory,
    else qvimage on PATH. None when there is none (or it is too old to write PAM):
    Pillow decodes files then."""
    try:
        return _tool.find()
    except _tool.ToolError as error:
        raise Error("tool", str(error)) from None


def allocated_bytes() -> int:
    """The memory manager's running total of allocated bytes (modulo 2**32)."""
    return int(mm.QVMM_GETALLOCATEDBYTES())


# ---------------------------------------------------------------------------
# Arguments

def _refusal() -> str:
    """The library's reason for refusing the last call made on this thread."""
    text: bytes = ip.QVIP_REASONTEXT(ip.QVIP_GETLASTREASON())
    return text.decode()


def _integer(operation: str, name: str, value: Any, lo: int, hi: int) -> int:
    if isinstance(value, bool):
        raise Error(operation, f"{name} must be an integer, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise Error(operation, f"{name} must be an integer, not {value!r}") from None
    if not lo <= number <= hi:
        raise Error(operation, f"{name} must be {lo}..{hi}, not {number}")
    return number


def _int16(operation: str, name: str, value: Any) -> int:
    return _integer(operation, name, value, -32768, 32767)


_LETTERS = {"r": _lib.CHANNEL_RED, "g": _lib.CHANNEL_GREEN, "b": _lib.CHANNEL_BLUE,
            "l": _lib.CHANNEL_LUMINANCE}
_NAMES = {"red": "r", "green": "g", "blue": "b", "luminance": "l"}


# Masks of the channel texts already seen, with and without luminance.
_MASKS: Dict[Tuple[str, bool], int] = {}


def _channels(operation: str, channels: Channels, luminance: bool = False) -> int:
    """A channel mask from letters ("rgb", "g", "l" where luminance is known) or
    the library's numeric mask, passed through unchanged."""
    if type(channels) is str:
        known = _MASKS.get((channels, luminance))
        if known is not None:
            return known
    if isinstance(channels, int) and not isinstance(channels, bool):
        return _integer(operation, "channel mask", channels, 0, 0xFFFF)
    if not isinstance(channels, str):
        raise Error(operation, f"channels must be letters such as 'rgb' or a mask, not {channels!r}")
    text = _NAMES.get(channels.lower(), channels.lower())
    allowed = "rgbl" if luminance else "rgb"
    mask = 0
    for letter in text:
        if letter not in allowed:
            names = "r, g, b or l" if luminance else "r, g or b"
            raise Error(operation, f"channels {channels!r}: {letter!r} is not {names}")
        mask |= _LETTERS[letter]
    if type(channels) is str and len(_MASKS) < 256:
        _MASKS[(channels, luminance)] = mask
    return mask


def _one_channel(operation: str, channel: Union[str, int], allowed: str = "rgb") -> str:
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


def _gamma_hundredths(gamma: object) -> float:
    """The gamma in hundredths as the library takes it, the decimal point moved in
    the number's decimal form: 2.2 gives exactly 220.0 (2.2 * 100 in binary
    floating point is 220.00000000000003). A real number from 0.01 to 100, as the
    tool takes it: outside that range the curve is all black or all white."""
    if isinstance(gamma, bool) or not isinstance(gamma, (numbers.Real, decimal.Decimal)):
        raise Error("gamma", f"gamma must be a real number from 0.01 to 100, not {gamma!r}")
    try:
        value = gamma if isinstance(gamma, decimal.Decimal) else decimal.Decimal(str(float(gamma)))
    except (TypeError, ValueError, OverflowError, decimal.InvalidOperation):
        raise Error("gamma", f"gamma must be a real number from 0.01 to 100, not {gamma!r}") from None
    if value.is_nan():
        raise Error("gamma", "gamma is not a number")
    hundredths = value.scaleb(2)
    if not value.is_finite() or not 1 <= hundredths <= 10000:
        raise Error("gamma", f"gamma must be from 0.01 to 100 (1.0 leaves the image unchanged), "
                             f"not {gamma!r}")
    return float(hundredths)


def _kernel_rows(kernel: Any) -> List[List[int]]:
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
# Blocks, arrays and files

def _free(holder: List[Optional[int]]) -> None:
    block, holder[0] = holder[0], None
    if block:
        mm.QVMM_FREE(block)


_HEADER = struct.Struct("<IiiHHIIiiII")

# mode: (library layout, samples per pixel)
_MODES: Dict[str, Tuple[int, int]] = {
    "RGB": (_lib.PIXELS_RGB, 3), "BGR": (_lib.PIXELS_BGR, 3), "L": (_lib.PIXELS_GREY, 1),
    "RGBA": (_lib.PIXELS_RGBA, 4), "BGRA": (_lib.PIXELS_BGRA, 4),
}
_MODE_NAMES = {"GREY": "L", "GRAY": "L"}
# (mode as given, samples per pixel): the library layout, for the spellings that need
# no checking.
_ARRAY_LAYOUTS: Dict[Tuple[Optional[str], int], int] = {
    (None, 1): _lib.PIXELS_GREY, (None, 3): _lib.PIXELS_RGB, (None, 4): _lib.PIXELS_RGBA,
    ("L", 1): _lib.PIXELS_GREY, ("RGB", 3): _lib.PIXELS_RGB, ("BGR", 3): _lib.PIXELS_BGR,
    ("RGBA", 4): _lib.PIXELS_RGBA, ("BGRA", 4): _lib.PIXELS_BGRA,
}
# The same picture through a view with its channels reversed.
_REVERSED = {_lib.PIXELS_RGB: _lib.PIXELS_BGR, _lib.PIXELS_BGR: _lib.PIXELS_RGB}


def _mode(operation: str, mode: Optional[str], channels: Optional[int] = None) -> str:
    """A mode name ("RGB", "BGR", "L" or "grey", "RGBA", "BGRA"), checked against the
    samples per pixel of an array when given."""
    if mode is None:
        return {1: "L", 3: "RGB", 4: "RGBA"}[channels or 3]
    if not isinstance(mode, str):
        raise Error(operation, f"mode must be 'RGB', 'BGR', 'L', 'RGBA' or 'BGRA', not {mode!r}")
    name = _MODE_NAMES.get(mode.upper(), mode.upper())
    if name not in _MODES:
        raise Error(operation, f"mode must be 'RGB', 'BGR', 'L', 'RGBA' or 'BGRA', not {mode!r}")
    if channels is not None and _MODES[name][1] != channels:
        raise Error(operation, f"mode {mode!r} takes {_MODES[name][1]} samples a pixel, "
                               f"the array has {channels}")
    return name


def _check_size(operation: str, width: int, rows: int) -> None:
    if width < 1 or rows < 1:
        raise Error(operation, f"an image needs at least one pixel, not {width}x{rows}")
    if _bmp.INFO_HEADER + _bmp.stride(width) * rows > _bmp.MAX_BLOCK:
        raise Error(operation, f"an image of {width}x{rows} pixels does not fit a 32-bit block")


def _size_of(block: int) -> Tuple[int, int]:
    """(width, rows) from a block's header."""
    width, height = struct.unpack("<ii", ctypes.string_at(block + 4, 8))
    return int(width), abs(int(height))


def _new_block(operation: str, width: int, rows: int) -> int:
    _check_size(operation, width, rows)
    size = _bmp.INFO_HEADER + _bmp.stride(width) * rows
    block = mm.QVMM_ALLOCFLAGS(_lib.BLOCK_FLAGS, size)
    if not block:
        raise Error(operation, f"the memory manager refused {size} bytes")
    ctypes.memmove(block, _bmp.info_header(width, rows), _bmp.INFO_HEADER)
    return int(block)


def _blocks_from_pixels(operation: str, address: int, width: int, rows: int, stride: int,
                        layout: int) -> Tuple[int, Optional[int]]:
    """The library's copy of a top-down buffer: the image block and, for a layout with
    alpha, the alpha block."""
    if layout != _lib.PIXELS_RGBA and layout != _lib.PIXELS_BGRA:
        block = ip.QVIP_DIBFROMPIXELS(address, width, rows, stride, layout, None)
        if not block:
            raise Error(operation, f"the memory manager refused the block of a {width}x{rows} image")
        return block, None
    alpha = ctypes.c_void_p()
    block = ip.QVIP_DIBFROMPIXELS(address, width, rows, stride, layout, ctypes.byref(alpha))
    if not block:
        raise Error(operation, f"the memory manager refused the blocks of a {width}x{rows} image")
    return block, alpha.value


_addressof = ctypes.addressof
_char_from_buffer = ctypes.c_char.from_buffer


def _address(array: Any) -> int:
    """The address of an array's first element: through the buffer protocol where
    the array is contiguous and writable (a quarter of the cost), else numpy's."""
    try:
        return _addressof(_char_from_buffer(array))
    except (TypeError, ValueError, BufferError):
        return int(array.ctypes.data)


_np: Any = None  # numpy, once a call has needed it


def _numpy() -> Any:
    global _np
    if _np is None:
        try:
            import numpy
        except ImportError:
            raise ImportError("qvimage: arrays need numpy (python3-numpy)") from None
        _np = numpy
    return _np


def _scale_16_bit(np: Any, samples: Any) -> Any:
    """16-bit samples to 8 bits as the tool scales them: v x 255 / 65535, rounded."""
    wide = samples.astype(np.uint32)
    return ((wide * 255 + 32767) // 65535).astype(np.uint8)


def _pillow() -> Any:
    try:
        import PIL.Image
    except ImportError:
        return None
    return PIL.Image


def _read_source(source: Source) -> Tuple[str, Optional[str], Optional[bytes]]:
    """(name for messages, path, bytes) of what open() was given: a path's bytes are
    left unread, for the tool to read."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return "<bytes>", None, bytes(source)
    if isinstance(source, (str, os.PathLike)):
        return str(source), os.fspath(source), None
    read = getattr(source, "read", None)
    if read is None:
        raise Error("open", f"needs a path, bytes or a binary file object, not {type(source).__name__}")
    name = str(getattr(source, "name", "<file object>"))
    try:
        data = read()
    except OSError as error:
        raise Error("open", f"{name}: {error.strerror or error}") from None
    except UnicodeDecodeError:
        data = ""
    if not isinstance(data, (bytes, bytearray)):
        raise Error("open", f"{name}: the file object gives text, not bytes "
                            "(open it in binary mode)")
    return name, None, bytes(data)


def _is_regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return True  # opening it says why not


def _read_path(name: str, path: str, size: int = -1) -> bytes:
    """The first `size` bytes of a file (all with -1)."""
    try:
        with builtins.open(path, "rb") as file:
            return file.read(size)
    except OSError as error:
        raise Error("open", f"{name}: {error.strerror or error}") from None


# Pillow's modes of 16-bit (and wider integer) grey samples.
_WIDE_GREY = ("I;16", "I;16L", "I;16B", "I;16N", "I")
_ALPHA_MODES = ("RGBA", "LA", "PA", "RGBa", "La")


def _decode_with_pillow(pil: Any, data: bytes, name: str) -> Tuple[int, int, str, bytes]:
    """(width, rows, mode, top-down packed samples) of a file Pillow reads, with the
    orientation the tool applies: JPEG's EXIF orientation and TIFF's Orientation
    tag (other formats' EXIF is the tool's metadata, not applied). 16-bit grey is
    scaled to 8 bits as the tool scales it (Pillow's own conversion clips it); alpha
    and transparency are kept."""
    from PIL import ImageOps

    try:
        with pil.open(io.BytesIO(data)) as opened:
            opened.load()
            oriented = opened.format in ("JPEG", "MPO", "TIFF")
            picture = ImageOps.exif_transpose(opened) if oriented else opened
            mode = picture.mode
            width, rows = picture.size
            if mode in _WIDE_GREY:
                np = _numpy()
                samples = np.clip(np.asarray(picture), 0, 65535)
                return width, rows, "L", _scale_16_bit(np, samples).tobytes()
            transparent = "transparency" in picture.info
            if mode in _ALPHA_MODES or transparent:
                return width, rows, "RGBA", picture.convert("RGBA").tobytes()
            if mode == "L":
                return width, rows, "L", picture.tobytes()
            rgb = picture if mode == "RGB" else picture.convert("RGB")
            return width, rows, "RGB", rgb.tobytes()
    except Error:
        raise
    except Exception as error:  # Pillow raises many kinds for a bad file
        raise Error("open", f"{name}: {error}") from None


def _write_atomically(path: Path, write: Callable[[IO[bytes]], None]) -> None:
    """Writes to a new file next to `path` and renames it into place, so a failed
    save leaves no partial file and never a half-written old one. Errors name
    `path`, never the temporary file."""
    temporary = path.parent / f".{path.name}.{secrets.token_hex(6)}.tmp"
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as error:
        raise Error("save", f"{path}: {error.strerror or error}") from None
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        if isinstance(error, OSError):
            raise Error("save", f"{path}: {error.strerror or error}") from None
        raise


# The tool's output formats, by the words that name them.
_FORMAT_WORDS = {"bmp": "BMP", "dib": "BMP", "png": "PNG", "jpeg": "JPEG", "jpg": "JPEG",
                 "tiff": "TIFF", "tif": "TIFF", "webp": "WEBP"}


def _format_of(operation: str, format: Optional[str], name: Optional[str]) -> str:
    """The Pillow name of the format to write: `format` if given, else from the file
    name's extension, else PNG (the tool's default)."""
    word = format if format is not None else (Path(name).suffix if name else "")
    if not isinstance(word, str):
        raise Error(operation, f"format must be a name such as 'png', not {word!r}")
    word = word.lower().lstrip(".")
    if not word and format is None:
        return "PNG"
    if word in _FORMAT_WORDS:
        return _FORMAT_WORDS[word]
    pil = _pillow()
    if pil is not None:
        if format is None:
            known = pil.registered_extensions().get("." + word)
            if known is not None:
                return str(known)
        elif word.upper() in pil.SAVE:
            return word.upper()
    shown = f"'{format}'" if format is not None else f"'.{word}' (from {name})"
    raise Error(operation, f"no image format is known for {shown}: bmp, png, jpeg, tiff, webp"
                           + (" or another format Pillow writes" if pil is not None else ""))


def _write_options(fmt: str, quality: Optional[int], compression: Optional[int],
                   lossless: Optional[bool]) -> Dict[str, Any]:
    """Pillow's options for the tool's: JPEG and lossy WebP at `quality` (1..100,
    default 90; JPEG 4:4:4 from 90, 4:2:0 below), PNG at zlib level `compression`
    (0..9, default 1, which looks for runs only, as the tool's), WebP lossless."""
    q = 90 if quality is None else _integer("save", "quality", quality, 1, 100)
    level = 1 if compression is None else _integer("save", "compression", compression, 0, 9)
    if lossless is not None and not isinstance(lossless, bool):
        raise Error("save", f"lossless must be True or False, not {lossless!r}")
    if fmt == "JPEG":
        return {"quality": q, "subsampling": 0 if q >= 90 else 2}
    if fmt == "PNG":
        return {"compress_level": level, "compress_type": 3 if level == 1 else -1}  # 3: Z_RLE
    if fmt == "WEBP":
        return {"quality": q, "lossless": bool(lossless)}
    if fmt == "TIFF":
        return {"compression": "tiff_lzw"}
    return {}


# ---------------------------------------------------------------------------
# Image

class Image:
    """A 24-bit image held in one block of the memory manager, with an optional
    alpha plane beside it.

    The block is a packed DIB: header, pixel rows bottom-up, blue-green-red
    pixels, rows padded to four bytes. The image owns it and releases it once: on
    close(), at the end of a `with` block or when the object is collected.

    An image made from RGBA samples keeps their alpha as a second block, a grey
    24-bit image of the same size: geometry operations (resize, crop, rotate)
    apply the same library call to it, maps, tone and filters leave it as it is,
    and to_array returns it.

    Every operation changes the image in place and returns it, so calls chain:

        Image.open("scan.bmp").auto_levels().sharpen().save("out.png")

    Geometry operations replace the block by the new one the library returns. A
    refused call raises qvimage.Error and leaves the image as it was. Each
    operation takes `progress=`: True for a bar (tqdm when it is installed), or a
    callable taking (row, rows).
    """

    __slots__ = ("_holder", "_size", "_alpha", "__weakref__")

    _holder: List[Optional[int]]
    _size: Tuple[int, int]
    _alpha: Optional["Image"]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("use Image.new, Image.open, Image.from_array or Image.from_dib")

    @classmethod
    def _adopt(cls, block: int, alpha: Optional[int] = None,
               size: Optional[Tuple[int, int]] = None) -> "Image":
        image = object.__new__(cls)
        image._holder = [block]
        image._size = size if size is not None else _size_of(block)
        image._alpha = cls._adopt(alpha, None, image._size) if alpha else None
        return image

    def __del__(self) -> None:
        # The block goes back to the manager when the image is collected (a second
        # release would do nothing, but there is none: the holder is emptied).
        try:
            if self._holder[0]:
                _free(self._holder)
        except (AttributeError, TypeError):  # half-made, or the interpreter is shutting down
            pass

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
    def from_dib(cls, data: Union[bytes, bytearray, memoryview]) -> "Image":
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
    def from_array(cls, array: "npt.ArrayLike", mode: Optional[str] = None) -> "Image":
        """An image from an array of shape (height, width) or (height, width, 1)
        (grey), (height, width, 3) (RGB, or BGR with mode="BGR") or (height, width,
        4) (RGBA, or BGRA with mode="BGRA"; the alpha is kept beside the image), rows
        top-down. Samples are uint8, or uint16 scaled to 8 bits as the tool scales
        16-bit files (v x 255 / 65535, rounded). Any strides are accepted; the
        pixels are copied."""
        np = _np if _np is not None else _numpy()
        a = array if type(array) is np.ndarray else np.asarray(array)
        kind = a.dtype.char
        if kind == "H":  # uint16
            a = _scale_16_bit(np, a)
        elif kind != "B":  # uint8
            raise Error("from_array", f"needs uint8 or uint16 samples, not {a.dtype}")
        shape = a.shape
        if len(shape) == 3 and shape[2] == 1:
            a = a[:, :, 0]
            shape = a.shape
        if len(shape) == 2:
            channels = 1
        elif len(shape) == 3 and shape[2] in (3, 4):
            channels = int(shape[2])
        else:
            raise Error("from_array", "needs shape (height, width), (height, width, 1), "
                                      f"(height, width, 3) or (height, width, 4), not {a.shape}")
        layout = (_ARRAY_LAYOUTS.get((mode, channels)) if mode is None or type(mode) is str else None) \
            or _MODES[_mode("from_array", mode, channels)][0]
        rows, width = shape[0], shape[1]
        if width < 1 or rows < 1 or 40 + ((3 * width + 3) & ~3) * rows > 0xFFFFFFFF:
            _check_size("from_array", width, rows)  # says which
        strides = a.strides
        address = _address(a)
        # The library takes rows of packed pixels at any distance apart.
        packed = strides[1] == channels and (channels == 1 or strides[2] == 1)
        if not packed and channels == 3 and strides[1] == 3 and strides[2] == -1:
            # a view with the channels reversed (bgr[..., ::-1]): the other order
            layout, address, packed = _REVERSED[layout], address - 2, True
        if not packed or abs(strides[0]) < width * channels:
            a = np.ascontiguousarray(a)
            address, strides = _address(a), a.strides
        if channels != 4:  # one block: made here, without the general path's steps
            block = ip.QVIP_DIBFROMPIXELS(address, width, rows, strides[0], layout, None)
            if not block:
                raise Error("from_array", f"the memory manager refused the block of a {width}x{rows} image")
            image = object.__new__(cls)
            image._holder = [block]
            image._size = (width, rows)
            image._alpha = None
            return image
        block, alpha = _blocks_from_pixels("from_array", address, width, rows, strides[0], layout)
        return cls._adopt(block, alpha, (width, rows))

    @classmethod
    def open(cls, source: Source, *, max_pixels: Optional[int] = None,
             lenient: bool = False) -> "Image":
        """Reads a picture from a path, the bytes of a file or a binary file object.
        A 24-bit uncompressed BMP is read directly; every other file is decoded by
        the qvimage tool's own readers where the tool is installed (see
        qvimage.tool()): its formats, 16-bit scaling, EXIF and TIFF orientation,
        alpha, and its refusal of truncated, damaged and oversized files, in its
        words. `max_pixels` raises or lowers the tool's limit (67,108,864 pixels);
        `lenient=True` accepts a truncated or damaged file, the decoder filling in
        what is missing, with the tool's warning as a RuntimeWarning. Without the
        tool, Pillow decodes it: 16-bit grey samples scaled as the tool scales them,
        JPEG's EXIF and TIFF's orientation applied, alpha kept beside the image
        (`max_pixels` is checked; `lenient` has no effect)."""
        if max_pixels is not None:
            max_pixels = _integer("open", "max_pixels", max_pixels, 1, 2**40)
        if not isinstance(lenient, bool):
            raise Error("open", f"lenient must be True or False, not {lenient!r}")
        name, path, data = _read_source(source)
        try:
            tool = _tool.find()
        except _tool.ToolError as error:
            raise Error("open", str(error)) from None
        # A path is read here where it may be a 24-bit BMP (or Pillow is to decode it);
        # anything but a regular file is the tool's to refuse.
        if path is not None and (tool is None or (_is_regular(path) and
                                                  _read_path(name, path, 2) == b"BM")):
            data = _read_path(name, path)
        if data is not None:
            try:
                parsed = _bmp.parse(data)
            except ValueError as error:
                if tool is None:
                    raise Error("open", f"{name}: {error}") from None
                parsed = None  # the tool says what is wrong with it
            if parsed is not None:
                if max_pixels is not None and parsed[0] * parsed[1] > max_pixels:
                    raise Error("open", f"{name}: image of {parsed[0]}x{parsed[1]} = "
                                        f"{parsed[0] * parsed[1]} pixels exceeds the limit of "
                                        f"{max_pixels} (max_pixels raises it)")
                return cls._from_rows("open", *parsed)
        decoded = None
        if tool is not None:
            try:
                decoded = _tool.decode(tool, path if path is not None else data or b"", name,
                                       get_threads(), max_pixels, lenient)
            except _tool.ToolError as error:
                raise Error("open", str(error)) from None
        if decoded is None:
            pil = _pillow()
            if pil is None:
                raise Error("open", f"{name}: not a 24-bit uncompressed BMP file, and neither the "
                                    "qvimage tool nor Pillow (python3-pil) is installed to read "
                                    "other formats")
            if data is None:
                assert path is not None
                data = _read_path(name, path)
            decoded = (*_decode_with_pillow(pil, data, name), 0)
            if max_pixels is not None and decoded[0] * decoded[1] > max_pixels:
                raise Error("open", f"{name}: image of {decoded[0]}x{decoded[1]} = "
                                    f"{decoded[0] * decoded[1]} pixels exceeds the limit of "
                                    f"{max_pixels} (max_pixels raises it)")
        width, rows, mode, samples, offset = decoded
        layout, channels = _MODES[mode]
        _check_size("open", width, rows)
        # The bytes object's own storage, read by the library while `samples` lives.
        address = (ctypes.cast(ctypes.c_char_p(samples), ctypes.c_void_p).value or 0) + offset
        return cls._adopt(*_blocks_from_pixels("open", address, width, rows,
                                               width * channels, layout))

    # -- reading it out ------------------------------------------------------

    def _block(self, operation: str) -> int:
        block = self._holder[0]
        if not block:
            raise Error(operation, "the image is closed")
        return block

    def _header(self) -> Tuple[int, ...]:
        return _HEADER.unpack(ctypes.string_at(self._block("header"), _HEADER.size))

    @property
    def width(self) -> int:
        return self.size[0]

    @property
    def height(self) -> int:
        return self.size[1]

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height) in pixels."""
        self._block("size")
        return self._size

    @property
    def closed(self) -> bool:
        return not self._holder[0]

    @property
    def has_alpha(self) -> bool:
        """Whether an alpha plane is kept beside the image."""
        return self._alpha is not None

    def _pixel_bytes(self) -> Tuple[int, int, int]:
        """(offset of the rows in the block, stride, rows)."""
        size, width, height, _, _, _, _, _, _, used, _ = self._header()
        return size + 4 * used, _bmp.stride(width), abs(height)

    def to_array(self, mode: Optional[str] = None) -> "npt.NDArray[np.uint8]":
        """A copy of the pixels as a uint8 array, rows top-down: mode "RGB" (the
        default without alpha) or "BGR" give (height, width, 3), "RGBA" (the default
        with alpha) or "BGRA" (height, width, 4), "L" (or "grey") (height, width),
        the rounded BT.601 grey. Without an alpha plane the alpha is 255. Changing
        the array does not change the image."""
        np = _np if _np is not None else _numpy()
        block = self._holder[0]
        if not block:
            raise Error("to_array", "the image is closed")
        if mode is not None:
            layout, channels = _MODES[_mode("to_array", mode)]
        elif self._alpha is None:
            layout, channels = _lib.PIXELS_RGB, 3
        else:
            layout, channels = _lib.PIXELS_RGBA, 4
        width, height = self._size
        out = np.empty((height, width, channels) if channels > 1 else (height, width), np.uint8)
        alpha = self._alpha._holder[0] if self._alpha is not None else None
        # A new array is contiguous and writable: its buffer gives the address.
        if ip.QVIP_DIBTOPIXELS(block, alpha, _addressof(_char_from_buffer(out)),
                               width * channels, layout) != 1:
            raise Error("to_array", "the library refused the image")
        return out  # type: ignore[no-any-return]

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> "npt.NDArray[Any]":
        """numpy.asarray(image): to_array() (RGB, or RGBA with alpha)."""
        array = self.to_array()
        return array if dtype is None else array.astype(dtype, copy=False)

    def to_pil(self) -> "PIL.Image.Image":
        """A Pillow image of the pixels (RGB, or RGBA with alpha), copied."""
        pil = _pillow()
        if pil is None:
            raise ImportError("qvimage: to_pil needs Pillow (python3-pil)")
        return pil.fromarray(self.to_array(), "RGBA" if self._alpha is not None else "RGB")  # type: ignore[no-any-return]

    def to_dib(self) -> bytes:
        """A copy of the whole block: the packed DIB as the library sees it."""
        block = self._block("to_dib")
        return ctypes.string_at(block, mm.QVMM_SIZE(block))

    def _rows_bytes(self) -> bytes:
        offset, stride, rows = self._pixel_bytes()
        return ctypes.string_at(self._block("save") + offset, stride * rows)

    def _samples(self, mode: str) -> bytes:
        """Top-down packed samples of a mode, without numpy."""
        layout, channels = _MODES[mode]
        width, height = self.size
        out = ctypes.create_string_buffer(width * height * channels)
        alpha = self._alpha._holder[0] if self._alpha is not None else None
        if ip.QVIP_DIBTOPIXELS(self._block("save"), alpha, out, width * channels, layout) != 1:
            raise Error("save", "the library refused the image")
        return out.raw

    def encode(self, format: str = "png", *, quality: Optional[int] = None,
               compression: Optional[int] = None, lossless: Optional[bool] = None) -> bytes:
        """The picture as the bytes of a file of `format` (see save)."""
        fmt = _format_of("save", format, None)
        buffer = io.BytesIO()
        self._encode_into(buffer, fmt, quality, compression, lossless)
        return buffer.getvalue()

    def _encode_into(self, out: IO[bytes], fmt: str, quality: Optional[int],
                     compression: Optional[int], lossless: Optional[bool]) -> None:
        options = _write_options(fmt, quality, compression, lossless)
        if fmt == "BMP":
            width, height = self.size
            out.write(_bmp.file_bytes(width, height, self._rows_bytes()))
            return
        pil = _pillow()
        if pil is None:
            raise Error("save", "only BMP can be written without Pillow (python3-pil)")
        # Formats that carry alpha get it; the others get the colours.
        keeps_alpha = self._alpha is not None and fmt in ("PNG", "TIFF", "WEBP")
        mode = "RGBA" if keeps_alpha else "RGB"
        width, height = self.size
        picture = pil.frombytes(mode, (width, height), self._samples(mode))
        try:
            picture.save(out, format=fmt, **options)
        except (KeyError, ValueError) as error:
            raise Error("save", f"{fmt} encoding failed: {error}") from None

    def save(self, target: Target, format: Optional[str] = None, *,
             quality: Optional[int] = None, compression: Optional[int] = None,
             lossless: Optional[bool] = None) -> "Image":
        """Writes the picture to a path or a binary file object, with the tool's
        formats and options: BMP directly, PNG, JPEG, TIFF and WebP (and any other
        format Pillow writes) through Pillow. The format comes from `format`, else
        the file name, else PNG. `quality` 1..100 (JPEG and lossy WebP, default
        90), `compression` the PNG zlib level 0..9 (default 1), `lossless` for
        WebP. Alpha is written where the format carries it (PNG, TIFF, WebP). A
        path is written under a temporary name and renamed into place: a failed
        save leaves no partial file."""
        is_path = isinstance(target, (str, os.PathLike))
        name = str(target) if is_path else getattr(target, "name", None)
        fmt = _format_of("save", format, name if isinstance(name, str) else None)
        if not is_path:
            if not hasattr(target, "write"):
                raise Error("save", f"needs a path or a binary file object, not {type(target).__name__}")
            self._encode_into(target, fmt, quality, compression, lossless)  # type: ignore[arg-type]
            return self
        _write_options(fmt, quality, compression, lossless)  # refused before a file is made
        path = Path(target)  # type: ignore[arg-type]
        _write_atomically(path, lambda out: self._encode_into(out, fmt, quality, compression,
                                                              lossless))
        return self

    def copy(self) -> "Image":
        """An independent image with a copy of the block (and of the alpha)."""
        block = self._block("copy")
        size = mm.QVMM_SIZE(block)
        new = mm.QVMM_ALLOCFLAGS(_lib.BLOCK_FLAGS, size)
        if not new:
            raise Error("copy", f"the memory manager refused {size} bytes")
        ctypes.memmove(new, block, size)
        image = Image._adopt(new, None, self._size)
        if self._alpha is not None:
            image._alpha = self._alpha.copy()
        return image

    # A copy or a pickle carries the pixels, never the block's address: an address
    # means nothing in another process, and two owners would release it twice.
    def __copy__(self) -> "Image":
        return self.copy()

    def __deepcopy__(self, memo: Dict[int, Any]) -> "Image":
        return self.copy()

    def __reduce__(self) -> Tuple[Any, ...]:
        if self._alpha is None:
            return Image.from_dib, (self.to_dib(),)
        return _with_alpha, (self.to_dib(), self._alpha.to_dib())

    def close(self) -> None:
        """Releases the block (and the alpha's) now; a second close does nothing."""
        holder = self._holder
        block = holder[0]
        if block:
            holder[0] = None
            mm.QVMM_FREE(block)
        if self._alpha is not None:
            self._alpha.close()

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return "<qvimage.Image closed>"
        alpha = " with alpha" if self._alpha is not None else ""
        return f"<qvimage.Image {self.width}x{self.height}{alpha}>"

    # -- calling the library ---------------------------------------------------

    def _call(self, operation: str, progress: Progress, function: Any, *args: Any) -> int:
        block = self._holder[0]
        if not block:
            raise Error(operation, "the image is closed")
        if progress is None and not _progress._callables:
            return int(function(block, *args))  # no callable can report: nothing to catch
        with _progress.scope(progress, operation):
            _progress.begin_call()
            result = function(block, *args)
            error = _progress.end_call()
        if error is not None:
            raise error
        return int(result)

    def _status(self, operation: str, progress: Progress, success: int, function: Any,
                *args: Any) -> "Image":
        block = self._holder[0]
        if block and progress is None and not _progress._callables:
            result = function(block, *args)  # no callable can report: nothing to catch
        else:
            result = self._call(operation, progress, function, *args)
        if result != success:
            raise Error(operation, _refusal())
        return self

    def _geometry(self, operation: str, progress: Progress, function: Any, *args: Any) -> "Image":
        block = self._block(operation)
        # The alpha plane gets the same call first, on a copy, so that a refusal of
        # either leaves both as they were.
        alpha = self._alpha.copy() if self._alpha is not None else None
        if alpha is not None:
            alpha_block = alpha._block(operation)
            turned = function(alpha_block, *args)
            if not turned or turned == alpha_block:
                alpha.close()
                raise Error(operation, _refusal())
            alpha._holder[0] = turned
        with _progress.scope(progress, operation):
            _progress.begin_call()
            result = function(block, *args)
            error = _progress.end_call()
        # The new block is taken over before a callback's exception is raised, so
        # nothing leaks and nothing dangles.
        finished = bool(result) and result != block
        if finished:
            self._holder[0] = result
            self._size = _size_of(result)
            if alpha is not None:
                alpha._size = self._size
                assert self._alpha is not None
                self._alpha.close()
                self._alpha = alpha
        elif alpha is not None:
            alpha.close()
        if error is not None:
            raise error
        if not finished:
            raise Error(operation, _refusal())
        return self


    # -- colour maps -----------------------------------------------------------

    def invert(self, channels: Channels = "rgb", *, progress: Progress = None) -> "Image":
        """Negative of the selected channels."""
        mask = _channels("invert", channels)
        return self._status("invert", progress, 1, ip.QVIP_MAPINVERT, 0, mask)

    def posterize(self, levels: int = 4, channels: Channels = "rgb", *, progress: Progress = None) -> "Image":
        """`levels` evenly spread output values (2..255) in the selected channels."""
        levels = _int16("posterize", "levels", levels)
        mask = _channels("posterize", channels)
        return self._status("posterize", progress, 1, ip.QVIP_MAPPOSTERIZE, 0, mask, levels)

    def threshold(self, threshold: int = 128, channels: Channels = "l", *, progress: Progress = None) -> "Image":
        """Black below `threshold`, white at or above it: per channel, or with "l"
        by the luminance of each pixel (all three channels)."""
        value = _int16("threshold", "threshold", threshold)
        mask = _channels("threshold", channels, luminance=True)
        return self._status("threshold", progress, 1, ip.QVIP_MAPTHRESHOLD, 0, mask, value)

    def swap(self, first: Union[str, int], second: Union[str, int], *, progress: Progress = None) -> "Image":
        """Exchanges two channels ("r", "g", "b")."""
        a = _LETTERS[_one_channel("swap", first)]
        b = _LETTERS[_one_channel("swap", second)]
        return self._status("swap", progress, 1, ip.QVIP_MAPSWAP, 0, a, b)

    def desaturate(self, *, progress: Progress = None) -> "Image":
        """Sets each pixel to its luminance."""
        return self._status("desaturate", progress, 1, ip.QVIP_DESATURATE, 0)

    # -- tone ------------------------------------------------------------------

    def histogram(self, channel: Union[str, int] = "l", *, as_array: bool = False,
                  progress: Progress = None) -> Union[List[int], "npt.NDArray[np.uint32]"]:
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

    def stats(self, channel: Union[str, int] = "l", first: int = 0, last: int = 255, *,
              progress: Progress = None) -> Stats:
        """The library's statistics of histogram(channel) over first..last."""
        first = _int16("stats", "first", first)
        last = _int16("stats", "last", last)
        counts = self.histogram(channel, progress=progress)
        assert isinstance(counts, list)
        return _analyze("stats", counts, first, last)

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

    def rotate(self, degrees: int = 90, *, progress: Progress = None) -> "Image":
        """Turns the picture clockwise by a multiple of 90 degrees (-90 turns it
        anticlockwise). The library's quarter turn makes no row reports; `progress`
        receives one report per quarter turn done, (turn, turns)."""
        degrees = _integer("rotate", "degrees", degrees, -36000, 36000)
        if degrees % 90:
            raise Error("rotate", f"degrees must be a multiple of 90, not {degrees}")
        turns = (degrees // 90) % 4
        with _progress.scope(progress, "rotate"):
            for turn in range(turns):
                self._geometry("rotate", None, ip.QVIP_ROTATE90, 0)
                if progress is not None and progress is not False:
                    _progress.report(turn, turns)
        return self

    # -- filters ---------------------------------------------------------------

    def convolve(self, kernel: Any, divisor: Optional[int] = None, bias: int = 0, threshold: int = 0,
                 channels: Channels = "rgb", *, progress: Progress = None) -> "Image":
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

    def blur(self, channels: Channels = "rgb", *, progress: Progress = None) -> "Image":
        """3 x 3 box blur."""
        mask = _channels("blur", channels)
        return self._status("blur", progress, 1, ip.QVIP_FILTERBLUR, 0, mask, 0)

    def sharpen(self, strength: str = "normal", channels: Channels = "rgb", *,
                progress: Progress = None) -> "Image":
        """3 x 3 sharpen, "normal" or "strong"."""
        strengths = {"normal": 0, "strong": 1}
        if strength not in strengths:
            raise Error("sharpen", f"strength must be 'normal' or 'strong', not {strength!r}")
        mask = _channels("sharpen", channels)
        return self._status("sharpen", progress, 1, ip.QVIP_FILTERSHARPEN, 0, mask,
                            strengths[strength])

    def despeckle(self, threshold: int = 32, channels: Channels = "rgb", *,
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


def _with_alpha(dib: bytes, alpha: bytes) -> Image:
    """An image and its alpha plane from the bytes of their blocks (for pickles)."""
    image = Image.from_dib(dib)
    image._alpha = Image.from_dib(alpha)
    return image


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
