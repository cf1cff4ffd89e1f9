"""The ctypes declarations against the C headers they stand for."""

import ctypes
import re

import pytest

from qvimage import _lib
from conftest import REPO

C_TYPES = {
    "int16_t": ctypes.c_int16, "uint16_t": ctypes.c_uint16, "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32, "double": ctypes.c_double, "void": None,
    "void*": ctypes.c_void_p, "intptr_t": ctypes.c_ssize_t, "constchar*": ctypes.c_char_p,
    "void**": ctypes.POINTER(ctypes.c_void_p),
    # Callbacks are passed as plain code pointers.
    "QVIP_STATUSPROC": ctypes.c_void_p, "QVMM_ALLOCHOOK": ctypes.c_void_p,
    "QVIP_STATUSPROC*": ctypes.POINTER(ctypes.c_void_p),
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32), "int16_t*": ctypes.POINTER(ctypes.c_int16),
    "QVIP_HISTOGRAMSTATS*": ctypes.POINTER(_lib.HistogramStats),
    "QVIP_RECT*": ctypes.POINTER(_lib.Rect),
}


def declarations(header, mark):
    """{name: (result type, [argument types])} of the functions a header exports."""
    text = (REPO / "include" / header).read_text()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    found = {}
    # A declaration may end in the header's exception mark (QVMM_NOEXCEPT).
    pattern = (rf"{mark}_EXPORT\s+([\w\s\*]+?)\s*{mark}_API\s+(\w+)\s*\(([^)]*)\)"
               rf"\s*(?:{mark}_NOEXCEPT)?\s*;")
    for result, name, args in re.findall(pattern, text):
        types = []
        for arg in args.split(","):
            arg = arg.replace("const ", "").strip()
            if arg in ("void", ""):
                continue
            arg = re.sub(r"\s*\*\s*", "* ", arg).rsplit(" ", 1)[0].strip()
            types.append(arg.replace(" ", ""))
        found[name] = (result.replace(" ", ""), types)
    return found


@pytest.mark.parametrize("header, mark, table", [
    ("qvimage.h", "QVIP", _lib.IMAGE_FUNCTIONS),
    ("qvmemory.h", "QVMM", _lib.MEMORY_FUNCTIONS),
])
def test_every_export_is_declared_with_the_header_types(header, mark, table):
    exported = declarations(header, mark)
    assert len(exported) >= 6
    assert set(exported) == set(table)
    for name, (result, args) in exported.items():
        restype, argtypes = table[name]
        assert restype == C_TYPES[result], f"{name} result"
        assert list(argtypes) == [C_TYPES[a] for a in args], f"{name} arguments"


# The same sizes and offsets are checked on every target by tests/c_header_test.c,
# so a record declared here matches the C layout on ARM64 as on x86.
@pytest.mark.parametrize("record, size, offsets", [
    (_lib.HistogramStats, 28, {"hsTotal": 0, "hsMinimum": 4, "hsMaximum": 6, "hsMode": 8,
                               "hsMedian": 10, "hsMean": 12, "hsStdDev": 20}),
    (_lib.Rect, 8, {"left": 0, "top": 2, "right": 4, "bottom": 6}),
])
def test_records_have_the_interface_layout(record, size, offsets):
    assert ctypes.sizeof(record) == size
    assert {name: getattr(record, name).offset for name, _ in record._fields_} == offsets


@pytest.mark.parametrize("header, mark, name, declared", [
    ("qvimage.h", "QVIP", "QVIP_STATUSPROC", _lib.STATUSPROC),
    ("qvmemory.h", "QVMM", "QVMM_ALLOCHOOK", _lib.ALLOCHOOK),
])
def test_callback_types_follow_the_header(header, mark, name, declared):
    text = (REPO / "include" / header).read_text()
    found = re.search(rf"typedef\s+(\w+)\s*\(\s*{mark}_API\s*\*\s*{name}\s*\)\s*\(([^)]*)\)",
                      text)
    assert found, name
    args = [re.sub(r"\s*\*\s*", "* ", a.strip()).rsplit(" ", 1)[0].replace(" ", "")
            for a in found.group(2).split(",")]
    assert declared._restype_ == C_TYPES[found.group(1)]
    assert list(declared._argtypes_) == [C_TYPES[a] for a in args]
    # The C calling convention: the API mark is empty on every target the package
    # loads shared objects on (it is __stdcall on 32-bit Windows alone).
    assert declared._flags_ & ctypes._FUNCFLAG_CDECL


def test_library_directory_variable_loads_other_libraries(tmp_path):
    import os
    import subprocess
    import sys

    env = dict(os.environ, QVIMAGE_LIBRARY_DIR=str(_lib.LIBRARY_DIR))
    shown = subprocess.run([sys.executable, "-c", "import qvimage; print(qvimage.LIBRARY_DIR)"],
                           env=env, capture_output=True, text=True, check=True)
    assert shown.stdout.strip() == str(_lib.LIBRARY_DIR)

    env["QVIMAGE_LIBRARY_DIR"] = str(tmp_path)  # an empty directory: no fallback
    failed = subprocess.run([sys.executable, "-c", "import qvimage"], env=env,
                            capture_output=True, text=True)
    assert failed.returncode != 0
    assert "libqvmemory" in failed.stderr and str(tmp_path) in failed.stderr
