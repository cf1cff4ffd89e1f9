"""batch() on a real Dask cluster whose workers share no disk.

The test starts a scheduler and two `dask worker` processes on 127.0.0.1. One
worker sees the machine's files; the other runs in a mount namespace of its own
with a private tmpfs over the directory that holds every input and output, so a
file can reach the client from it only as bytes through Dask. Running it needs
root and util-linux's unshare; in CI (CI=true) it fails when it cannot run, so it
never skips there.
"""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import qvimage
from chains import levels_sharpen_small
from conftest import make_picture

TESTS = Path(__file__).resolve().parent


def _cannot_run(why):
    message = f"the two-worker cluster test cannot run: {why}"
    if os.environ.get("CI") == "true" or os.environ.get("QVIMAGE_REQUIRE_CLUSTER"):
        pytest.fail(message)
    pytest.skip(message + " (it needs root, util-linux's unshare and python3-distributed; "
                          "CI=true makes this a failure)")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    try:
        import distributed
    except ImportError:
        _cannot_run("python3-distributed is not installed")
    if os.geteuid() != 0:
        _cannot_run("not running as root (a private mount namespace needs it)")
    if shutil.which("unshare") is None:
        _cannot_run("unshare is not installed")
    shared = tmp_path_factory.mktemp("shared")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs qvprivate "$1" && test ! -e "$1"/x',
                            "sh", str(shared)], capture_output=True, text=True)
    if probe.returncode != 0:
        _cannot_run(f"unshare -m with a tmpfs failed: {probe.stderr.strip()}")

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])]))
    address = f"tcp://127.0.0.1:{_free_port()}"
    port = address.rsplit(":", 1)[1]
    common = ["--nthreads", "1", "--no-dashboard", "--death-timeout", "60"]
    logs = tmp_path_factory.mktemp("logs")
    processes = []

    def start(command, name):
        log = open(logs / f"{name}.log", "w")
        processes.append((subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL), log))

    start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
           "--port", port, "--no-dashboard"], "scheduler")
    start([sys.executable, "-m", "distributed.cli.dask_worker", address, "--name", "shared",
           *common], "shared")
    start(["unshare", "-m", "sh", "-c",
           'mount -t tmpfs qvprivate "$1" && shift && exec "$@"', "sh", str(shared),
           sys.executable, "-m", "distributed.cli.dask_worker", address, "--name", "private",
           *common], "private")
    client = None
    try:
        deadline = time.monotonic() + 60
        while client is None:
            try:
                client = distributed.Client(address, timeout=5)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        client.wait_for_workers(2, timeout=60)
        names = {info["name"]: w for w, info in client.scheduler_info()["workers"].items()}
        yield client, shared, names
    except Exception:
        for name in ("scheduler", "shared", "private"):
            sys.stderr.write(f"--- {name}\n{(logs / f'{name}.log').read_text()}\n")
        raise
    finally:
        if client is not None:
            client.close()
        for process, log in reversed(processes):
            process.terminate()
        for process, log in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()


def make_inputs(directory, count):
    directory.mkdir()
    paths, arrays = [], []
    for n in range(count):
        picture = make_picture(7 + n % 3, 11 + n % 5, seed=n)
        path = directory / f"scan{n:02d}.png"
        with qvimage.Image.from_array(picture) as image:
            image.save(path)
        paths.append(path)
        arrays.append(picture)
    return paths, arrays


def expected_of(picture):
    with qvimage.Image.from_array(picture) as image:
        return levels_sharpen_small(image).to_array()


def decoded(data_or_path):
    with qvimage.Image.open(data_or_path) as image:
        return image.to_array()


def test_the_private_worker_sees_none_of_the_shared_files(cluster):
    client, shared, names = cluster
    (shared / "marker").write_text("here")
    seen = client.run(os.path.exists, str(shared / "marker"))
    assert seen == {names["shared"]: True, names["private"]: False}


def test_bytes_in_bytes_out(cluster):
    client, shared, names = cluster
    paths, arrays = make_inputs(shared / "bytes-in", 12)
    results = qvimage.batch([p.read_bytes() for p in paths], levels_sharpen_small, None,
                            client=client)
    assert [r.path for r in results] == [f"<bytes {n}>" for n in range(12)]
    assert all(r.ok and r.output is None for r in results), [r.error for r in results]
    assert {r.worker for r in results} == set(names.values())  # both workers took files
    for result, picture in zip(results, arrays):
        np.testing.assert_array_equal(decoded(result.data), expected_of(picture))


@pytest.mark.parametrize("as_url", [False, True], ids=["paths", "file URLs"])
def test_files_only_one_worker_sees_all_succeed_where_the_client_expects_them(cluster, as_url,
                                                                             monkeypatch):
    client, shared, names = cluster
    base = shared / ("urls" if as_url else "paths")
    base.mkdir()
    paths, arrays = make_inputs(base / "in", 10)
    out = base / "out"
    inputs = [p.as_uri() if as_url else str(p) for p in paths]
    # Relative paths are made absolute on the client.
    monkeypatch.chdir(base)
    results = qvimage.batch(inputs if as_url else [os.path.relpath(p) for p in paths],
                            levels_sharpen_small, out.as_uri() if as_url else "out",
                            client=client, progress=True)
    assert all(r.ok for r in results), [r.error for r in results]
    for path, result, picture in zip(paths, results, arrays):
        assert result.worker == names["shared"]  # the private worker's tries went elsewhere
        written = out / path.name
        assert result.output == (written.as_uri() if as_url else str(written))
        np.testing.assert_array_equal(decoded(written), expected_of(picture))


def test_a_bad_file_fails_once_by_name_and_a_missing_one_on_every_worker(cluster):
    client, shared, names = cluster
    paths, _ = make_inputs(shared / "bad-in", 3)
    paths[1].write_bytes(paths[1].read_bytes()[:40])
    results = qvimage.batch([*paths, shared / "nowhere.png"], levels_sharpen_small,
                            shared / "bad-out", client=client)
    assert [r.ok for r in results] == [True, False, True, False]
    assert "scan01.png" in results[1].error and "Unavailable" not in results[1].error
    assert "nowhere.png" in results[3].error and "tried on every worker" in results[3].error
    assert not (shared / "bad-out" / "scan01.png").exists()


def test_memory_urls_on_workers_that_share_the_process(tmp_path):
    distributed = pytest.importorskip("distributed")
    fsspec = pytest.importorskip("fsspec")
    paths, arrays = make_inputs(tmp_path / "in", 4)
    memory = fsspec.filesystem("memory")
    for path in paths:
        memory.pipe_file(f"/qv-in/{path.name}", path.read_bytes())
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as local, distributed.Client(local) as client:
        results = qvimage.batch([f"memory://qv-in/{p.name}" for p in paths], levels_sharpen_small,
                                "memory://qv-out", client=client, format="bmp")
    assert all(r.ok for r in results), [r.error for r in results]
    for path, picture in zip(paths, arrays):
        data = memory.cat_file(f"/qv-out/{path.stem}.bmp")
        np.testing.assert_array_equal(decoded(data), expected_of(picture))
