#!/usr/bin/env python3
"""The array conversions from Python beside numpy's copy and OpenCV's flip +
cvtColor, on one thread (the library's setting 1, cv2.setNumThreads(1)).

    QVIMAGE_LIBRARY_DIR=build/release/src PYTHONPATH=python python3 bench/python_conversions.py

Each row is the median of repeated runs: from_array and to_array at 2,729 x 2,048
and 8,000 x 6,000, and the 64 x 64 array -> invert -> array round trip.
"""

import statistics
import sys
import time

import numpy as np

import qvimage

try:
    import cv2
except ImportError:
    cv2 = None


def median_seconds(fn, budget=1.0, least=5):
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < least or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if len(times) > 100000:
            break
    return statistics.median(times)


def row(label, seconds, copy_seconds, cv_seconds):
    cv = f"{seconds / cv_seconds:7.2f}" if cv_seconds else "      -"
    print(f"{label:34s} {seconds * 1e3:9.3f} ms  x copy {seconds / copy_seconds:6.2f}  x cv2 {cv}")


def main():
    qvimage.set_threads(1)
    if cv2 is not None:
        cv2.setNumThreads(1)
    print(f"one thread; numpy {np.__version__}" + (f", OpenCV {cv2.__version__}" if cv2 else ""))
    for width, height in ((2729, 2048), (8000, 6000)):
        rng = np.random.default_rng(1)
        a = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
        copy = median_seconds(lambda: np.copy(a))
        flip = (median_seconds(lambda: cv2.cvtColor(cv2.flip(a, 0), cv2.COLOR_RGB2BGR))
                if cv2 else None)
        image = qvimage.Image.from_array(a)
        row(f"{width}x{height} from_array", median_seconds(lambda: qvimage.Image.from_array(a).close()),
            copy, flip)
        row(f"{width}x{height} to_array", median_seconds(image.to_array), copy, flip)
        image.close()
        print(f"{'':34s} np.copy {copy * 1e3:.3f} ms" + (f", cv2 flip + cvtColor {flip * 1e3:.3f} ms" if flip else ""))
    small = np.random.default_rng(2).integers(0, 256, (64, 64, 3), dtype=np.uint8)

    def round_trip():
        with qvimage.Image.from_array(small) as image:
            image.invert()
            return image.to_array()
    trip = median_seconds(round_trip, budget=2.0)
    cv_trip = median_seconds(lambda: cv2.cvtColor(cv2.flip(cv2.bitwise_not(small), 0), cv2.COLOR_RGB2BGR)) if cv2 else None
    print(f"{'64x64 array -> invert -> array':34s} {trip * 1e6:9.2f} us" +
          (f"  (cv2 flip + not + cvtColor {cv_trip * 1e6:.2f} us)" if cv_trip else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
