import gc
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import qvimage

REPO = Path(__file__).resolve().parents[2]


def find_tool():
    """The command-line tool of the same source tree: QVIMAGE_TOOL, else the
    release build's (build/release/tools/qvimage, or wherever in that build an
    executable named qvimage lies)."""
    chosen = os.environ.get("QVIMAGE_TOOL")
    if chosen:
        candidates = [Path(chosen)]
    else:
        build = REPO / "build" / "release"
        candidates = [build / "tools" / "qvimage", *sorted(build.glob("**/qvimage"))]
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


TOOL_MISSING = ("the qvimage tool is not built: these tests compare with it; from the source "
                "tree's root run `cmake --workflow --preset release` (or set QVIMAGE_TOOL to a "
                "built tool) and run the tests again")


def pytest_configure(config):
    """Image.open() decodes with the tool the comparisons use (QVIMAGE_TOOL): the
    same readers on both sides. Without a built tool it decodes with Pillow."""
    found = find_tool()
    if found is not None and not os.environ.get("QVIMAGE_TOOL"):
        os.environ["QVIMAGE_TOOL"] = str(found)


@pytest.fixture
def pillow_decodes(monkeypatch):
    """Image.open() without the tool, as where it is not installed."""
    pytest.importorskip("PIL")
    monkeypatch.setattr(qvimage.image._tool, "find", lambda: None)


@pytest.fixture(scope="session")
def tool():
    found = find_tool()
    if found is None:
        if os.environ.get("QVIMAGE_REQUIRE_TOOL") or os.environ.get("CI") == "true":
            pytest.fail(TOOL_MISSING)
        pytest.skip(TOOL_MISSING)
    return found


def pytest_terminal_summary(terminalreporter):
    """Says, at the end, why tests were skipped and how to run them."""
    skipped = terminalreporter.stats.get("skipped", [])
    if not skipped:
        return
    reasons = {}
    for report in skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reasons[reason.removeprefix("Skipped: ")] = reasons.get(reason.removeprefix("Skipped: "), 0) + 1
    terminalreporter.write_sep("=", f"{len(skipped)} tests were skipped", yellow=True)
    for reason, count in sorted(reasons.items(), key=lambda item: -item[1]):
        terminalreporter.write_line(f"{count:4d}  {reason}")


def run_tool(tool, *args, expect=0):
    done = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == expect, f"{args}: exit {done.returncode}\n{done.stderr}"
    return done


def make_picture(height=7, width=11, seed=5):
    """An asymmetric picture with an odd width (so rows carry fill bytes): noise
    over a gradient, a white speck and a dark corner, no two channels alike."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    a = np.empty((height, width, 3), np.uint8)
    a[..., 0] = (x * 23 + y * 3) % 256
    a[..., 1] = (y * 37 + x) % 256
    a[..., 2] = rng.integers(0, 256, (height, width))
    a[height // 2, width // 2] = (255, 250, 245)
    a[-1, 0] = (0, 1, 2)
    return a


@pytest.fixture
def picture():
    return make_picture()


@pytest.fixture(autouse=True)
def no_block_left():
    """Every test gives back every block it made."""
    gc.collect()
    before = qvimage.block_count()
    yield
    gc.collect()
    assert qvimage.block_count() == before
