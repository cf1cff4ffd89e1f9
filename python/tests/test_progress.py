"""Row reports through the progress callback."""

import ctypes
import sys

import numpy as np
import pytest

import qvimage
from qvimage import _lib


def installed_pair():
    proc, user = ctypes.c_void_p(), ctypes.c_uint32()
    _lib.ip.QVIP_GETSTATUSCALLBACK(ctypes.byref(proc), ctypes.byref(user))
    return proc.value, user.value


@pytest.mark.parametrize("call, walks", [
    (lambda i, p: i.invert(progress=p), 1),
    (lambda i, p: i.gamma(2.2, progress=p), 1),
    (lambda i, p: i.auto_levels(progress=p), 2),   # histogram pass, then rewrite
    (lambda i, p: i.sharpen(progress=p), 1),
    (lambda i, p: i.histogram("g", progress=p), 1),
], ids=["invert", "gamma", "auto_levels", "sharpen", "histogram"])
def test_each_row_is_reported_in_order(picture, call, walks):
    reports = []
    with qvimage.Image.from_array(picture) as image:
        call(image, lambda row, rows: reports.append((row, rows)))
    rows = picture.shape[0]
    assert reports == [(r, rows) for r in range(rows)] * walks


def test_resize_reports_the_source_rows(picture):
    reports = []
    with qvimage.Image.from_array(picture) as image:
        image.resize(4, 3, progress=lambda row, rows: reports.append((row, rows)))
    assert reports == [(r, 7) for r in range(7)]


def test_context_manager_nests_and_restores(picture):
    outer, inner = [], []
    before = installed_pair()
    with qvimage.Image.from_array(picture) as image:
        with qvimage.progress(lambda row, rows: outer.append(row)):
            image.invert()
            with qvimage.progress(lambda row, rows: inner.append(row)):
                image.invert()
            image.desaturate()
        image.invert()
    assert outer == list(range(7)) * 2
    assert inner == list(range(7))
    assert installed_pair() == before


class Stop(Exception):
    pass


def stop_at_row(n):
    seen = []

    def callback(row, rows):
        seen.append(row)
        if row == n:
            raise Stop(f"at row {row}")
    return callback, seen


def test_callback_exception_is_raised_after_the_call(picture):
    callback, seen = stop_at_row(2)
    with qvimage.Image.from_array(picture) as image, qvimage.Image.from_array(picture) as plain:
        with pytest.raises(Stop, match="at row 2"):
            image.gamma(2.2, progress=callback)
        # The operation cannot be stopped: it ran to its end, later reports dropped.
        assert seen == [0, 1, 2]
        np.testing.assert_array_equal(image.to_array(), plain.gamma(2.2).to_array())
        image.invert(progress=lambda row, rows: None)  # the next call starts afresh


def test_callback_exception_in_geometry_keeps_the_new_block(picture):
    callback, _ = stop_at_row(0)
    blocks = qvimage.block_count()
    with qvimage.Image.from_array(picture) as image:
        with pytest.raises(Stop):
            image.resize(5, 5, progress=callback)
        assert image.size == (5, 5)
        assert qvimage.block_count() == blocks + 1


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "plain"])
def test_progress_true_draws_a_bar_on_stderr(picture, capsys, monkeypatch, with_tqdm):
    if with_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    before = installed_pair()
    with qvimage.Image.from_array(picture) as image:
        image.gamma(2.2, progress=True)
        image.auto_levels(progress=True)
    err = capsys.readouterr().err
    assert "gamma" in err and "auto_levels" in err
    assert installed_pair() == before


def test_progress_needs_a_callable():
    with pytest.raises(TypeError):
        with qvimage.progress(42):
            pass
