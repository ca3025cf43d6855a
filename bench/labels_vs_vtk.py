#!/usr/bin/python3
"""isosurf --labels against VTK's discrete flying edges and windowed-sinc smoothing, side by side
in one run, on two atlases of Debian's mricron-data (aal, 116 labels; HarvardOxford cortical,
48), and the accuracy of both on an analytic label field.

Run with Debian's interpreter (it needs python3-vtk9, python3-nibabel and mricron-data, which it
installs through scripts/deps.sh when they are missing):
    /usr/bin/python3 bench/labels_vs_vtk.py [--rounds N] [--isosurf PATH] [--isoconvert PATH]

Cases, each a fresh process, taken in alternating turns within a round:
  - ours: `isosurf --labels -o scene.glb VOLUME`, the whole process (read, extraction,
    smoothing, normals, measures, the file written), timed from outside, the file new each
    run (the last run's removed before the clock starts);
  - VTK: the atlas's voxels given to vtkDiscreteFlyingEdges3D with every label as a contour
    value, then vtkWindowedSincPolyDataFilter of 20 iterations, in one process; its read and
    the making of the vtkImageData left out, nothing written: the pipeline's span timed inside;
  - ours with --no-smooth, for what the smoothing costs;
  - ours on the same atlas with every label set to one value, for the time per triangle.
The atlases become volume files once: with `isoconvert --labels` where it has that option
(recording the label table), else here with nibabel (the values kept, x fastest).
Figures are medians [min-max] over the rounds.

Accuracy: a ball of radius 20 voxels cut into eight octant labels inside a ninth shell label
(out to radius 28), its centre off the grid points, extracted by both (ours --grid, voxel size
1, so that both are in voxel index units). For every vertex, its distance to the nearest true
boundary (the two spheres, the three cut disks inside the ball); mean and largest. For ours,
also each vertex's largest move along an axis from its unsmoothed place (--no-smooth, the
same vertices in the same order).
"""

import argparse
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATES = "/usr/share/mricron/templates"
ATLASES = ["aal", "HarvardOxford-cort-maxprob-thr0-1mm"]
PACKAGES = ["mricron-data", "python3-vtk9", "python3-nibabel"]
SMOOTH_ITERATIONS = 20  # VTK's windowed sinc, as the comparison quotes it

TIME_TARGET = 0.5        # ours / VTK's, aal
PER_TRIANGLE_TARGET = 1.5  # aal's time per triangle / the one-value volume's


def ensure_packages():
    missing = [p for p in PACKAGES if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if missing:
        subprocess.run(["bash", "-c", ". %s/scripts/deps.sh && install_missing %s" % (ROOT, " ".join(missing))],
                       check=True)


def write_volume(path, voxels, spacing, note):
    """voxels indexed [x, y, z]; written x fastest."""
    nx, ny, nz = voxels.shape
    with open(path, "wb") as f:
        f.write(("isoview volume\n%s\nline 3\nline 4\ndimensions %d %d %d\nspacing %r %r %r\n"
                 "line 7\nline 8\nline 9\nline 10\n" % (note, nx, ny, nz, *spacing)).encode())
        f.write(np.ascontiguousarray(voxels.transpose(2, 1, 0)).astype(np.uint8).tobytes())


def has_labels_option(isoconvert):
    if not isoconvert or not os.path.exists(isoconvert):
        return False
    p = subprocess.run([isoconvert, "--help"], capture_output=True, text=True)
    return "--labels" in p.stdout + p.stderr


def convert(name, work, isoconvert):
    """The atlas as a volume file, and the same with every label one value."""
    import nibabel
    scan = os.path.join(TEMPLATES, name + ".nii.gz")
    image = nibabel.load(scan)
    data = np.asarray(image.dataobj)
    spacing = tuple(float(z) for z in image.header.get_zooms()[:3])
    path = os.path.join(work, name + ".vol")
    how = "nibabel"
    if has_labels_option(isoconvert):
        subprocess.run([isoconvert, "--labels", scan, path], check=True, capture_output=True)
        how = "isoconvert --labels"
    else:
        assert data.min() >= 0 and data.max() <= 255
        write_volume(path, data, spacing, name)
    one = os.path.join(work, name + "-one.vol")
    write_volume(one, (data > 0).astype(np.uint8), spacing, name + ", every label one")
    return path, one, data, spacing, how


VTK_CHILD = r"""
import json, sys, time
import numpy as np
import nibabel
from vtkmodules.util.numpy_support import numpy_to_vtk
from vtkmodules.vtkCommonDataModel import vtkImageData
from vtkmodules.vtkFiltersCore import vtkWindowedSincPolyDataFilter
from vtkmodules.vtkFiltersGeneral import vtkDiscreteFlyingEdges3D

scan, iterations = sys.argv[1], int(sys.argv[2])
image = nibabel.load(scan)
data = np.asarray(image.dataobj).astype(np.uint8)
labels = [int(v) for v in np.unique(data) if v != 0]
grid = vtkImageData()
grid.SetDimensions(*data.shape)
grid.SetSpacing(*[float(z) for z in image.header.get_zooms()[:3]])
flat = np.ascontiguousarray(data.transpose(2, 1, 0)).ravel()
grid.GetPointData().SetScalars(numpy_to_vtk(flat, deep=True))
start = time.perf_counter()
edges = vtkDiscreteFlyingEdges3D()
edges.SetInputData(grid)
edges.SetNumberOfContours(len(labels))
for i, v in enumerate(labels):
    edges.SetValue(i, v)
edges.Update()
mid = time.perf_counter()
smooth = vtkWindowedSincPolyDataFilter()
smooth.SetInputConnection(edges.GetOutputPort())
smooth.SetNumberOfIterations(iterations)
smooth.Update()
end = time.perf_counter()
print(json.dumps({"edges_s": mid - start, "smooth_s": end - mid, "total_s": end - start,
                  "triangles": smooth.GetOutput().GetNumberOfPolys()}))
"""


def run_vtk(scan):
    p = subprocess.run(["/usr/bin/python3", "-c", VTK_CHILD, scan, str(SMOOTH_ITERATIONS)], check=True,
                       capture_output=True, text=True)
    return json.loads(p.stdout.strip().splitlines()[-1])


def run_ours(isosurf, volume, output, extra=()):
    # A new file each run, as an export makes one: the last run's, left in place, would add
    # its pages' freeing to this run's time.
    if os.path.exists(output):
        os.remove(output)
    start = time.perf_counter()
    p = subprocess.run([isosurf, "--labels", "-o", output] + list(extra) + [volume], check=True, capture_output=True,
                       text=True)
    seconds = time.perf_counter() - start
    last = p.stdout.strip().splitlines()[-1]
    fields = dict(f.split("=", 1) for f in last.split() if "=" in f)
    out = {"total_s": seconds, "triangles": int(fields["triangles"]), "labels": int(fields["labels"])}
    for key in PHASES + ("labels_ms", "write_ms", "run_ms"):
        out[key] = float(fields.get(key, "nan"))
    return out


# The phases isosurf --labels times on its last line, in the order they run.
PHASES = ("load_ms", "extract_ms", "smooth_ms", "cut_ms", "place_ms", "measures_ms", "write_ms")
PHASE_NAMES = {"load_ms": "the read", "extract_ms": "the extraction", "smooth_ms": "the smoothing",
               "cut_ms": "each label's mesh cut, with its normals", "place_ms": "placed in the scanner's frame",
               "measures_ms": "the measures (beside the file)", "write_ms": "the file (beside the measures)"}


def read_glb_positions(path):
    """Every mesh's positions, in node order."""
    data = open(path, "rb").read()
    json_length = struct.unpack_from("<I", data, 12)[0]
    gltf = json.loads(data[20:20 + json_length])
    binary = data[20 + json_length + 8:]
    out = []
    for node in gltf["nodes"][1:]:
        a = gltf["accessors"][gltf["meshes"][node["mesh"]]["primitives"][0]["attributes"]["POSITION"]]
        view = gltf["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        out.append(np.frombuffer(binary, "<f4", a["count"] * 3, start).reshape(-1, 3).astype(np.float64))
    return out


RADIUS, SHELL = 20.0, 28.0
CENTRE = np.array([31.7, 31.6, 31.55])


def analytic_field():
    n = 64
    x, y, z = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    d = np.sqrt((x - CENTRE[0]) ** 2 + (y - CENTRE[1]) ** 2 + (z - CENTRE[2]) ** 2)
    octant = 1 + (x > CENTRE[0]) + 2 * (y > CENTRE[1]) + 4 * (z > CENTRE[2])
    return np.where(d <= RADIUS, octant, np.where(d <= SHELL, 9, 0)).astype(np.uint8)


def boundary_distance(p):
    """Distance of points p (n x 3, voxel units) to the nearest true boundary."""
    q = p - CENTRE
    r = np.linalg.norm(q, axis=1)
    best = np.minimum(np.abs(r - RADIUS), np.abs(r - SHELL))
    for axis in range(3):
        others = [a for a in range(3) if a != axis]
        rho = np.linalg.norm(q[:, others], axis=1)
        best = np.minimum(best, np.sqrt(q[:, axis] ** 2 + np.maximum(rho - RADIUS, 0) ** 2))
    return best


VTK_ACCURACY_CHILD = r"""
import sys
import numpy as np
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
from vtkmodules.vtkCommonDataModel import vtkImageData
from vtkmodules.vtkFiltersCore import vtkWindowedSincPolyDataFilter
from vtkmodules.vtkFiltersGeneral import vtkDiscreteFlyingEdges3D
data = np.load(sys.argv[1])
grid = vtkImageData()
grid.SetDimensions(*data.shape)
grid.GetPointData().SetScalars(numpy_to_vtk(np.ascontiguousarray(data.transpose(2, 1, 0)).ravel(), deep=True))
edges = vtkDiscreteFlyingEdges3D()
edges.SetInputData(grid)
edges.SetNumberOfContours(9)
for v in range(1, 10):
    edges.SetValue(v - 1, v)
smooth = vtkWindowedSincPolyDataFilter()
smooth.SetInputConnection(edges.GetOutputPort())
smooth.SetNumberOfIterations(int(sys.argv[3]))
smooth.Update()
for name, out in (("raw", edges.GetOutput()), ("smooth", smooth.GetOutput())):
    np.save(sys.argv[2] + name + ".npy", vtk_to_numpy(out.GetPoints().GetData()).astype(np.float64))
"""


def accuracy(isosurf, work):
    field = analytic_field()
    volume = os.path.join(work, "octants.vol")
    write_volume(volume, field, (1.0, 1.0, 1.0), "octant ball")
    rows = {}
    for name, extra in (("ours smoothed", []), ("ours unsmoothed", ["--no-smooth"])):
        scene = os.path.join(work, "octants.glb")
        run_ours(isosurf, volume, scene, ["--grid"] + extra)
        rows[name] = read_glb_positions(scene)
        os.remove(scene)
    npy = os.path.join(work, "octants.npy")
    np.save(npy, field)
    subprocess.run(["/usr/bin/python3", "-c", VTK_ACCURACY_CHILD, npy, os.path.join(work, "vtk_"),
                    str(SMOOTH_ITERATIONS)], check=True)
    result = {}
    for name in ("ours smoothed", "ours unsmoothed"):
        d = boundary_distance(np.concatenate(rows[name]))
        result[name] = (float(d.mean()), float(d.max()), len(d))
    for name in ("raw", "smooth"):
        d = boundary_distance(np.load(os.path.join(work, "vtk_%s.npy" % name)))
        result["VTK " + ("flying edges" if name == "raw" else "smoothed")] = (float(d.mean()), float(d.max()), len(d))
    moved = max(float(np.abs(a - b).max()) for a, b in zip(rows["ours smoothed"], rows["ours unsmoothed"]))
    return result, moved


def spread(values, scale=1.0, digits=3):
    m = statistics.median(values)
    return "%.*f [%.*f-%.*f]" % (digits, m * scale, digits, min(values) * scale, digits, max(values) * scale)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--isosurf", default=os.path.join(ROOT, "build", "isosurf"))
    parser.add_argument("--isoconvert", default=os.path.join(ROOT, "build", "isoconvert"))
    args = parser.parse_args()
    ensure_packages()
    print("load before: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    with tempfile.TemporaryDirectory(prefix="labels-bench-") as work:
        for name in ATLASES:
            volume, one, _, _, how = convert(name, work, args.isoconvert)
            scan = os.path.join(TEMPLATES, name + ".nii.gz")
            ours, single, vtk, plain = [], [], [], []
            scene = os.path.join(work, "scene.glb")
            for _ in range(args.rounds):
                ours.append(run_ours(args.isosurf, volume, scene))
                vtk.append(run_vtk(scan))
                single.append(run_ours(args.isosurf, one, scene))
                plain.append(run_ours(args.isosurf, volume, scene, ["--no-smooth"]))
            os.remove(scene)
            t_ours = [r["total_s"] for r in ours]
            t_vtk = [r["total_s"] for r in vtk]
            t_one = [r["total_s"] for r in single]
            ratio = statistics.median(t_ours) / statistics.median(t_vtk)
            per_tri = (statistics.median(t_ours) / ours[0]["triangles"]) / (statistics.median(t_one) / single[0]["triangles"])
            print("\n### %s (%d labels; converted with %s)\n" % (name, ours[0]["labels"], how))
            print("| case | seconds | triangles | us per triangle |")
            print("|---|---|---|---|")
            print("| ours, `isosurf --labels -o scene.glb`, whole process | %s | %d | %.3f |" % (
                spread(t_ours), ours[0]["triangles"], 1e6 * statistics.median(t_ours) / ours[0]["triangles"]))
            print("| ours, the surfaces alone (`labels_ms`: extraction, smoothing, cut, normals) | %s | | |" % spread(
                [r["labels_ms"] for r in ours], 1e-3))
            print("| ours, the file (`write_ms`) | %s | | |" % spread([r["write_ms"] for r in ours], 1e-3))
            print("| ours, `--no-smooth`, whole process | %s | %d | |" % (spread([r["total_s"] for r in plain]),
                                                                       plain[0]["triangles"]))
            print("| VTK discrete flying edges + windowed sinc (%d), in process, read excluded | %s | %d | %.3f |" % (
                SMOOTH_ITERATIONS, spread(t_vtk), vtk[0]["triangles"],
                1e6 * statistics.median(t_vtk) / vtk[0]["triangles"]))
            print("| VTK, flying edges alone | %s | | |" % spread([r["edges_s"] for r in vtk]))
            print("| VTK, smoothing alone | %s | | |" % spread([r["smooth_s"] for r in vtk]))
            print("| ours, every label one value, whole process | %s | %d | %.3f |" % (
                spread(t_one), single[0]["triangles"], 1e6 * statistics.median(t_one) / single[0]["triangles"]))
            print("\nours / VTK: %.2f (target <= %.1f); time per triangle, atlas / one value: %.2f (target <= %.1f)"
                  % (ratio, TIME_TARGET, per_tri, PER_TRIANGLE_TARGET))
            print("\nOurs, whole process, by phase (medians, ms):\n")
            print("| phase | ms |")
            print("|---|---|")
            for key in PHASES:
                print("| %s | %s |" % (PHASE_NAMES[key], spread([r[key] for r in ours], 1.0, 1)))
            print("| the process's start and end (the whole process less `run_ms`) | %s |" % spread(
                [1000 * r["total_s"] - r["run_ms"] for r in ours], 1.0, 1))
        result, moved = accuracy(args.isosurf, work)
        print("\n### Accuracy: octant ball (radius %g) in a shell (radius %g), distance to the true boundaries\n" % (
            RADIUS, SHELL))
        print("| surface | vertices | mean (voxels) | largest (voxels) |")
        print("|---|---|---|---|")
        for name, (mean, largest, count) in result.items():
            print("| %s | %d | %.4f | %.4f |" % (name, count, mean, largest))
        print("\nours: the largest move of a vertex along an axis from its unsmoothed place: %.4f voxel (bound 0.5)"
              % moved)
    print("load after: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    sys.exit(main())
