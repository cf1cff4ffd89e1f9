"""Loading the two shared libraries and declaring their functions.

The functions are bound through ctypes with exactly the types of qvimage.h and
qvmemory.h. Results are 16-bit where the headers say so: the upper bits of the
return register are not defined, so a wider declaration would read garbage.

The libraries are looked up in this order:

1. the directory named by the environment variable QVIMAGE_LIBRARY_DIR (an
   installed copy, for example /opt/qvimage/lib); nothing else is tried then;
2. the copies built into the package by its installation (qvimage/_libs).
"""

from __future__ import annotations

import ctypes
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_double, c_int16, c_int32, c_ssize_t,
                    c_uint16, c_uint32, c_void_p)
from typing import Any, Dict, List, Tuple
from pathlib import Path

LIBRARY_DIR_VARIABLE = "QVIMAGE_LIBRARY_DIR"

QVMM_GMEM_MOVEABLE = 0x0002
QVMM_GMEM_ZEROINIT = 0x0040
BLOCK_FLAGS = QVMM_GMEM_MOVEABLE | QVMM_GMEM_ZEROINIT

CHANNEL_RED = 1
CHANNEL_GREEN = 2
CHANNEL_BLUE = 4
CHANNEL_LUMINANCE = 8

# Layouts of a host pixel buffer (QVIP_PIXELS_*).
PIXELS_RGB = 1
PIXELS_BGR = 2
PIXELS_GREY = 3
PIXELS_RGBA = 4
PIXELS_BGRA = 5

# typedef int16_t (*QVIP_STATUSPROC)(uint32_t user, int32_t row, int32_t rows);
STATUSPROC = CFUNCTYPE(c_int16, c_uint32, c_int32, c_int32)
# typedef int32_t (*QVMM_ALLOCHOOK)(uint16_t flags, uint32_t size, void* user);
ALLOCHOOK = CFUNCTYPE(c_int32, c_uint16, c_uint32, c_void_p)


class HistogramStats(Structure):
    """QVIP_HISTOGRAMSTATS: 28 bytes, no padding."""

    _pack_ = 1
    _fields_ = [
        ("hsTotal", c_uint32),
        ("hsMinimum", c_int16),
        ("hsMaximum", c_int16),
        ("hsMode", c_int16),
        ("hsMedian", c_int16),
        ("hsMean", c_double),
        ("hsStdDev", c_double),
    ]


class Rect(Structure):
    """QVIP_RECT: left, top, right, bottom, inclusive, in memory rows."""

    _fields_ = [("left", c_int16), ("top", c_int16), ("right", c_int16), ("bottom", c_int16)]


# name: (result type, argument types), as the headers declare them.
FunctionTable = Dict[str, Tuple[Any, List[Any]]]

MEMORY_FUNCTIONS: FunctionTable = {
    "QVMM_ALLOCFLAGS": (c_void_p, [c_uint16, c_uint32]),
    "QVMM_FREE": (None, [c_void_p]),
    "QVMM_ADJUSTALLOCATEDBYTES": (None, [c_uint32]),
    "QVMM_GETALLOCATEDBYTES": (c_uint32, []),
    "QVMM_GETBLOCKCOUNT": (c_uint32, []),
    "QVMM_SIZE": (c_uint32, [c_void_p]),
    "QVMM_SETALLOCHOOK": (None, [c_void_p, c_void_p]),
    "QVMM_GLOBALALLOC": (c_void_p, [c_uint16, c_uint32]),
    "QVMM_GLOBALFREE": (None, [c_void_p]),
}

IMAGE_FUNCTIONS: FunctionTable = {
    # The callback is passed as a plain pointer so that a previously installed
    # pair (read back with GETSTATUSCALLBACK) can be put back as it was.
    "QVIP_SETSTATUSCALLBACK": (c_int16, [c_void_p, c_uint32]),
    "QVIP_GETSTATUSCALLBACK": (c_int16, [POINTER(c_void_p), POINTER(c_uint32)]),
    "QVIP_STATUSCALLBACK": (c_int16, [c_int32, c_int32]),
    "QVIP_MAPINVERT": (c_int16, [c_void_p, c_uint32, c_uint16]),
    "QVIP_MAPPOSTERIZE": (c_int16, [c_void_p, c_uint32, c_uint16, c_int16]),
    "QVIP_MAPTHRESHOLD": (c_int16, [c_void_p, c_uint32, c_uint16, c_int16]),
    "QVIP_MAPSWAP": (c_int16, [c_void_p, c_uint32, c_uint16, c_uint16]),
    "QVIP_DESATURATE": (c_int16, [c_void_p, c_uint32]),
    "QVIP_HISTOGRAM": (c_int16, [c_void_p, c_int16, POINTER(c_uint32)]),
    "QVIP_HISTOGRAMANALYZE": (c_int16, [POINTER(c_uint32), c_int16, c_int16,
                                        POINTER(HistogramStats)]),
    "QVIP_AUTOLEVELS": (c_int16, [c_void_p]),
    "QVIP_GAMMACORRECT": (c_int16, [c_void_p, c_double]),
    "QVIP_RESAMPLE": (c_void_p, [c_void_p, c_int16, c_int16, c_uint16]),
    "QVIP_CROP": (c_void_p, [c_void_p, POINTER(Rect)]),
    "QVIP_ROTATE90": (c_void_p, [c_void_p, c_uint16]),
    "QVIP_FILTERCONVOLUTION": (c_int16, [c_void_p, c_uint32, c_uint16, POINTER(c_int16),
                                         c_int16, c_int16, c_int16, c_int16, c_int16,
                                         c_uint16, c_uint16]),
    "QVIP_FILTERBLUR": (c_int16, [c_void_p, c_uint32, c_uint16, c_uint16]),
    "QVIP_FILTERSHARPEN": (c_int16, [c_void_p, c_uint32, c_uint16, c_uint16]),
    "QVIP_FILTERDESPECKLE": (c_int16, [c_void_p, c_uint32, c_uint16, c_int16]),
    "WEP": (c_int16, [c_int16]),
    # Extensions beyond the legacy table.
    "QVIP_SETTHREADS": (c_int16, [c_int16]),
    "QVIP_GETTHREADS": (c_int16, []),
    "QVIP_DIBFROMPIXELS": (c_void_p, [c_void_p, c_int32, c_int32, c_ssize_t, c_uint16,
                                      POINTER(c_void_p)]),
    "QVIP_DIBTOPIXELS": (c_int16, [c_void_p, c_void_p, c_void_p, c_ssize_t, c_uint16]),
    # The reason the calling thread's last operation was refused, and its text.
    "QVIP_GETLASTREASON": (c_int16, []),
    "QVIP_REASONTEXT": (c_char_p, [c_int16]),
}


def _find(directory: Path, stem: str) -> Path:
    # The soname first (what the image library records as its need), then the
    # development link an installation also provides.
    for name in (f"lib{stem}.so.1", f"lib{stem}.so"):
        candidate = directory / name
        if candidate.exists():
            return candidate
    raise ImportError(f"qvimage: no lib{stem}.so.1 or lib{stem}.so in {directory}")


def library_directory() -> Path:
    """The directory the libraries are loaded from."""
    chosen = os.environ.get(LIBRARY_DIR_VARIABLE)
    if chosen:
        directory = Path(chosen)
        if not directory.is_dir():
            raise ImportError(f"qvimage: {LIBRARY_DIR_VARIABLE}={chosen} is not a directory")
        return directory
    directory = Path(__file__).resolve().parent / "_libs"
    if not directory.is_dir():
        raise ImportError(
            "qvimage: the package holds no libraries; install it with "
            "`pip install --no-build-isolation ./python`, or set "
            f"{LIBRARY_DIR_VARIABLE} to the directory of installed libraries")
    return directory


def _bind(library: ctypes.CDLL, table: FunctionTable) -> None:
    for name, (restype, argtypes) in table.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


def _load() -> Tuple[Path, ctypes.CDLL, ctypes.CDLL]:
    directory = library_directory()
    # The memory manager first: the image library needs it by its soname, and a
    # library already loaded under that soname satisfies the need, whatever
    # search path the image library was linked with.
    memory = ctypes.CDLL(str(_find(directory, "qvmemory")))
    image = ctypes.CDLL(str(_find(directory, "qvimage")))
    _bind(memory, MEMORY_FUNCTIONS)
    _bind(image, IMAGE_FUNCTIONS)
    return directory, memory, image


LIBRARY_DIR, mm, ip = _load()
