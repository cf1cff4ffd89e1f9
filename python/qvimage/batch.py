"""Many files, one chain of operations, on local processes or a Dask cluster.

Inputs are paths (made absolute on the client), fsspec URLs ("file://...",
"memory://...", "s3://..." or whatever the installed fsspec serves) or the bytes of
files. Outputs go to a directory given as a path or a URL, written by the worker
that made them (which creates the directory), or, with out_dir=None, come back to
the client as bytes in each Result.

Which failures are tried again elsewhere: a worker that cannot read an input or
write an output (an OSError: a missing file, a permission, a network error), or
whose output the client then cannot see (a worker with a disk of its own), gives
the file to another worker of the cluster that has not tried it yet; when every
worker has tried, the file's Result carries the error. A file that is read but
cannot be decoded, or a chain that raises, fails at once: another worker would
fail the same way.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import multiprocessing
import os
import posixpath
import secrets
from pathlib import Path
from typing import (IO, Any, Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple,
                    Union)

from .image import Error, Image, PathLike, _format_of, _write_atomically, _write_options

# One input: a path, a URL or the bytes of a file.
Input = Union[PathLike, bytes, bytearray, memoryview]
Chain = Callable[[Image], Image]
BatchProgress = Union[None, bool, Callable[[int, int], object]]


@dataclasses.dataclass(frozen=True)
class Result:
    """What became of one input."""

    path: str                     # the input: its absolute path, its URL, or "<bytes N>"
    output: Optional[str]         # the file written; None when it failed or out_dir is None
    error: Optional[str]          # why it failed, None on success
    data: Optional[bytes] = None  # the encoded output when out_dir is None
    worker: Optional[str] = None  # where it ran last (a Dask worker's address, or a process)

    @property
    def ok(self) -> bool:
        return self.error is None


class Unavailable(Exception):
    """An input this worker cannot read or an output it cannot write: another
    worker may succeed. args: (message, the worker's name)."""

    def __init__(self, message: str, worker: str) -> None:
        super().__init__(message, worker)

    @property
    def worker(self) -> str:
        return str(self.args[1])

    def __str__(self) -> str:
        return str(self.args[0])


@dataclasses.dataclass(frozen=True)
class _Item:
    """One input as the workers get it."""

    name: str                    # as Results show it
    url: Optional[str] = None    # an fsspec URL
    path: Optional[str] = None   # an absolute local path
    data: Optional[bytes] = None  # the file's bytes


def _is_url(text: str) -> bool:
    return "://" in text


def _items(inputs: Iterable[Input]) -> List[_Item]:
    items = []
    for n, source in enumerate(inputs):
        if isinstance(source, (bytes, bytearray, memoryview)):
            items.append(_Item(f"<bytes {n}>", data=bytes(source)))
        elif isinstance(source, str) and _is_url(source):
            items.append(_Item(source, url=source))
        elif isinstance(source, (str, os.PathLike)):
            path = os.path.abspath(os.fspath(source))
            items.append(_Item(path, path=path))
        else:
            raise Error("batch", f"input {n} is {type(source).__name__}: inputs are paths, "
                                 "URLs or bytes")
    return items


def output_path(path: PathLike, out_dir: PathLike, format: Optional[str] = None) -> Path:
    """out_dir/NAME.EXT: EXT is `format` if given, else the input's own when it is
    .bmp or .png, else .png."""
    return Path(out_dir) / _output_name(Path(path).name, format)


def _output_name(name: str, format: Optional[str]) -> str:
    stem, suffix = posixpath.splitext(name)
    if format is not None:
        return stem + "." + format.lower().lstrip(".")
    if suffix.lower() in (".bmp", ".png"):
        return stem + suffix
    return stem + ".png"


def _output_of(item: _Item, index: int, out_dir: Optional[str], format: Optional[str]) -> Optional[str]:
    if out_dir is None:
        return None
    if item.data is not None:
        base = f"image{index:05d}"
    elif item.url is not None:
        base = posixpath.basename(item.url.split("://", 1)[1].rstrip("/")) or f"image{index:05d}"
    else:
        base = os.path.basename(item.path or "")
    name = _output_name(base, format)
    return out_dir.rstrip("/") + "/" + name if _is_url(out_dir) else os.path.join(out_dir, name)


def _fsspec() -> Any:
    try:
        import fsspec  # type: ignore[import]
    except ImportError:
        raise Error("batch", "URLs need fsspec (python3-fsspec)") from None
    return fsspec


def _worker_name() -> str:
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):
        return f"process {os.getpid()}"


def _read(item: _Item) -> bytes:
    if item.data is not None:
        return item.data
    try:
        if item.url is not None:
            with _fsspec().open(item.url, "rb") as f:
                return bytes(f.read())
        assert item.path is not None
        with open(item.path, "rb") as f:
            return f.read()
    except OSError as error:
        where = _worker_name()
        raise Unavailable(f"{item.name}: cannot be read on {where}: {error.strerror or error}",
                          where) from None


def _write(output: str, data: bytes) -> None:
    try:
        if _is_url(output):
            fs, path = _fsspec().core.url_to_fs(output)
            parent = posixpath.dirname(path)
            if parent:
                fs.makedirs(parent, exist_ok=True)
            temporary = posixpath.join(parent, f".{posixpath.basename(path)}.{secrets.token_hex(6)}.tmp")
            fs.pipe_file(temporary, data)
            fs.mv(temporary, path)
            return
        os.makedirs(os.path.dirname(output), exist_ok=True)
        def write(out: IO[bytes]) -> None:
            out.write(data)
        _write_atomically(Path(output), write)
    except (OSError, Error) as error:
        where = _worker_name()
        raise Unavailable(f"{output}: cannot be written on {where}: {error}", where) from None


def process_item(item: _Item, chain: Chain, output: Optional[str], format: str,
                 options: Dict[str, Any]) -> Result:
    """Reads one input, runs `chain` on it, encodes what it returns and writes it to
    `output` (or keeps the bytes when there is none). An input that cannot be read
    and an output that cannot be written raise Unavailable (see the module's
    notes); every other failure becomes the Result's error."""
    data = _read(item)
    worker = _worker_name()
    try:
        with Image.open(data) as image:
            result = chain(image)
            if not isinstance(result, Image):
                raise TypeError(f"chain returned {type(result).__name__}, not an Image")
            try:
                encoded = result.encode(format, **options)
            finally:
                if result is not image:
                    result.close()
    except Exception as error:  # reported per file
        message = str(error).replace("<bytes>", item.name)
        return Result(item.name, None, f"{type(error).__name__}: {message}", worker=worker)
    if output is None:
        return Result(item.name, None, None, data=encoded, worker=worker)
    _write(output, encoded)
    return Result(item.name, output, None, worker=worker)


def _visible(output: Optional[str]) -> bool:
    """Whether the client sees an output a worker reports written."""
    if output is None:
        return True
    if _is_url(output):
        fs, path = _fsspec().core.url_to_fs(output)
        return bool(fs.exists(path))
    return os.path.isfile(output)


def _progress_bar(progress: BatchProgress, total: int) -> Callable[[int], None]:
    """A function of the files done so far: a bar (tqdm when installed) for True."""
    if progress is None or progress is False:
        return lambda done: None
    if callable(progress):
        report = progress
        def call(done: int) -> None:
            report(done, total)
        return call
    try:
        import tqdm

        bar = tqdm.tqdm(total=total, desc="batch", unit="file")

        def update(done: int) -> None:
            bar.update(done - bar.n)
            if done == total:
                bar.close()
        return update
    except ImportError:
        import sys

        def line(done: int) -> None:
            sys.stderr.write(f"\rbatch: {done}/{total} files" + ("\n" if done == total else ""))
        return line


def _set_one_thread() -> None:
    from .image import set_threads

    set_threads(1)  # one process per core already: the library's own threads would only compete


def _run(inputs: Iterable[Input], chain: Chain, out_dir: Optional[PathLike], client: Any,
         format: Optional[str], options: Dict[str, Any], workers: Optional[int],
         progress: BatchProgress) -> Iterator[Tuple[int, Result]]:
    """(input index, Result) of every input, as they finish."""
    items = _items(inputs)
    out = None if out_dir is None else os.fspath(out_dir)
    if out is not None and not _is_url(out):
        out = os.path.abspath(out)
    outputs = [_output_of(item, n, out, format) for n, item in enumerate(items)]
    seen: Dict[str, str] = {}
    for item, target in zip(items, outputs):
        if target is None:
            continue
        if target in seen:
            raise Error("batch", f"{seen[target]} and {item.name} would both be written to {target}")
        seen[target] = item.name
    # Each output's format: `format`, else its name's, else PNG; all checked before anything runs.
    formats = [_format_of("batch", format, target) for target in outputs]
    for fmt in set(formats) or {"PNG"}:
        _write_options(fmt, **options)
    if not items:
        return
    update = _progress_bar(progress, len(items))
    if client is not None:
        yield from _on_cluster(client, items, chain, outputs, formats, options, update)
        return
    context = multiprocessing.get_context("spawn")  # the parent may hold threads and locks
    count = workers or min(len(items), os.cpu_count() or 1)
    done = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=count, mp_context=context,
                                                initializer=_set_one_thread) as pool:
        futures = {pool.submit(process_item, item, chain, target, fmt, options): n
                   for n, (item, target, fmt) in enumerate(zip(items, outputs, formats))}
        for future in concurrent.futures.as_completed(futures):
            n = futures[future]
            try:
                result = future.result()
            except Exception as error:  # unreadable input, an unpicklable chain, a dead worker
                result = Result(items[n].name, None, f"{type(error).__name__}: {error}")
            done += 1
            update(done)
            yield n, result


def _on_cluster(client: Any, items: List[_Item], chain: Chain, outputs: List[Optional[str]],
                formats: List[str], options: Dict[str, Any],
                update: Callable[[int], None]) -> Iterator[Tuple[int, Result]]:
    import distributed

    as_completed: Any = distributed.as_completed

    tried: Dict[int, Set[str]] = {n: set() for n in range(len(items))}
    index: Dict[str, int] = {}

    def submit(n: int, allowed: Optional[List[str]] = None) -> Any:
        future = client.submit(process_item, items[n], chain, outputs[n], formats[n], options,
                               pure=False, workers=allowed, allow_other_workers=False)
        index[future.key] = n
        return future

    queue = as_completed([submit(n) for n in range(len(items))])
    done = 0
    for future in queue:
        n = index.pop(future.key)
        item = items[n]
        reason: Optional[str] = None
        failed_on: Optional[str] = None
        try:
            result = future.result()
            if result.ok and not _visible(result.output):
                reason = (f"{result.output} was written on {result.worker}, where the client "
                          "cannot see it (no shared disk: write to a URL or use out_dir=None)")
                failed_on = result.worker
        except Unavailable as error:
            reason, failed_on = str(error), error.worker
            result = Result(item.name, None, f"Unavailable: {error}", worker=failed_on)
        except Exception as error:  # the task was lost (a worker died), an unpicklable chain
            result = Result(item.name, None, f"{type(error).__name__}: {error}")
        if reason is not None and failed_on is not None:
            tried[n].add(failed_on)
            workers = set(client.scheduler_info()["workers"])
            left = sorted(workers - tried[n])
            if left:
                queue.add(submit(n, left))
                continue
            result = Result(item.name, None, f"Unavailable: {reason} (tried on every worker: "
                                             f"{', '.join(sorted(tried[n]))})", worker=failed_on)
        done += 1
        update(done)
        yield n, result


def iter_batch(inputs: Iterable[Input], chain: Chain, out_dir: Optional[PathLike] = "out",
               client: Any = None, *, format: Optional[str] = None,
               quality: Optional[int] = None, compression: Optional[int] = None,
               lossless: Optional[bool] = None, workers: Optional[int] = None,
               progress: BatchProgress = None) -> Iterator[Result]:
    """batch(), yielding each input's Result as it finishes (in no set order)."""
    options = {"quality": quality, "compression": compression, "lossless": lossless}
    for _, result in _run(inputs, chain, out_dir, client, format, options, workers, progress):
        yield result


def batch(inputs: Iterable[Input], chain: Chain, out_dir: Optional[PathLike] = "out",
          client: Any = None, *, format: Optional[str] = None, quality: Optional[int] = None,
          compression: Optional[int] = None, lossless: Optional[bool] = None,
          workers: Optional[int] = None, progress: BatchProgress = None) -> List[Result]:
    """Runs `chain` (a picklable function from an Image to an Image) over every
    input and returns a qvimage.Result per input, in the order of `inputs`. One
    task per input: it reads, processes and encodes that file, and writes it to
    out_dir (see output_path), or gives the bytes back when out_dir is None.

    `format`, `quality`, `compression` and `lossless` are save()'s. With `client`
    (a dask.distributed Client) the tasks run on its cluster; without one on
    `workers` local processes (default: one per core, each running the library on
    one thread). `progress=True` shows a bar over the files (tqdm when installed),
    or a callable receives (files done, files). iter_batch gives the Results as
    they finish; the module's notes say what is tried again on another worker.
    """
    options = {"quality": quality, "compression": compression, "lossless": lossless}
    results: Dict[int, Result] = {}
    for n, result in _run(inputs, chain, out_dir, client, format, options, workers, progress):
        results[n] = result
    return [results[n] for n in range(len(results))]
