"""Refused calls raise qvimage.Error naming what was refused; the image stays."""

import math

import numpy as np
import pytest

import qvimage

# (call, operation, words the message must contain)
REFUSED = [
    (lambda i: i.posterize(levels=1), "posterize", "levels must be 2..255"),
    (lambda i: i.posterize(levels=256), "posterize", "levels must be 2..255"),
    (lambda i: i.invert(channels="rgx"), "invert", "'x' is not r, g or b"),
    (lambda i: i.blur(channels="l"), "blur", "'l' is not r, g or b"),
    (lambda i: i.invert(channels=0x10000), "invert", "channel mask"),
    (lambda i: i.invert(channels=["r"]), "invert", "channels must be"),
    (lambda i: i.threshold(40000), "threshold", "-32768..32767, not 40000"),
    (lambda i: i.threshold(1.5), "threshold", "must be an integer"),
    (lambda i: i.swap("r", "l"), "swap", "'l' is not one channel"),
    (lambda i: i.swap("rg", "b"), "swap", "'rg' is not one channel"),
    (lambda i: i.swap(3, 4), "swap", "3 is not one channel"),
    (lambda i: i.histogram("x"), "histogram", "'x' is not one channel"),
    (lambda i: i.stats("r", first=-1), "stats", "range is not within 0..255 (-1..255)"),
    (lambda i: i.gamma(math.nan), "gamma", "not a number"),
    (lambda i: i.gamma("bright"), "gamma", "must be a real number"),
    (lambda i: i.gamma("2.2"), "gamma", "must be a real number from 0.01 to 100, not '2.2'"),
    (lambda i: i.gamma(True), "gamma", "must be a real number"),
    (lambda i: i.gamma(0), "gamma", "from 0.01 to 100 (1.0 leaves the image unchanged), not 0"),
    (lambda i: i.gamma(-1), "gamma", "not -1"),
    (lambda i: i.gamma(0.009), "gamma", "not 0.009"),
    (lambda i: i.gamma(100.01), "gamma", "not 100.01"),
    (lambda i: i.gamma(math.inf), "gamma", "not inf"),
    (lambda i: i.resize(0, 5), "resize", "width must be 1..32767, not 0"),
    (lambda i: i.resize(5, 40000), "resize", "height must be 1..32767"),
    (lambda i: i.resize(5, 5, method="cubic"), "resize", "'cubic'"),
    (lambda i: i.resize(), "resize", "needs a width"),
    (lambda i: i.crop(8, 0, 4, 2), "crop", "reaches outside the 11x7 image"),
    (lambda i: i.crop(0, 5, 2, 3), "crop", "reaches outside"),
    (lambda i: i.crop(0, 0, 0, 2), "crop", "width must be 1..32767"),
    (lambda i: i.crop(-1, 0, 2, 2), "crop", "x must be"),
    (lambda i: i.rotate(45), "rotate", "multiple of 90"),
    (lambda i: i.convolve([[1, 2], [3]]), "convolve", "row 1 has 1 weights"),
    (lambda i: i.convolve([]), "convolve", "empty"),
    (lambda i: i.convolve(7), "convolve", "list of rows"),
    (lambda i: i.convolve([[1, -1]], divisor=0), "convolve", "the divisor is 0"),
    (lambda i: i.convolve([[40000]]), "convolve", "weight [0][0]"),
    (lambda i: i.convolve([[32767] * 300]), "convolve", "absolute sum"),
    (lambda i: i.convolve(np.ones((3, 3, 1), int)), "convolve", "two dimensions"),
    (lambda i: i.convolve(np.ones((3, 3))), "convolve", "must be integers"),
    (lambda i: i.convolve([[1]], bias=99999), "convolve", "bias"),
    (lambda i: i.sharpen("extreme"), "sharpen", "'extreme'"),
    (lambda i: i.despeckle(70000), "despeckle", "threshold"),
]


@pytest.mark.parametrize("call, operation, words", REFUSED, ids=[w for _, _, w in REFUSED])
def test_refused_call_names_the_refusal_and_keeps_the_image(picture, call, operation, words):
    with qvimage.Image.from_array(picture) as image:
        before = image.to_dib()
        with pytest.raises(qvimage.Error) as raised:
            call(image)
        assert isinstance(raised.value, ValueError)
        assert raised.value.operation == operation
        assert str(raised.value).startswith(operation + ": ")
        assert words in str(raised.value)
        assert image.to_dib() == before


@pytest.mark.parametrize("array, mode, words", [
    (np.zeros((4, 4, 3), np.float32), None, "uint8 or uint16 samples, not float32"),
    (np.zeros((4, 4, 3), np.int16), None, "not int16"),
    (np.zeros((4, 4, 2), np.uint8), None, r"not \(4, 4, 2\)"),
    (np.zeros((4, 4, 3, 1), np.uint8), None, "shape"),
    (np.zeros(4, np.uint8), None, "shape"),
    (np.zeros((0, 4, 3), np.uint8), None, "at least one pixel"),
    (np.zeros((4, 0), np.uint8), None, "at least one pixel"),
    ([[[1, 2, 3]]], None, "uint8"),
    (np.zeros((4, 4, 3), np.uint8), "RGBA", "takes 4 samples a pixel, the array has 3"),
    (np.zeros((4, 4), np.uint8), "RGB", "takes 3 samples"),
    (np.zeros((4, 4, 3), np.uint8), "HSV", "mode must be"),
])
def test_from_array_refuses_other_arrays(array, mode, words):
    with pytest.raises(qvimage.Error, match=words):
        qvimage.Image.from_array(array, mode=mode)


BMP_HEADER = bytes.fromhex("424d") + bytes(12)


@pytest.mark.parametrize("content, words", [
    (None, "No such file"),
    (b"", "not a 24-bit"),
    (b"not a picture at all", "not a 24-bit"),
], ids=["missing", "empty", "garbage"])
def test_open_refuses_what_it_cannot_read(tmp_path, content, words, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "PIL", None)  # the answer without Pillow or the tool
    monkeypatch.setattr(qvimage.image._tool, "find", lambda: None)
    path = tmp_path / "in.bmp"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(qvimage.Error, match=words) as raised:
        qvimage.Image.open(path)
    assert str(path) in str(raised.value)


def test_open_refuses_a_truncated_bmp(tmp_path, picture):
    path = tmp_path / "in.bmp"
    with qvimage.Image.from_array(picture) as image:
        image.save(path)
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.raises(qvimage.Error, match="truncated"):
        qvimage.Image.open(path)


def test_open_through_pillow_reports_a_bad_file(tmp_path):
    pytest.importorskip("PIL")
    path = tmp_path / "in.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(30))
    with pytest.raises(qvimage.Error, match="open: .*in.png"):
        qvimage.Image.open(path)


def test_failed_save_keeps_the_old_file(tmp_path, picture):
    pytest.importorskip("PIL")
    path = tmp_path / "out.nosuchformat"
    path.write_bytes(b"old")
    with qvimage.Image.from_array(picture) as image:
        with pytest.raises(qvimage.Error, match="no image format"):
            image.save(path)
        with pytest.raises(qvimage.Error, match="save"):
            image.save(tmp_path / "missing" / "out.bmp")
    assert path.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.nosuchformat"]


@pytest.mark.parametrize("dib, words", [
    (b"\x28" + bytes(10), "no BITMAPINFOHEADER"),
    (bytes.fromhex("28000000 02000000 02000000 0100 0800") + bytes(24), "24-bit"),
    (bytes.fromhex("28000000 02000000 feffffff 0100 1800") + bytes(24), "bottom-up"),
    (bytes.fromhex("28000000 02000000 02000000 0100 1800") + bytes(24), "needs 56 bytes"),
])
def test_from_dib_refuses_other_blocks(dib, words):
    with pytest.raises(qvimage.Error, match=words):
        qvimage.Image.from_dib(dib)


def test_analyze_takes_any_counts():
    counts = [0] * 256
    counts[10], counts[20] = 3, 1
    stats = qvimage.analyze(counts)
    assert (stats.total, stats.minimum, stats.maximum, stats.mode, stats.median) == (4, 10, 20, 10, 10)
    assert stats.mean == 12.5
    with pytest.raises(qvimage.Error, match="256 counts"):
        qvimage.analyze([1, 2, 3])
    with pytest.raises(qvimage.Error, match="range is not within 0..255"):
        qvimage.analyze(counts, 0, 256)
