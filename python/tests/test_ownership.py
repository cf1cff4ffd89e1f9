"""One block per image, released once."""

import copy
import ctypes
import gc
import pickle

import numpy as np

import pytest

import qvimage
from qvimage import _lib


def test_a_thousand_images_leave_no_block(picture):
    gc.collect()
    blocks, total = qvimage.block_count(), qvimage.allocated_bytes()
    for n in range(1000):
        image = qvimage.Image.from_array(picture)
        if n % 4 == 1:
            image.resize(5, 4)           # geometry replaces the block
        elif n % 4 == 2:
            image.rotate().crop(1, 1, 2, 2)
        elif n % 4 == 3:
            copy = image.copy().blur()   # dropped without close
            del copy
        try:
            image.posterize(1)           # a refused call keeps the block
        except qvimage.Error:
            pass
        del image
    gc.collect()
    assert qvimage.block_count() == blocks
    assert qvimage.allocated_bytes() == total


def test_close_releases_once_and_then_refuses(picture):
    before = qvimage.block_count()
    image = qvimage.Image.from_array(picture)
    assert qvimage.block_count() == before + 1
    image.close()
    image.close()
    assert qvimage.block_count() == before
    assert image.closed and "closed" in repr(image)
    with pytest.raises(qvimage.Error, match="closed"):
        image.invert()
    with pytest.raises(qvimage.Error, match="closed"):
        image.to_array()


def test_images_in_a_reference_cycle_are_released(picture):
    before = qvimage.block_count()
    holder = {"image": qvimage.Image.from_array(picture)}
    holder["self"] = holder
    del holder
    gc.collect()
    assert qvimage.block_count() == before


def test_geometry_adopts_the_new_block(picture):
    with qvimage.Image.from_array(picture) as image:
        old = image._holder[0]
        image.resize(30, 20)
        new = image._holder[0]
        assert new != old
        assert _lib.mm.QVMM_SIZE(old) == 0       # released by the library
        assert _lib.mm.QVMM_SIZE(new) == len(image.to_dib())


@pytest.mark.parametrize("duplicate", [
    lambda i: copy.copy(i),
    lambda i: copy.deepcopy(i),
    lambda i: pickle.loads(pickle.dumps(i)),
], ids=["copy", "deepcopy", "pickle"])
def test_duplicates_own_their_own_block(picture, duplicate):
    with qvimage.Image.from_array(picture) as image:
        image.resize(13, 8)
        other = duplicate(image)
        assert other._holder[0] != image._holder[0]
        assert other.to_dib() == image.to_dib()
        kept = image.to_array()
        other.invert()
        other.close()
        np.testing.assert_array_equal(image.to_array(), kept)


def test_images_are_made_only_by_the_constructors():
    with pytest.raises(TypeError):
        qvimage.Image()


@pytest.mark.parametrize("call", [
    lambda i: i.resize(20, 20),
    lambda i: i.crop(1, 1, 3, 3),
    lambda i: i.rotate(),
    lambda i: i.blur(),
    lambda i: i.convolve([[1, 2], [3, 4]]),
    lambda i: i.copy(),
], ids=["resize", "crop", "rotate", "blur", "convolve", "copy"])
def test_a_refused_block_raises_and_keeps_the_image(picture, call):
    image = qvimage.Image.from_array(picture)
    before, blocks = image.to_dib(), qvimage.block_count()
    hook = _lib.ALLOCHOOK(lambda flags, size, user: 0)
    _lib.mm.QVMM_SETALLOCHOOK(ctypes.cast(hook, ctypes.c_void_p), None)
    try:
        with pytest.raises(qvimage.Error, match="memory manager refused|out of memory"):
            call(image)
    finally:
        _lib.mm.QVMM_SETALLOCHOOK(None, None)
    assert image.to_dib() == before
    assert qvimage.block_count() == blocks
    image.close()


def test_thread_setting_keeps_every_byte():
    """The thread setting round-trips, and an operation on many threads gives the
    bytes it gives on one."""
    rng = np.random.default_rng(5)
    pixels = rng.integers(0, 256, size=(300, 257, 3), dtype=np.uint8)
    one = qvimage.Image.from_array(pixels).sharpen("strong").gamma(1.8).to_array()
    previous = qvimage.set_threads(0)
    try:
        assert qvimage.get_threads() == 0
        many = qvimage.Image.from_array(pixels).sharpen("strong").gamma(1.8).to_array()
    finally:
        assert qvimage.set_threads(previous) == 0
    assert np.array_equal(one, many)
    with pytest.raises(qvimage.Error):
        qvimage.set_threads(-1)
