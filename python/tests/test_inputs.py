"""The arrays, files and options numpy, Pillow and OpenCV users have."""

import io
import struct

import numpy as np
import pytest

import qvimage
from conftest import run_tool


def rgba_of(picture, seed=3):
    alpha = np.random.default_rng(seed).integers(0, 256, picture.shape[:2], dtype=np.uint8)
    return np.dstack([picture, alpha])


# (array made from the picture, mode, the picture to_array(mode) gives back)
ARRAYS = [
    (lambda a: a, None, "RGB", lambda a: a),
    (lambda a: a[..., ::-1], "BGR", "RGB", lambda a: a),
    (lambda a: np.ascontiguousarray(a[..., ::-1]), "BGR", "BGR", lambda a: a[..., ::-1]),
    (lambda a: a[..., 1], None, "L", lambda a: a[..., 1]),
    (lambda a: a[..., 1:2], None, "L", lambda a: a[..., 1]),
    (lambda a: a[..., 1], None, "RGB", lambda a: np.repeat(a[..., 1:2], 3, axis=2)),
    (lambda a: rgba_of(a), None, "RGBA", lambda a: rgba_of(a)),
    (lambda a: rgba_of(a), None, "RGB", lambda a: a),
    (lambda a: rgba_of(a)[..., [2, 1, 0, 3]], "BGRA", "RGBA", lambda a: rgba_of(a)),
    (lambda a: rgba_of(a), None, "BGRA", lambda a: rgba_of(a)[..., [2, 1, 0, 3]]),
    (lambda a: a, None, "RGBA", lambda a: np.dstack([a, np.full(a.shape[:2], 255, np.uint8)])),
    (lambda a: a.astype(np.uint16) * 257, None, "RGB", lambda a: a),
    (lambda a: np.asfortranarray(rgba_of(a)), None, "RGBA", lambda a: rgba_of(a)),
    (lambda a: np.broadcast_to(a[:1], a.shape), None, "RGB", lambda a: np.broadcast_to(a[:1], a.shape)),
]


@pytest.mark.parametrize("make, mode, out_mode, expected", ARRAYS,
                         ids=["rgb", "bgr view as rgb", "bgr", "grey 2-d", "grey (h, w, 1)",
                              "grey as rgb", "rgba", "rgba colours", "bgra in", "bgra out",
                              "opaque without alpha", "uint16", "fortran rgba", "zero row stride"])
def test_arrays_in_and_out(picture, make, mode, out_mode, expected):
    with qvimage.Image.from_array(make(picture), mode=mode) as image:
        assert image.size == (picture.shape[1], picture.shape[0])
        out = image.to_array(out_mode)
        assert out.dtype == np.uint8 and out.flags.c_contiguous
        np.testing.assert_array_equal(out, expected(picture))


def test_grey_out_is_the_rounded_bt601_grey(picture):
    with qvimage.Image.from_array(picture) as image:
        grey = image.to_array("grey")
    r, g, b = (picture[..., c].astype(np.uint32) for c in range(3))
    np.testing.assert_array_equal(grey, (19595 * r + 38470 * g + 7471 * b + 32768) >> 16)


def test_uint16_scales_as_the_tool_scales_16_bit_samples():
    values = np.array([[0, 1, 128, 129, 257, 32767, 32768, 40000, 65534, 65535]], np.uint16)
    with qvimage.Image.from_array(values) as image:
        grey = image.to_array("L")[0].tolist()
    assert grey == [(int(v) * 255 + 32767) // 65535 for v in values[0]]
    assert grey[7] == 156


def test_alpha_follows_geometry_and_stays_out_of_maps_and_filters(picture):
    rgba = rgba_of(picture)
    with qvimage.Image.from_array(rgba) as image:
        image.invert().blur().gamma(2.2).auto_levels()
        np.testing.assert_array_equal(image.to_array()[..., 3], rgba[..., 3])
        image.rotate(90).crop(1, 2, 4, 5).resize(8, 10, method="nearest").rotate(-90)
        with qvimage.Image.from_array(rgba[..., 3]) as plane:
            plane.rotate(90).crop(1, 2, 4, 5).resize(8, 10, method="nearest").rotate(-90)
            np.testing.assert_array_equal(image.to_array()[..., 3], plane.to_array("L"))
        copied = image.copy()
        np.testing.assert_array_equal(copied.to_array(), image.to_array())
        copied.close()


def test_alpha_survives_pickling(picture):
    import pickle

    rgba = rgba_of(picture)
    with qvimage.Image.from_array(rgba) as image:
        again = pickle.loads(pickle.dumps(image))
    with again:
        assert again.has_alpha
        np.testing.assert_array_equal(again.to_array(), rgba)


def test_numpy_and_pillow_see_the_picture(picture):
    PIL = pytest.importorskip("PIL.Image")
    with qvimage.Image.from_array(picture) as image:
        np.testing.assert_array_equal(np.asarray(image), picture)
        assert np.asarray(image, dtype=np.float32).dtype == np.float32
        pil = image.to_pil()
    assert isinstance(pil, PIL.Image) and pil.mode == "RGB"
    np.testing.assert_array_equal(np.asarray(pil), picture)
    with qvimage.Image.from_array(rgba_of(picture)) as image:
        assert image.to_pil().mode == "RGBA"


@pytest.fixture(params=["tool", "pillow"])
def decoder(request):
    """Image.open() through the tool's readers, and through Pillow as without it."""
    request.getfixturevalue("tool" if request.param == "tool" else "pillow_decodes")
    return request.param


def png_bytes(array, mode=None):
    PIL = pytest.importorskip("PIL.Image")
    out = io.BytesIO()
    PIL.fromarray(array, mode).save(out, format="PNG")
    return out.getvalue()


def test_open_takes_paths_bytes_and_file_objects(decoder, tmp_path, picture):
    data = png_bytes(picture)
    (tmp_path / "p.png").write_bytes(data)
    sources = [tmp_path / "p.png", str(tmp_path / "p.png"), data, bytearray(data), memoryview(data),
               io.BytesIO(data)]
    with open(tmp_path / "p.png", "rb") as f:
        for source in [*sources, f]:
            with qvimage.Image.open(source) as image:
                np.testing.assert_array_equal(image.to_array(), picture)
    with open(tmp_path / "p.png", "r") as text, pytest.raises(qvimage.Error, match="binary mode"):
        qvimage.Image.open(text)
    with pytest.raises(qvimage.Error, match="needs a path, bytes or a binary file object, not int"):
        qvimage.Image.open(7)


def sixteen_bit_grey_png(values):
    PIL = pytest.importorskip("PIL.Image")
    out = io.BytesIO()
    PIL.fromarray(values.astype(np.uint16)).save(out, format="PNG")
    return out.getvalue()


def test_sixteen_bit_grey_opens_scaled_as_the_tool_opens_it(decoder, tool, tmp_path):
    values = np.array([[0, 255, 256, 32767, 40000], [40001, 50000, 65280, 65534, 65535]], np.uint16)
    source = tmp_path / "grey16.png"
    source.write_bytes(sixteen_bit_grey_png(values))
    with qvimage.Image.open(source) as image:
        ours = image.to_array()
    assert ours[0, 4].tolist() == [156, 156, 156]
    run_tool(tool, source, tmp_path / "tool.bmp")
    with qvimage.Image.open(tmp_path / "tool.bmp") as theirs:
        np.testing.assert_array_equal(ours, theirs.to_array())


def test_exif_orientation_is_applied_as_the_tool_applies_it(decoder, picture):
    # JPEG's EXIF orientation turns the picture (JPEG decodes as Pillow decodes); a
    # PNG's eXIf orientation is kept as metadata by the tool and not applied.
    PIL = pytest.importorskip("PIL.Image")
    exif = PIL.Exif()
    exif[0x0112] = 6  # the stored picture is to be turned 90 degrees clockwise
    plain, turned = io.BytesIO(), io.BytesIO()
    PIL.fromarray(picture).save(plain, format="JPEG", quality=95)
    PIL.fromarray(picture).save(turned, format="JPEG", quality=95, exif=exif)
    with PIL.open(plain) as stored:
        expected = np.rot90(np.asarray(stored), -1)
    with qvimage.Image.open(turned.getvalue()) as image:
        np.testing.assert_array_equal(image.to_array(), expected)
    png = io.BytesIO()
    PIL.fromarray(picture).save(png, format="PNG", exif=exif)
    with qvimage.Image.open(png.getvalue()) as image:
        np.testing.assert_array_equal(image.to_array(), picture)


def test_transparency_opens_as_alpha(decoder, picture):
    PIL = pytest.importorskip("PIL.Image")
    out = io.BytesIO()
    PIL.fromarray(picture[..., 0], "L").save(out, format="PNG", transparency=int(picture[0, 0, 0]))
    with qvimage.Image.open(out.getvalue()) as image:
        assert image.has_alpha
        assert image.to_array()[0, 0, 3] == 0


@pytest.mark.parametrize("name, options, words", [
    ("a.jpg", {"quality": 80}, None),
    ("a.jpg", {}, None),
    ("a.png", {"compression": 9}, None),
    ("a.webp", {"lossless": True}, None),
    ("a.tif", {}, None),
    ("a.jpg", {"quality": 0}, "quality must be 1..100, not 0"),
    ("a.png", {"compression": 10}, "compression must be 0..9, not 10"),
    ("a.webp", {"lossless": "yes"}, "lossless must be True or False"),
    ("a.nope", {}, "no image format is known for '.nope'"),
    ("a.png", {"format": "NOPE"}, "no image format is known for 'NOPE'"),
])
def test_save_options(tmp_path, picture, name, options, words):
    pytest.importorskip("PIL")
    with qvimage.Image.from_array(picture) as image:
        if words is not None:
            with pytest.raises(qvimage.Error, match=words):
                image.save(tmp_path / name, **options)
            assert list(tmp_path.iterdir()) == []
            return
        image.save(tmp_path / name, **options)
        with qvimage.Image.open(tmp_path / name) as back:
            assert back.size == image.size
            if name.endswith((".png", ".tif", ".webp")):
                np.testing.assert_array_equal(back.to_array(), picture)


@pytest.mark.parametrize("words, options, name", [
    (["--quality", "80"], {"quality": 80}, "q.jpg"),
    ([], {}, "d.jpg"),
    (["--quality", "95"], {"quality": 95}, "q.webp"),
])
def test_lossy_files_decode_as_the_tools(tool, tmp_path, words, options, name):
    PIL = pytest.importorskip("PIL.Image")
    from conftest import make_picture

    picture = make_picture(40, 48, seed=2)
    source = tmp_path / "in.bmp"
    with qvimage.Image.from_array(picture) as image:
        image.save(source)
        image.save(tmp_path / f"ours-{name}", **options)
    run_tool(tool, *words, source, tmp_path / f"tool-{name}")
    with PIL.open(tmp_path / f"ours-{name}") as a, PIL.open(tmp_path / f"tool-{name}") as b:
        np.testing.assert_array_equal(np.asarray(a.convert("RGB")), np.asarray(b.convert("RGB")))


def test_png_compression_default_is_the_tools(tool, tmp_path):
    from conftest import make_picture

    flat = np.zeros((64, 64, 3), np.uint8)
    flat[16:48, 16:48] = 200
    sizes = {}
    with qvimage.Image.from_array(flat) as image:
        for level in (None, 9):
            out = io.BytesIO()
            image.save(out, "png", compression=level)
            sizes[level] = len(out.getvalue())
        image.save(tmp_path / "in.bmp")
    run_tool(tool, tmp_path / "in.bmp", tmp_path / "tool.png")
    assert sizes[9] < sizes[None]
    assert abs(sizes[None] - (tmp_path / "tool.png").stat().st_size) < 64


def test_save_to_a_file_object_and_encode(picture):
    pytest.importorskip("PIL")
    with qvimage.Image.from_array(picture) as image:
        out = io.BytesIO()
        image.save(out)  # no name: PNG, the tool's default
        assert out.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
        assert image.encode("bmp")[:2] == b"BM"
        out = io.BytesIO()
        image.save(out, "jpeg", quality=50)
        assert out.getvalue()[:2] == b"\xff\xd8"


def test_a_failed_save_names_the_file_not_a_temporary(tmp_path, picture):
    with qvimage.Image.from_array(picture) as image:
        with pytest.raises(qvimage.Error) as raised:
            image.save(tmp_path / "missing" / "out.bmp")
    message = str(raised.value)
    assert str(tmp_path / "missing" / "out.bmp") in message and ".tmp" not in message


def test_threads_are_every_core_and_change_no_byte():
    from conftest import make_picture

    assert qvimage.get_threads() == 0  # set on import
    picture = make_picture(700, 900, seed=4)  # rows enough for several threads

    def chain():
        with qvimage.Image.from_array(picture) as image:
            image.auto_levels().gamma(1.8).sharpen("strong").blur().resize(500, 611).rotate()
            return image.to_dib(), image.histogram("l")

    on_all = chain()
    previous = qvimage.set_threads(1)
    try:
        assert previous == 0
        assert chain() == on_all
    finally:
        qvimage.set_threads(0)


def test_rotate_reports_progress_per_quarter_turn(picture):
    reports = []
    with qvimage.Image.from_array(picture) as image:
        image.rotate(270, progress=lambda row, rows: reports.append((row, rows)))
    assert reports == [(0, 3), (1, 3), (2, 3)]


def test_a_dib_from_outside_with_a_colour_table_still_converts(picture):
    # from_dib keeps the block as given; the conversion finds the rows after the table.
    with qvimage.Image.from_array(picture) as image:
        dib = image.to_dib()
    header = bytearray(dib[:40])
    struct.pack_into("<I", header, 32, 2)  # two colour-table entries in front of the rows
    with qvimage.Image.from_dib(bytes(header) + bytes(8) + dib[40:]) as image:
        np.testing.assert_array_equal(image.to_array(), picture)
