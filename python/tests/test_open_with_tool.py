"""Image.open() decodes files with the tool's own readers, so a file opens with exactly
the pixels the tool works on: every format and sample layout of the tool's own
sample files (grey and RGB of 8 and 16 bits, palettes, alpha, EXIF and TIFF
orientation, ...), from a path, bytes or a file object, and refused in the tool's
words when it is cut short."""

import io
import os
import subprocess
import struct
import zlib

import numpy as np
import pytest

import qvimage
from conftest import TOOL_MISSING, run_tool

SAMPLES_MISSING = ("the tool's test program (qvimage_tool_tests) is not built: it makes the "
                   "sample files; from the source tree's root run `cmake --workflow --preset "
                   "release` (or set QVIMAGE_TOOL_TESTS to it) and run the tests again")


def _required(message):
    if os.environ.get("QVIMAGE_REQUIRE_TOOL") or os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def _pillow_files(directory):
    """Files the tool's sample set lacks: GIF transparency, 16-bit Netpbm, PAM, a PNG
    with an EXIF orientation, RGBA TIFF and WebP."""
    PIL = pytest.importorskip("PIL.Image")
    from conftest import make_picture

    picture = make_picture(9, 13, seed=8)
    alpha = np.arange(9 * 13, dtype=np.uint8).reshape(9, 13) * 2
    rgba = PIL.fromarray(np.dstack([picture, alpha]))
    rgba.save(directory / "tiff_rgba8", format="TIFF")
    rgba.save(directory / "webp_rgba_lossless", format="WEBP", lossless=True)
    exif = PIL.Exif()
    exif[0x0112] = 8
    PIL.fromarray(picture).save(directory / "png_exif8", format="PNG", exif=exif)
    PIL.fromarray(picture).quantize(16).save(directory / "gif_transparent", format="GIF",
                                             transparency=3)
    wide = (picture.astype(np.uint16) * 257 + 128).astype(">u2")
    (directory / "ppm_rgb16").write_bytes(b"P6\n13 9\n65535\n" + wide.tobytes())
    (directory / "pgm_plain").write_bytes(
        b"P2\n3 2\n1000\n0 1 499\n500 999 1000\n")
    (directory / "pam_greyalpha").write_bytes(
        b"P7\nWIDTH 13\nHEIGHT 9\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
        + np.dstack([picture[..., 0], alpha]).tobytes())


@pytest.fixture(scope="module")
def samples(tool, tmp_path_factory):
    """The tool's sample files (every format and layout its readers take, written by
    its test program) and a few made with Pillow."""
    directory = tmp_path_factory.mktemp("samples")
    chosen = os.environ.get("QVIMAGE_TOOL_TESTS")
    program = chosen or str(tool.parent.parent / "tests" / "tool" / "qvimage_tool_tests")
    if not os.access(program, os.X_OK):
        _required(SAMPLES_MISSING)
    done = subprocess.run([program, "--gtest_filter=SampleFiles.WriteThemOutAsFuzzSeedsWhenAsked"],
                          env=dict(os.environ, QVTOOL_SEED_DIR=str(directory)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    _pillow_files(directory)
    files = sorted(directory.iterdir())
    assert len(files) > 30
    return files


def tools_pixels(tool, path, tmp_path):
    """The picture the tool decodes from `path`, as RGB or RGBA: written by the tool
    as an RGB PNG (alpha kept, never flattened) and read back by Pillow."""
    PIL = pytest.importorskip("PIL.Image")
    out = tmp_path / (path.name + ".png")
    run_tool(tool, "--colour", path, out)
    with PIL.open(out) as png:
        assert png.mode in ("RGB", "RGBA")
        return np.asarray(png)


def test_every_sample_opens_with_the_tools_pixels(tool, samples, tmp_path):
    assert qvimage.tool() == str(tool.resolve())
    for path in samples:
        expected = tools_pixels(tool, path, tmp_path)
        data = path.read_bytes()
        for source in (path, str(path), data, io.BytesIO(data)):
            with qvimage.Image.open(source) as image:
                assert image.has_alpha == (expected.shape[2] == 4), path.name
                np.testing.assert_array_equal(image.to_array(), expected, err_msg=path.name)


def test_a_file_without_alpha_opens_as_the_tools_own_block(tool, samples, tmp_path):
    # The rows of the block, fill bytes included, are what the tool writes as a BMP
    # (whose header may carry the file's resolution besides).
    for path in samples:
        if path.name.startswith(("png_rgb8", "jpeg_420", "tiff_rgb16", "tiff_palette8")):
            run_tool(tool, path, tmp_path / "tool.bmp")
            bmp = (tmp_path / "tool.bmp").read_bytes()
            with qvimage.Image.open(path) as image:
                dib = image.to_dib()
            assert dib[:24] == bmp[14:38] and dib[40:] == bmp[54:], path.name


def test_a_truncated_file_is_refused_in_the_tools_words(tool, samples, tmp_path):
    for name in ("png_rgb8", "jpeg_444", "tiff_rgb8", "webp_lossy", "bmp_rle8", "ppm_rgb16"):
        whole = next(p for p in samples if p.name == name).read_bytes()
        cut = tmp_path / f"cut-{name}"
        cut.write_bytes(whole[:len(whole) * 2 // 3])
        refused = run_tool(tool, cut, tmp_path / "out.bmp", expect=3).stderr.strip()
        assert refused.startswith(f"qvimage: {cut}: ")
        # The options the tool names, as open() spells them.
        words = refused[len(f"qvimage: {cut}: "):].replace("(--lenient accepts it)",
                                                           "(lenient=True accepts it)")
        for source, shown in ((cut, str(cut)), (cut.read_bytes(), "<bytes>"),
                              (open(cut, "rb"), str(cut))):
            with pytest.raises(qvimage.Error) as raised:
                qvimage.Image.open(source)
            assert str(raised.value) == f"open: {shown}: {words}"
            if hasattr(source, "close"):
                source.close()


@pytest.mark.parametrize("name", ["-", "--help", "-o", "-qv", "info", "blur", "png:x", "a b"])
def test_a_path_is_always_the_file_it_names(tool, tmp_path, monkeypatch, name, picture):
    # Names the tool would read as an option, a command, an operation or standard
    # input open the file of that name.
    pytest.importorskip("PIL")
    monkeypatch.chdir(tmp_path)
    with qvimage.Image.from_array(picture) as image:
        (tmp_path / name).write_bytes(image.encode("png"))
    with qvimage.Image.open(name) as image:
        np.testing.assert_array_equal(image.to_array(), picture)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def test_what_the_tool_refuses_beyond_truncation(tool, tmp_path):
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "dir.png").mkdir()
    (tmp_path / "text.png").write_bytes(b"not a picture at all")
    cases = [(tmp_path / "empty.png", "empty file"), (tmp_path / "dir.png", ""),
             (tmp_path / "text.png", "not an image file this tool reads"),
             (b"", "standard input is empty"),
             # A PNG header that asks for more pixels than the tool takes.
             (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", 30000, 30000, 8, 2, 0, 0, 0))
              + _chunk(b"IDAT", zlib.compress(b"")) + _chunk(b"IEND", b""), "exceeds the limit of 67108864")]
    for source, words in cases:
        with pytest.raises(qvimage.Error, match="^open: ") as raised:
            qvimage.Image.open(source)
        assert words in str(raised.value)


def test_an_unusable_qvimage_tool_variable_is_an_error(monkeypatch, tmp_path):
    monkeypatch.setenv("QVIMAGE_TOOL", str(tmp_path / "nothing"))
    with pytest.raises(qvimage.Error, match="QVIMAGE_TOOL=.*nothing is not an executable file"):
        qvimage.Image.open(b"\x89PNG")
    with pytest.raises(qvimage.Error, match="is not an executable file"):
        qvimage.tool()


def test_a_tool_too_old_to_write_pam_leaves_the_file_to_pillow(tmp_path, monkeypatch, picture):
    pytest.importorskip("PIL")
    old = tmp_path / "qvimage"
    old.write_text("#!/bin/sh\necho \"qvimage: unknown format 'pam' (bmp, png)\" >&2\nexit 2\n")
    old.chmod(0o755)
    monkeypatch.setenv("QVIMAGE_TOOL", str(old))
    with qvimage.Image.from_array(picture) as image:
        data = image.encode("png")
    with qvimage.Image.open(data) as image:
        np.testing.assert_array_equal(image.to_array(), picture)
    assert qvimage.tool() is None


def test_max_pixels_and_lenient_are_the_tools_options(tool, samples, tmp_path, picture):
    whole = next(p for p in samples if p.name == "jpeg_420").read_bytes()
    cut = whole[:-20]  # the end of the entropy-coded data and the end marker
    with pytest.raises(qvimage.Error, match="damaged JPEG|truncated"):
        qvimage.Image.open(cut)
    with pytest.warns(RuntimeWarning, match="^<bytes>: .*JPEG"):
        with qvimage.Image.open(cut, lenient=True) as image:
            assert image.size == (40, 24)
    png = next(p for p in samples if p.name == "png_rgb8")
    with pytest.raises(qvimage.Error, match=r"pixels exceeds the limit of 100 \(max_pixels raises it\)"):
        qvimage.Image.open(png, max_pixels=100)
    with qvimage.Image.open(png, max_pixels=19 * 11) as image:
        assert image.size == (19, 11)
    with qvimage.Image.from_array(picture) as image:
        bmp = image.encode("bmp")
    with pytest.raises(qvimage.Error, match="77 pixels exceeds the limit of 76"):
        qvimage.Image.open(bmp, max_pixels=76)
    for bad, words in ((0, "max_pixels must be 1.."), ("9", "max_pixels must be an integer")):
        with pytest.raises(qvimage.Error, match=words):
            qvimage.Image.open(bmp, max_pixels=bad)
    with pytest.raises(qvimage.Error, match="lenient must be True or False"):
        qvimage.Image.open(bmp, lenient=1)
