"""Batches of files on local processes and on a Dask cluster."""

import numpy as np
import pytest

import qvimage
from chains import levels_sharpen_small, not_an_image
from conftest import make_picture, run_tool

TOOL_WORDS = ["levels", "sharpen:strong", "resize:9x6"]


def make_files(directory, count, bad):
    directory.mkdir()
    paths = []
    for n in range(count):
        path = directory / f"scan{n:02d}.bmp"
        with qvimage.Image.from_array(make_picture(7 + n % 3, 11 + n % 5, seed=n)) as image:
            image.save(path)
        if n == bad:  # rows cut off
            path.write_bytes(path.read_bytes()[:100])
        paths.append(path)
    return paths


def check_against_tool(tool, tmp_path, paths, results, bad):
    expected_dir = tmp_path / "tool"
    expected_dir.mkdir()
    # The tool's batch mode on the same files: it reports the bad file (exit 3)
    # and writes the others.
    run_tool(tool, "-q", "-j", "2", "-o", expected_dir, *paths, *TOOL_WORDS, expect=3)
    assert [r.path for r in results] == [str(p) for p in paths]
    for n, (path, result) in enumerate(zip(paths, results)):
        if n == bad:
            assert not result.ok and result.output is None
            assert path.name in result.error and "truncated" in result.error
            continue
        assert result.ok, result.error
        with qvimage.Image.open(result.output) as ours, \
                qvimage.Image.open(expected_dir / path.name) as theirs:
            np.testing.assert_array_equal(ours.to_array(), theirs.to_array())


def test_batch_on_a_local_dask_cluster(tool, tmp_path):
    distributed = pytest.importorskip("distributed")
    paths = make_files(tmp_path / "in", 20, bad=13)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        results = qvimage.batch(paths, levels_sharpen_small, tmp_path / "out", client=client)
    check_against_tool(tool, tmp_path, paths, results, bad=13)


def test_batch_on_local_processes(tool, tmp_path):
    paths = make_files(tmp_path / "in", 5, bad=1)
    results = qvimage.batch(paths, levels_sharpen_small, tmp_path / "out", workers=2)
    check_against_tool(tool, tmp_path, paths, results, bad=1)


def test_batch_reports_a_chain_that_returns_no_image(tmp_path):
    paths = make_files(tmp_path / "in", 2, bad=-1)
    results = qvimage.batch(paths, not_an_image, tmp_path / "out", workers=1)
    assert [r.ok for r in results] == [False, False]
    assert "not an Image" in results[0].error
    assert not (tmp_path / "out").exists()  # made by a worker that writes, and none did


def test_batch_refuses_two_inputs_for_one_output(tmp_path):
    with pytest.raises(qvimage.Error, match="both be written"):
        qvimage.batch([tmp_path / "a" / "x.bmp", tmp_path / "b" / "x.bmp"],
                      levels_sharpen_small, tmp_path / "out")


@pytest.mark.parametrize("name, format, expected", [
    ("a.bmp", None, "a.bmp"), ("a.PNG", None, "a.PNG"), ("a.tif", None, "a.png"),
    ("a.bmp", "png", "a.png"), ("a.png", ".bmp", "a.bmp"),
])
def test_output_names(tmp_path, name, format, expected):
    from qvimage.batch import output_path

    assert output_path(tmp_path / name, tmp_path / "out", format) == tmp_path / "out" / expected
