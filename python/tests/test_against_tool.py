"""Each operation on an array against the command-line tool on the same file."""

import json

import numpy as np
import pytest

import qvimage
from conftest import make_picture, run_tool

# (tool operation words, the same chain in Python)
CASES = [
    (["invert"], lambda i: i.invert()),
    (["invert:g"], lambda i: i.invert(channels="g")),
    (["posterize:4:g"], lambda i: i.posterize(levels=4, channels="g")),
    (["posterize:2"], lambda i: i.posterize(2)),
    (["threshold:128:l"], lambda i: i.threshold(128, channels="l")),
    (["threshold:100:rb"], lambda i: i.threshold(100, channels="rb")),
    (["swap:rb"], lambda i: i.swap("r", "b")),
    (["grey"], lambda i: i.desaturate()),
    (["levels"], lambda i: i.auto_levels()),
    (["gamma:2.2"], lambda i: i.gamma(2.2)),
    (["gamma:0.45"], lambda i: i.gamma(0.45)),
    (["resize:23x5:nearest"], lambda i: i.resize(23, 5, method="nearest")),
    (["resize:6x13:bilinear"], lambda i: i.resize(6, 13)),
    (["resize:22x"], lambda i: i.resize(width=22)),
    (["crop:4x3+2+1"], lambda i: i.crop(2, 1, 4, 3)),
    (["rotate"], lambda i: i.rotate()),
    (["rotate:270"], lambda i: i.rotate(270)),
    (["convolve:1,2,1/0,0,0/-1,-2,-1:bias=128"],
     lambda i: i.convolve([[1, 2, 1], [0, 0, 0], [-1, -2, -1]], bias=128)),
    (["convolve:0,0,1/0,0,0/0,0,0:div=1:threshold=4:rg"],
     lambda i: i.convolve(np.array([[0, 0, 1], [0, 0, 0], [0, 0, 0]]), divisor=1,
                          threshold=4, channels="rg")),
    (["convolve:1,3/2,-1"], lambda i: i.convolve([[1, 3], [2, -1]])),
    (["blur"], lambda i: i.blur()),
    (["blur:b"], lambda i: i.blur("b")),
    (["sharpen"], lambda i: i.sharpen()),
    (["sharpen:strong"], lambda i: i.sharpen("strong")),
    (["despeckle"], lambda i: i.despeckle()),
    (["despeckle:10:g"], lambda i: i.despeckle(10, channels="g")),
    (["levels", "sharpen:strong", "resize:9x9", "crop:5x4+3+2", "rotate:-90"],
     lambda i: i.auto_levels().sharpen("strong").resize(9, 9).crop(3, 2, 5, 4).rotate(-90)),
]


@pytest.mark.parametrize("words, chain", CASES, ids=[" ".join(w) for w, _ in CASES])
def test_operation_matches_the_tool(tool, tmp_path, picture, words, chain):
    source = tmp_path / "in.bmp"
    with qvimage.Image.from_array(picture) as image:
        image.save(source)
    run_tool(tool, source, *words, tmp_path / "tool.bmp")

    with qvimage.Image.from_array(picture) as image:
        result = chain(image)
        assert result is image
        ours = image.to_array()
    with qvimage.Image.open(tmp_path / "tool.bmp") as theirs:
        expected = theirs.to_array()
    assert ours.shape == expected.shape
    np.testing.assert_array_equal(ours, expected)


def test_png_files_match_the_tool_both_ways(tool, tmp_path, picture):
    pytest.importorskip("PIL")
    source = tmp_path / "in.png"
    with qvimage.Image.from_array(picture) as image:
        image.save(source)
    run_tool(tool, source, "sharpen", tmp_path / "tool.png")
    with qvimage.Image.open(source) as image:
        image.sharpen().save(tmp_path / "ours.png")
    with qvimage.Image.open(tmp_path / "tool.png") as a, qvimage.Image.open(tmp_path / "ours.png") as b:
        np.testing.assert_array_equal(a.to_array(), b.to_array())


STATS_FIELDS = {"total": "total", "minimum": "minimum", "maximum": "maximum", "mode": "mode",
                "median": "median", "mean": "mean", "std_dev": "stddev"}


@pytest.mark.parametrize("channel", ["r", "g", "b", "l"])
@pytest.mark.parametrize("first, last", [(0, 255), (40, 200)])
def test_histogram_and_stats_match_the_tool(tool, tmp_path, channel, first, last):
    picture = make_picture(height=9, width=13, seed=11)
    source = tmp_path / "in.bmp"
    with qvimage.Image.from_array(picture) as image:
        image.save(source)
        counts = image.histogram(channel)
        stats = image.stats(channel, first, last)
    report = json.loads(run_tool(tool, "stats", "--json", "--channel", channel,
                                 "--range", f"{first}..{last}", source).stdout)
    theirs = report["channels"][channel]
    assert counts == theirs["counts"]
    for ours_name, their_name in STATS_FIELDS.items():
        assert getattr(stats, ours_name) == pytest.approx(theirs[their_name], rel=1e-12, abs=0)
