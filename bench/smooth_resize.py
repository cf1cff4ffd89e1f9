#!/usr/bin/python3
"""How far a 4x reduction is from OpenCV's INTER_AREA (the block mean), in PSNR,
for the tool's plain bilinear resize and for resize:...:smooth, on a zone plate and
on the demo's sample picture.

    bench/smooth_resize.py build/release/tools/qvimage
"""
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np


def psnr(a, b):
    mse = ((a.astype(np.float64) - b.astype(np.float64)) ** 2).mean()
    return 10 * np.log10(255.0 ** 2 / mse)


def zone_plate(side):
    y, x = np.mgrid[0:side, 0:side].astype(np.float64)
    r2 = (x - side / 2) ** 2 + (y - side / 2) ** 2
    v = np.round(127.5 + 127.5 * np.cos(np.pi * r2 / side)).clip(0, 255).astype(np.uint8)
    return np.dstack([v, v, v])


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/qvimage"
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "demo", os.path.join(d, "demo")], check=True, capture_output=True)
        pictures = {"zone plate 1024x1024": zone_plate(1024),
                    "sample picture 320x240": cv2.imread(os.path.join(d, "demo", "original.png"))}
        print("| picture, reduced 4x | bilinear | smooth |")
        print("|---|---|---|")
        for name, img in pictures.items():
            src = os.path.join(d, "in.png")
            cv2.imwrite(src, img)
            h, w = img.shape[:2]
            area = cv2.resize(img, (w // 4, h // 4), interpolation=cv2.INTER_AREA)
            row = []
            for mode in ("bilinear", "smooth"):
                out = os.path.join(d, "out.png")
                subprocess.run([tool, src, f"resize:{w // 4}x{h // 4}:{mode}", out], check=True)
                row.append(f"{psnr(cv2.imread(out), area):.1f} dB")
            print(f"| {name} | {row[0]} | {row[1]} |")


if __name__ == "__main__":
    main()
