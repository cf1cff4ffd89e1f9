"""Orientation and channel order between arrays, blocks and files."""

import struct

import numpy as np
import pytest

import qvimage
from qvimage import _bmp


def test_block_holds_rows_bottom_up_in_blue_green_red(picture):
    height, width, _ = picture.shape
    with qvimage.Image.from_array(picture) as image:
        dib = image.to_dib()
    size, w, h, planes, bits = struct.unpack_from("<IiiHH", dib)
    assert (size, w, h, planes, bits) == (40, width, height, 1, 24)
    stride = _bmp.stride(width)
    assert stride > width * 3  # the picture's rows carry fill bytes
    assert len(dib) == 40 + stride * height
    for r in range(height):
        row = dib[40 + r * stride:40 + (r + 1) * stride]
        expected = picture[height - 1 - r, :, ::-1].tobytes()
        assert row[:width * 3] == expected
        assert row[width * 3:] == bytes(stride - width * 3)


@pytest.mark.parametrize("view", [
    lambda a: a,
    lambda a: np.asfortranarray(a),
    lambda a: a[::2, ::3],
    lambda a: a[::-1, ::-1],
    lambda a: np.ascontiguousarray(a[..., [2, 1, 0, 0]])[..., :3],
], ids=["contiguous", "fortran", "stepped", "reversed", "sliced channels"])
def test_from_array_takes_any_strides(picture, view):
    a = view(picture)
    with qvimage.Image.from_array(a) as image:
        assert image.size == (a.shape[1], a.shape[0])
        np.testing.assert_array_equal(image.to_array(), a)


def test_arrays_are_copies_both_ways(picture):
    source = picture.copy()
    with qvimage.Image.from_array(source) as image:
        source[:] = 0
        out = image.to_array()
        np.testing.assert_array_equal(out, picture)
        out[:] = 7
        np.testing.assert_array_equal(image.to_array(), picture)


@pytest.mark.parametrize("call, expected", [
    (lambda i: i.crop(3, 2, 4, 3), lambda a: a[2:5, 3:7]),
    (lambda i: i.crop(0, 0, 1, 1), lambda a: a[:1, :1]),
    (lambda i: i.rotate(), lambda a: np.rot90(a, -1)),
    (lambda i: i.rotate(-90), lambda a: np.rot90(a, 1)),
    (lambda i: i.rotate(180), lambda a: a[::-1, ::-1]),
    (lambda i: i.rotate(360), lambda a: a),
    (lambda i: i.swap("r", "b"), lambda a: a[..., ::-1]),
    (lambda i: i.swap("green", "red"), lambda a: a[..., [1, 0, 2]]),
    (lambda i: i.invert("r"), lambda a: np.dstack([255 - a[..., 0], a[..., 1], a[..., 2]])),
    (lambda i: i.resize(22, 14, method="nearest"), lambda a: a.repeat(2, 0).repeat(2, 1)),
    # A kernel is given top row first: a weight in its top row takes the pixel
    # above (the top edge repeated), in its left column the pixel to the left.
    (lambda i: i.convolve([[0, 1, 0], [0, 0, 0], [0, 0, 0]]), lambda a: np.vstack([a[:1], a[:-1]])),
    (lambda i: i.convolve(np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0]], np.int16)),
     lambda a: np.hstack([a[:, :1], a[:, :-1]])),
], ids=["crop", "crop corner", "rotate", "rotate -90", "rotate 180", "rotate 360", "swap rb",
        "swap gr", "invert r", "resize nearest 2x", "kernel top row", "kernel left column"])
def test_operations_speak_picture_coordinates(picture, call, expected):
    with qvimage.Image.from_array(picture) as image:
        call(image)
        np.testing.assert_array_equal(image.to_array(), expected(picture))


def test_histogram_counts_the_named_channel(picture):
    with qvimage.Image.from_array(picture) as image:
        for index, channel in enumerate("rgb"):
            counts = np.bincount(picture[..., index].ravel(), minlength=256)
            assert image.histogram(channel) == counts.tolist()
        as_array = image.histogram("g", as_array=True)
        assert as_array.dtype == np.uint32 and as_array.shape == (256,)
        with image.copy() as grey:
            luminance = grey.desaturate().to_array()[..., 0]
        assert image.histogram("l") == np.bincount(luminance.ravel(), minlength=256).tolist()


def bmp_file_of(picture, top_down=False):
    height, width, _ = picture.shape
    stride = _bmp.stride(width)
    rows = [picture[r, :, ::-1].tobytes().ljust(stride, b"\0") for r in range(height)]
    if not top_down:
        rows.reverse()
    data = bytearray(_bmp.file_bytes(width, height, b"".join(rows)))
    if top_down:
        struct.pack_into("<i", data, 22, -height)
    return bytes(data)


@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
def test_bmp_files_read_without_pillow(tmp_path, picture, top_down, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "PIL", None)
    path = tmp_path / "p.bmp"
    path.write_bytes(bmp_file_of(picture, top_down))
    with qvimage.Image.open(path) as image:
        np.testing.assert_array_equal(image.to_array(), picture)
        image.save(tmp_path / "again.bmp")
    assert (tmp_path / "again.bmp").read_bytes() == bmp_file_of(picture)
    with pytest.raises(qvimage.Error, match="Pillow"):
        qvimage.Image.from_array(picture).save(tmp_path / "p.png")
    assert not (tmp_path / "p.png").exists()


@pytest.mark.parametrize("name", ["p.bmp", "p.png", "p.tiff"])
def test_files_written_read_back_in_pillow(tmp_path, picture, name):
    PIL = pytest.importorskip("PIL.Image")
    with qvimage.Image.from_array(picture) as image:
        image.save(tmp_path / name)
    with PIL.open(tmp_path / name) as read:
        np.testing.assert_array_equal(np.asarray(read.convert("RGB")), picture)
    with qvimage.Image.open(tmp_path / name) as image:
        np.testing.assert_array_equal(image.to_array(), picture)
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no temporary left behind


def test_alpha_of_a_file_is_kept_beside_not_blended(tmp_path, picture):
    PIL = pytest.importorskip("PIL.Image")
    rgba = np.dstack([picture, np.full(picture.shape[:2], 30, np.uint8)])
    PIL.fromarray(rgba, "RGBA").save(tmp_path / "a.png")
    with qvimage.Image.open(tmp_path / "a.png") as image:
        assert image.has_alpha
        np.testing.assert_array_equal(image.to_array("RGB"), picture)
        np.testing.assert_array_equal(image.to_array(), rgba)
        image.save(tmp_path / "b.png")
        image.save(tmp_path / "b.jpg")  # no alpha in JPEG: the colours alone
    with PIL.open(tmp_path / "b.png") as again:
        assert again.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(again), rgba)
