"""Builds libqvmemory and libqvimage with CMake and puts them inside the package.

The C sources are the project this directory belongs to (its parent directory),
or the directory named by QVIMAGE_SOURCE_DIR. Nothing is downloaded: CMake and a
C++20 compiler must be installed.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
LIBRARIES = ("libqvmemory.so.1", "libqvimage.so.1")


def source_dir() -> Path:
    chosen = os.environ.get("QVIMAGE_SOURCE_DIR")
    root = Path(chosen).resolve() if chosen else HERE.parent
    if not (root / "CMakeLists.txt").is_file() or not (root / "include" / "qvimage.h").is_file():
        sys.exit(f"qvimage: {root} holds no qvimage sources (set QVIMAGE_SOURCE_DIR)")
    return root


class BuildWithLibraries(build_py):
    """build_py that also builds the two shared libraries into qvimage/_libs."""

    def run(self):
        super().run()
        build_dir = (HERE / "build" / "cmake").resolve()
        jobs = os.environ.get("QVIMAGE_BUILD_JOBS", "8")
        configure = [
            "cmake", "-S", str(source_dir()), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=ON",
            "-DQVIMAGE_BUILD_TESTS=OFF", "-DQVIMAGE_BUILD_TOOLS=OFF", "-DQVIMAGE_BUILD_BENCH=OFF",
            "-DQVIMAGE_SANITIZE=OFF",
            # The copies inside the package find each other beside themselves,
            # not in this build directory.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON", "-DCMAKE_INSTALL_RPATH=$ORIGIN",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs,
                        "--target", "qvmemory", "qvimage"], check=True)
        target = Path(self.build_lib) / "qvimage" / "_libs"
        target.mkdir(parents=True, exist_ok=True)
        for name in LIBRARIES:
            found = list(build_dir.rglob(name))
            if not found:
                sys.exit(f"qvimage: the build made no {name}")
            # The soname link points at the versioned file; copy the file itself.
            shutil.copyfile(found[0].resolve(), target / name)


class BinaryDistribution(Distribution):
    """The package carries shared libraries: its wheel is platform-specific."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=BinaryDistribution)
