"""qvimage: the image operations of libqvimage on numpy arrays and picture files.

    import qvimage
    img = qvimage.Image.open("scan.png")
    img.auto_levels().sharpen("strong").resize(1280, 960).save("out.png")
    a = img.to_array()        # (height, width, 3) uint8, rows top-down, RGB
"""

from ._lib import LIBRARY_DIR
from ._progress import progress
from .batch import Result, batch
from .image import (Error, Image, Stats, allocated_bytes, analyze, block_count, get_threads,
                    set_threads)

__all__ = ["Error", "Image", "LIBRARY_DIR", "Result", "Stats", "allocated_bytes", "analyze",
           "batch", "block_count", "get_threads", "progress", "set_threads"]
__version__ = "1.0.0"
