"""Decoding picture files with the qvimage command-line tool's own readers.

Image.open() hands every file it does not read itself to the tool, run as a child
process: `qvimage -q [-t N] --format pam -- INPUT -`, INPUT being the file's
absolute path (so no name can be taken for an option, a command or standard input)
or `-` with the bytes on standard input. The tool writes the decoded picture to
standard output as a PAM file (8-bit grey or RGB, with alpha where the file has
it), which is parsed here. So a file opens with exactly the tool's pixels: its
16-bit scaling, palettes, EXIF and TIFF orientation, alpha, and its refusals of
truncated, damaged or oversized files, whose message becomes the Python error.

The tool is looked up in this order: the file the environment variable QVIMAGE_TOOL
names (nothing else is tried then); `bin/qvimage` beside the directory of the
libraries (an installed prefix); `qvimage` on PATH. Without a tool, or with one too
old to write PAM, files are decoded by Pillow.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import warnings
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

from . import _lib

TOOL_VARIABLE = "QVIMAGE_TOOL"

# (QVIMAGE_TOOL's value, the tool found then); `None` before the first search.
_found: Optional[Tuple[Optional[str], Optional[str]]] = None
# Tools that could not write PAM (older than this package): Pillow instead.
_too_old: Dict[str, bool] = {}


class ToolError(Exception):
    """The tool refused a file: the message is the tool's, naming the caller's file."""


def find() -> Optional[str]:
    """The tool Image.open() decodes files with, or None (Pillow decodes them)."""
    global _found
    chosen = os.environ.get(TOOL_VARIABLE) or None
    if _found is not None and _found[0] == chosen:
        tool = _found[1]
    else:
        tool = _search(chosen)
        _found = (chosen, tool)
    if tool is not None and _too_old.get(tool):
        return None
    return tool


def _search(chosen: Optional[str]) -> Optional[str]:
    if chosen is not None:
        if not (os.path.isfile(chosen) and os.access(chosen, os.X_OK)):
            raise ToolError(f"{TOOL_VARIABLE}={chosen} is not an executable file")
        return os.path.abspath(chosen)
    beside = Path(_lib.LIBRARY_DIR).parent / "bin" / "qvimage"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which("qvimage")


def decode(tool: str, source: Union[str, bytes], name: str, threads: int,
           max_pixels: Optional[int] = None,
           lenient: bool = False) -> Optional[Tuple[int, int, str, bytes, int]]:
    """(width, rows, mode, output, offset of the samples in it) of a file decoded by
    the tool: mode "L", "RGB" or "RGBA", samples packed, rows top-down. `source` is
    a path or the file's bytes; `name` is what messages call the file; `max_pixels`
    and `lenient` are the tool's --max-pixels and --lenient. None when the tool
    cannot write PAM. Raises ToolError with the tool's message; a damaged file that
    `lenient` accepts gives the tool's warning as a RuntimeWarning."""
    given: Optional[bytes] = None
    if isinstance(source, str):
        argument = os.path.abspath(source)
    else:
        argument, given = "-", source
    command: List[str] = [tool, "-q"]
    if threads > 0:
        command += ["-t", str(threads)]
    if max_pixels is not None:
        command += ["--max-pixels", str(max_pixels)]
    if lenient:
        command += ["--lenient"]
    # From the root directory: the path is absolute, and no file of the working
    # directory can be taken for standard output's "-".
    command += ["--format", "pam", "--", argument, "-"]
    try:
        done = subprocess.run(command, input=given,
                              stdin=subprocess.DEVNULL if given is None else None,
                              capture_output=True, check=False, cwd="/")
    except OSError as error:
        raise ToolError(f"{name}: the qvimage tool ({tool}) cannot be started: "
                        f"{error.strerror or error}") from None
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        text = message[-1] if message else ""
        if done.returncode == 2 and "unknown format 'pam'" in text:
            _too_old[tool] = True
            return None
        if done.returncode < 0:
            raise ToolError(f"{name}: the qvimage tool ({tool}) ended by signal {-done.returncode}")
        text = text[len("qvimage: "):] if text.startswith("qvimage: ") else text
        if text.startswith(argument + ": "):
            text = f"{name}: {text[len(argument) + 2:]}"
        elif not text.startswith(name):
            text = f"{name}: {text}"
        raise ToolError(python_words(text))
    for line in done.stderr.decode("utf-8", "replace").splitlines():
        if line.startswith("qvimage: warning: "):
            text = line[len("qvimage: warning: "):]
            if text.startswith(argument + ": "):
                text = f"{name}: {text[len(argument) + 2:]}"
            warnings.warn(text, RuntimeWarning, stacklevel=3)
    return _parse_pam(done.stdout, name)


# The tool's options its messages name, as open() spells them.
OPTION_WORDS = (("(--max-pixels raises it)", "(max_pixels raises it)"),
                ("(--lenient accepts it)", "(lenient=True accepts it)"))


def python_words(text: str) -> str:
    """A message of the tool with the options it names as open() spells them."""
    for tool_words, ours in OPTION_WORDS:
        text = text.replace(tool_words, ours)
    return text


# TUPLTYPE: (mode, samples per pixel)
_TUPLE_TYPES = {"GRAYSCALE": ("L", 1), "RGB": ("RGB", 3), "GRAYSCALE_ALPHA": ("LA", 2),
                "RGB_ALPHA": ("RGBA", 4)}


def _parse_pam(data: bytes, name: str) -> Tuple[int, int, str, bytes, int]:
    end = data.find(b"ENDHDR\n", 0, 4096)
    if not data.startswith(b"P7\n") or end < 0:
        raise ToolError(f"{name}: the qvimage tool wrote no PAM picture")
    fields: Dict[bytes, bytes] = {}
    for line in data[3:end].splitlines():
        key, _, value = line.partition(b" ")
        fields[key] = value
    try:
        width, rows = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        mode, channels = _TUPLE_TYPES[fields[b"TUPLTYPE"].decode()]
        good = int(fields[b"MAXVAL"]) == 255 and int(fields[b"DEPTH"]) == channels
    except (KeyError, ValueError):
        good = False
    offset = end + len(b"ENDHDR\n")
    if not good or len(data) - offset != width * rows * channels:
        raise ToolError(f"{name}: the qvimage tool wrote a PAM picture this package does not read")
    if mode == "LA":  # grey with alpha: as RGBA, which the library takes
        grey, alpha = data[offset::2], data[offset + 1::2]
        rgba = bytearray(4 * width * rows)
        rgba[0::4] = rgba[1::4] = rgba[2::4] = grey
        rgba[3::4] = alpha
        return width, rows, "RGBA", bytes(rgba), 0
    return width, rows, mode, data, offset
