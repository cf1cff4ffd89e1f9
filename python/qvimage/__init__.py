"""qvimage: the image operations of libqvimage on numpy arrays and picture files.

    import qvimage
    img = qvimage.Image.open("scan.png")
    img.auto_levels().sharpen("strong").resize(1280, 960).save("out.png")
    a = img.to_array()        # (height, width, 3) uint8, rows top-down, RGB

On import the package sets the library to one thread per core (set_threads(0)):
results are the same bytes at any count. set_threads(1) keeps every operation on
the calling thread; get_threads() gives the setting.
"""

from ._lib import LIBRARY_DIR
from ._progress import progress
from .batch import Result, batch, iter_batch
from .image import (Error, Image, Stats, allocated_bytes, analyze, block_count, get_threads,
                    set_threads, tool)

__all__ = ["Error", "Image", "LIBRARY_DIR", "Result", "Stats", "allocated_bytes", "analyze",
           "batch", "block_count", "get_threads", "iter_batch", "progress", "set_threads", "tool"]
__version__ = "1.1.0"

set_threads(0)
