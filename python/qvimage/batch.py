"""Many files, one chain of operations, on local processes or a Dask cluster."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import multiprocessing
import os
from pathlib import Path
from typing import Callable, Iterable, List, Optional

from .image import Error, Image, PathLike


@dataclasses.dataclass(frozen=True)
class Result:
    """What became of one input file."""

    path: str                 # the input
    output: Optional[str]     # the file written, None when the file failed
    error: Optional[str]      # why it failed, None on success

    @property
    def ok(self) -> bool:
        return self.error is None


def output_path(path: PathLike, out_dir: PathLike, format: Optional[str] = None) -> Path:
    """out_dir/NAME.EXT: EXT is `format` if given, else the input's own when it is
    .bmp or .png, else .png."""
    path = Path(path)
    if format is not None:
        suffix = "." + format.lower().lstrip(".")
    elif path.suffix.lower() in (".bmp", ".png"):
        suffix = path.suffix
    else:
        suffix = ".png"
    return Path(out_dir) / (path.stem + suffix)


def process_file(path: str, chain: Callable[[Image], Image], output: str) -> Result:
    """Opens one file, runs `chain` on it and saves what it returns. Every failure
    becomes the Result's error, so one bad file does not stop a batch."""
    try:
        with Image.open(path) as image:
            result = chain(image)
            if not isinstance(result, Image):
                raise TypeError(f"chain returned {type(result).__name__}, not an Image")
            try:
                result.save(output)
            finally:
                if result is not image:
                    result.close()
    except Exception as error:  # reported per file
        return Result(str(path), None, f"{type(error).__name__}: {error}")
    return Result(str(path), str(output), None)


def batch(paths: Iterable[PathLike], chain: Callable[[Image], Image], out_dir: PathLike,
          client=None, *, format: Optional[str] = None,
          workers: Optional[int] = None) -> List[Result]:
    """Runs `chain` (a picklable function from an Image to an Image) over every
    file and writes each result to out_dir (see output_path). One task per file:
    it opens, processes and saves that file and returns its Result, in the order
    of `paths`.

    With `client` (a dask.distributed Client) the tasks run on its cluster, where
    every worker must see the input and output paths (a shared file system).
    Without one they run on `workers` local processes (default: one per core).
    """
    inputs = [str(p) for p in paths]
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    outputs = [str(output_path(p, out_dir, format)) for p in inputs]
    seen = {}
    for source, target in zip(inputs, outputs):
        if target in seen:
            raise Error("batch", f"{seen[target]} and {source} would both be written to {target}")
        seen[target] = source
    if not inputs:
        return []
    if client is not None:
        futures = client.map(process_file, inputs, [chain] * len(inputs), outputs, pure=False)
        results = []
        for source, future in zip(inputs, futures):
            try:
                results.append(future.result())
            except Exception as error:  # the task itself was lost (a worker died)
                results.append(Result(source, None, f"{type(error).__name__}: {error}"))
        return results
    # Fresh interpreters rather than forks: the parent may hold threads and locks.
    context = multiprocessing.get_context("spawn")
    count = workers or min(len(inputs), os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(max_workers=count, mp_context=context) as pool:
        futures = [pool.submit(process_file, p, chain, o) for p, o in zip(inputs, outputs)]
        results = []
        for source, future in zip(inputs, futures):
            try:
                results.append(future.result())
            except Exception as error:  # an unpicklable chain, a worker that died
                results.append(Result(source, None, f"{type(error).__name__}: {error}"))
        return results
