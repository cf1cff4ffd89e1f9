"""Progress reports from the library's row walks.

The library has one callback pair (procedure, 32-bit user value) for the whole
process. This module installs one C trampoline and keeps the Python callables
behind it, keyed by the user value, so that nested scopes restore what was there
before. An exception raised by a callable is held and raised again once the C
call that made the report has returned; the rest of that call's reports are
dropped (an operation cannot be stopped from its callback).
"""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import sys
import threading
from typing import Any, Callable, Dict, Iterator, Optional, Union

from . import _lib

ProgressCallable = Callable[[int, int], object]

_lock = threading.Lock()
_callables: Dict[int, ProgressCallable] = {}
_tokens = itertools.count(1)
_pending = threading.local()


def active() -> bool:
    """Whether any Python callable may receive reports (and so raise)."""
    return bool(_callables)


def _trampoline(user: int, row: int, rows: int) -> int:
    if getattr(_pending, "error", None) is not None:
        return 1
    with _lock:
        fn = _callables.get(user)
    if fn is None:
        return 1
    try:
        fn(row, rows)
    except BaseException as error:  # noqa: BLE001 - re-raised after the C call
        _pending.error = error
    return 1


# Kept for the life of the process: the library may hold its address at any time.
_TRAMPOLINE = _lib.STATUSPROC(_trampoline)
_TRAMPOLINE_ADDRESS = ctypes.cast(_TRAMPOLINE, ctypes.c_void_p).value


@contextlib.contextmanager
def progress(callback: ProgressCallable) -> Iterator[None]:
    """Install `callback(row, rows)` as the library's progress callback.

    Every operation run inside the block reports each finished row as the
    library does: (row index, row count of the walk). The previous callback is
    put back when the block ends. The callback is process-wide, as the
    library's is: meant for the thread that runs the operations.
    """
    if not callable(callback):
        raise TypeError("progress callback must be callable")
    previous_proc = ctypes.c_void_p()
    previous_user = ctypes.c_uint32()
    with _lock:
        _lib.ip.QVIP_GETSTATUSCALLBACK(ctypes.byref(previous_proc), ctypes.byref(previous_user))
        token = next(_tokens) & 0xFFFFFFFF
        _callables[token] = callback
        _lib.ip.QVIP_SETSTATUSCALLBACK(_TRAMPOLINE_ADDRESS, token)
    try:
        yield
    finally:
        with _lock:
            _callables.pop(token, None)
            _lib.ip.QVIP_SETSTATUSCALLBACK(previous_proc.value, previous_user.value)


class _Bar:
    """A progress bar over the reports of one call: tqdm when it is installed,
    else a line on stderr. A walk that starts again at row 0 (auto levels makes
    two) restarts the bar."""

    def __init__(self, description: str) -> None:
        self.description = description
        self.bar: Any = None
        self.last = -1
        self.tqdm: Any
        try:
            import tqdm
            self.tqdm = tqdm.tqdm
        except ImportError:
            self.tqdm = None

    def __call__(self, row: int, rows: int) -> None:
        if self.bar is None or row <= self.last:
            self.close()
            if self.tqdm is not None:
                self.bar = self.tqdm(total=rows, desc=self.description, leave=False)
            else:
                self.bar = True
        self.last = row
        if self.tqdm is not None:
            self.bar.update(row + 1 - self.bar.n)
        elif rows > 0 and sys.stderr is not None:
            sys.stderr.write(f"\r{self.description}: {100 * (row + 1) // rows:3d}%")
            sys.stderr.flush()

    def close(self) -> None:
        if self.bar is not None and self.tqdm is not None:
            self.bar.close()
        elif self.bar is not None and sys.stderr is not None:
            sys.stderr.write("\n")
        self.bar = None
        self.last = -1


ProgressArgument = Union[None, bool, ProgressCallable]


@contextlib.contextmanager
def scope(argument: ProgressArgument, description: str) -> Iterator[None]:
    """The progress of one call: None or False leaves the installed callback as
    it is, True draws a bar, a callable receives the reports."""
    if argument is None or argument is False:
        yield
        return
    if argument is True:
        bar = _Bar(description)
        try:
            with progress(bar):
                yield
        finally:
            bar.close()
        return
    with progress(argument):
        yield


def begin_call() -> None:
    _pending.error = None


def end_call() -> Optional[BaseException]:
    """The exception a callback raised during the call just made, if any."""
    error: Optional[BaseException] = getattr(_pending, "error", None)
    _pending.error = None
    return error


def report(row: int, rows: int) -> None:
    """Makes one report through the library, as an operation's walk does."""
    begin_call()
    _lib.ip.QVIP_STATUSCALLBACK(row, rows)
    error = end_call()
    if error is not None:
        raise error
