"""Where isosurf's surfaces lie in the scan's own values: a CT-like signed 16-bit scan
(air -1024 HU, a head of tissue at 40 HU, a smooth bump of bone peaking at 3000 HU) is
converted by isoconvert, its surface exported at `--value 300` and at the nearest whole
ISOVALUE, and every vertex sampled back in the int16 voxels by trilinear interpolation.
Prints the median and the 5th and 95th percentiles of the values read, in HU.

Usage: /usr/bin/python3 bench/value_level.py [--build build] [--size 160]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np


def ct_like(n, spacing):
    k, j, i = np.meshgrid(*[(np.arange(n) - n // 2) * s for s in spacing[::-1]], indexing="ij")
    r2 = i * i + j * j + k * k
    bone = -1024 + 4024 * np.exp(-r2 / (2 * (n * min(spacing) / 8) ** 2))
    head = np.where(r2 < (n * min(spacing) / 3) ** 2, 40.0, -1024.0)
    return np.rint(np.maximum(bone, head)).astype(np.int16)  # z, y, x


def write_nifti(path, hu, spacing):
    nz, ny, nx = hu.shape
    header = bytearray(352)
    struct.pack_into("<i", header, 0, 348)
    struct.pack_into("<8h", header, 40, 3, nx, ny, nz, 1, 1, 1, 1)
    struct.pack_into("<hh", header, 70, 4, 16)
    struct.pack_into("<8f", header, 76, 1.0, *spacing, 0, 0, 0, 0)
    struct.pack_into("<fff", header, 108, 352.0, 1.0, 0.0)
    header[123] = 2
    header[344:348] = b"n+1\0"
    with open(path, "wb") as f:
        f.write(bytes(header) + hu.astype("<i2").tobytes())


def sample(hu, spacing, points):
    g = points / np.array(spacing)  # x, y, z in voxels
    hi = np.array(hu.shape[::-1]) - 1.000001
    g = np.clip(g, 0, hi)
    c = np.floor(g).astype(int)
    f = g - c
    total = np.zeros(len(g))
    for corner in range(8):
        b = [(corner >> a) & 1 for a in range(3)]
        w = np.prod([f[:, a] if b[a] else 1 - f[:, a] for a in range(3)], axis=0)
        total += w * hu[c[:, 2] + b[2], c[:, 1] + b[1], c[:, 0] + b[0]]
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--size", type=int, default=160)
    args = p.parse_args()
    spacing = (0.8, 0.9, 1.25)
    hu = ct_like(args.size, spacing)
    with tempfile.TemporaryDirectory() as d:
        scan, volume = d + "/ct.nii", d + "/ct.vol"
        write_nifti(scan, hu, spacing)
        out = subprocess.run([args.build + "/isoconvert", scan, volume], capture_output=True, text=True, check=True)
        bone = re.search(r"bone \(300 HU\) at isovalue (\d+)", out.stdout).group(1)
        print("CT-like int16 scan %d^3, %d .. %d HU; isoconvert: bone (300 HU) at isovalue %s"
              % (args.size, hu.min(), hu.max(), bone))
        print("| surface | vertices | median HU | 5th | 95th |")
        print("|---|---|---|---|---|")
        for name, level in [("--value 300", ["--value", "300", volume]), ("ISOVALUE " + bone, [volume, bone])]:
            mesh = d + "/bone.obj"
            subprocess.run([args.build + "/isosurf", "--grid", "--no-normals", "-o", mesh] + level,
                           capture_output=True, check=True)
            with open(mesh) as f:
                v = np.array([[float(x) for x in l.split()[1:4]] for l in f if l.startswith("v ")])
            values = sample(hu, spacing, v)
            print("| %s | %d | %.2f | %.1f | %.1f |" % (name, len(v), np.median(values), np.percentile(values, 5),
                                                        np.percentile(values, 95)))
            os.remove(mesh)
    return 0


if __name__ == "__main__":
    sys.exit(main())
