#!/usr/bin/python3
"""The Python module against scikit-image's marching cubes on the same arrays, in one process:
wall time (median of alternate runs), peak memory the call adds to the process, and the
accuracy on surface_accuracy.py's sphere field.

Run with Debian's interpreter: /usr/bin/python3 bench/python_vs_skimage.py [--build DIR] [--runs N]
It needs python3-skimage, python3-nibabel, python3-scipy and mricron-data (installed when
missing) and the Release build's module, isosurf and isoconvert. The arrays:
  - ch2 (the Colin 27 head, 181 x 217 x 181 uint8) as nibabel gives it, at 80 (scikit-image at
    80.5, where its whole values cross it as ours do); the mesh is checked against isosurf -o on
    the isoconvert'ed ch2.vol, vertex for vertex;
  - a 256^3 uint8 field of sines at 128 (scikit-image at 128.5);
  - a 16-bit CT-like volume (int16 Hounsfield units: air, a skull, soft tissue, noise) at 300,
    both given the same level; each mesh's vertices are sampled back in the array (trilinear)
    and the median read-back given;
and the labels of the AAL atlas against isosurf --labels' files.
Peak memory is the growth of the process's peak resident size (VmHWM, reset before each call
through /proc/self/clear_refs) over its size before the call, with freed heap trimmed first.
Prints Markdown tables.
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CH2 = "/usr/share/mricron/templates/ch2.nii.gz"
AAL = "/usr/share/mricron/templates/aal.nii.gz"


def ensure_packages():
    try:
        import nibabel  # noqa: F401
        import scipy  # noqa: F401
        import skimage  # noqa: F401
        assert os.path.exists(CH2)
    except (ImportError, AssertionError):
        subprocess.run(["bash", "-c", ". '%s/scripts/deps.sh' && install_missing python3-skimage python3-nibabel "
                        "python3-scipy mricron-data" % ROOT], check=True)


LIBC = ctypes.CDLL("libc.so.6")


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measured(call):
    """(result, seconds, MB the call added to the peak resident size)."""
    LIBC.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the present one
    before = status_kb("VmRSS")
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    return result, seconds, (status_kb("VmHWM") - before) / 1024


def compare(name, ours, theirs, runs):
    """Alternate runs of both; medians of the times, the largest peak of each."""
    times = {"isoview": [], "skimage": []}
    peaks = {"isoview": 0, "skimage": 0}
    results = {}
    for _ in range(runs):
        for who, call in (("isoview", ours), ("skimage", theirs)):
            results[who], s, mb = measured(call)
            times[who].append(s)
            peaks[who] = max(peaks[who], mb)
            results[who + "_seconds"] = s
    t = {k: float(np.median(v)) for k, v in times.items()}
    return results, t, peaks


def ch2_array():
    import nibabel
    image = nibabel.load(CH2)
    return np.asarray(image.dataobj), tuple(float(z) for z in image.header.get_zooms()[:3])


def sines(n=256):
    x = np.linspace(0, 6 * np.pi, n)
    f = np.sin(x)[:, None, None] + np.sin(1.3 * x)[None, :, None] + np.cos(0.7 * x)[None, None, :]
    return np.rint((f + 3) / 6 * 255).astype(np.uint8)


def ct_like(shape=(320, 320, 240), spacing=(0.7, 0.7, 1.0)):
    from scipy.ndimage import gaussian_filter
    x, y, z = np.meshgrid(*[(np.arange(n) - n / 2) * s for n, s in zip(shape, spacing)], indexing="ij", sparse=True)
    r = np.sqrt(x ** 2 + (y * 1.15) ** 2 + (z * 0.9) ** 2)
    v = np.where(r < 95, 40 + 25 * np.sin(x / 9) * np.cos(z / 13), -1000.0)
    v = np.where((r > 80) & (r < 88), 1300.0, v)
    v += np.random.default_rng(0).normal(0, 25, shape)
    v = gaussian_filter(v, 1.0)
    return np.clip(np.rint(v), -1024, 3071).astype(np.int16), spacing


def read_back(volume, vertices, spacing):
    from scipy.ndimage import map_coordinates
    return float(np.median(map_coordinates(volume.astype(np.float32), (vertices / np.asarray(spacing)).T, order=1)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    ensure_packages()
    sys.path.insert(0, os.path.join(args.build, "python"))
    sys.path.insert(0, HERE)
    import isoview
    import skimage
    from skimage import measure
    import surface_accuracy

    def skimage_mc(v, level, spacing):
        return measure.marching_cubes(v, level=level, spacing=spacing)

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("%s UTC; load average %s; %d cores; scikit-image %s; median of %d alternate runs\n"
          % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), " ".join(load), os.cpu_count(), skimage.__version__,
             args.runs))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        ch2, ch2_spacing = ch2_array()
        # The same voxels through the tools: isoconvert, then isosurf -o.
        vol, ply = os.path.join(work, "ch2.vol"), os.path.join(work, "ch2.ply")
        subprocess.run([os.path.join(args.build, "isoconvert"), CH2, vol], check=True, capture_output=True)
        subprocess.run([os.path.join(args.build, "isosurf"), vol, "80", "-o", ply], check=True, capture_output=True)
        tool_vertices, _ = surface_accuracy.read_ply(ply)
        converted, vol_spacing, vol_frame = isoview.read_volume(vol)
        cases = [("ch2, 181 x 217 x 181 uint8", ch2, 80, 80.5, ch2_spacing),
                 ("sines, 256^3 uint8", sines(), 128, 128.5, (1.0, 1.0, 1.0))]
        ct, ct_spacing = ct_like()
        cases.append(("CT-like, 320 x 320 x 240 int16", ct, 300, 300, ct_spacing))
        for name, v, ours_level, their_level, spacing in cases:
            results, t, peaks = compare(name, lambda: isoview.isosurface(v, ours_level, spacing),
                                        lambda: skimage_mc(v, their_level, spacing), args.runs)
            m, (verts, faces, _, _) = results["isoview"], results["skimage"]
            note = ""
            if name.startswith("ch2"):
                # isosurf exports in the scanner's frame the file records; so does frame=.
                same = isoview.isosurface(converted, 80, vol_spacing, frame=vol_frame)
                grid = isoview.isosurface(converted, 80, vol_spacing)
                saved = os.path.join(work, "same.ply")
                same.save(saved)
                body = [open(p, "rb").read().split(b"end_header\n", 1)[1] for p in (ply, saved)]
                note = "isosurf -o on ch2.vol: %s; nibabel's array: %s" % (
                    "the same vertices and triangles" if body[0] == body[1] and
                    np.array_equal(same.vertices, tool_vertices.astype(np.float32)) else "NOT the same",
                    "the same mesh" if np.array_equal(grid.vertices, m.vertices) and
                    np.array_equal(grid.faces, m.faces) else "NOT the same mesh")
            if name.startswith("CT"):
                note = "read back at the vertices (median): isoview %.2f, scikit-image %.2f" % (
                    read_back(v, m.vertices.astype(np.float64), spacing), read_back(v, verts, spacing))
            rows.append((name, ours_level, their_level, t, peaks, m.measures["triangles"], len(faces), note))
    print("| array | isoview level | scikit-image level | isoview s | scikit-image s | isoview / scikit-image | "
          "isoview peak MB | scikit-image peak MB | isoview triangles | scikit-image triangles | check |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, a, b, t, peaks, ot, st, note in rows:
        print("| %s | %s | %s | %.3f | %.3f | %.3f | %.0f | %.0f | %d | %d | %s |"
              % (name, a, b, t["isoview"], t["skimage"], t["isoview"] / t["skimage"], peaks["isoview"],
                 peaks["skimage"], ot, st, note))

    # The labels of an atlas against isosurf --labels' files, then timed.
    print("\nisoview.labels on the AAL atlas (181 x 217 x 181, 116 labels) against isosurf --labels:\n")
    import nibabel
    aal = np.asarray(nibabel.load(AAL).dataobj)
    with tempfile.TemporaryDirectory() as work:
        vol = os.path.join(work, "aal.vol")
        with open(vol, "wb") as f:
            f.write(("isoview volume\nsource: aal\nline 3\nline 4\ndimensions %d %d %d\nspacing 1 1 1\nline 7\n"
                     "line 8\nline 9\nline 10\n" % aal.shape).encode())
            f.write(aal.tobytes(order="F"))
        pattern = os.path.join(work, "{value}.ply")
        subprocess.run([os.path.join(args.build, "isosurf"), "--labels", "-o", pattern, vol], check=True,
                       capture_output=True)
        meshes = isoview.labels(aal)
        same = closed = 0
        for value, m in meshes.items():
            vertices, _ = surface_accuracy.read_ply(pattern.replace("{value}", str(value)))
            saved = os.path.join(work, "same.ply")
            m.save(saved)
            body = [open(p, "rb").read().split(b"end_header\n", 1)[1] for p in (pattern.replace("{value}", str(value)),
                                                                            saved)]
            same += body[0] == body[1] and np.array_equal(vertices.astype(np.float32), m.vertices)
            closed += m.measures["boundary_edges"] == 0 and m.measures["nonmanifold_edges"] == 0
        seconds = sorted(measured(lambda: isoview.labels(aal))[1] for _ in range(args.runs))[args.runs // 2]
        print("%d labels, %d meshes; %d the same vertices and triangles as isosurf --labels' files, %d closed "
              "(no boundary or nonmanifold edges); isoview.labels on every core: %.3f s (median of %d)"
              % (len(np.unique(aal)) - 1, len(meshes), same, closed, seconds, args.runs))

    print("\nAccuracy on surface_accuracy.py's fields (distance to the true sphere in units of the largest voxel "
          "size; angle of each vertex normal to the true one):\n")
    print("| field | program | vertices | distance mean | distance max | normal error mean | max |")
    print("|---|---|---|---|---|---|---|")
    for why, n, sizes, off, dark in surface_accuracy.FIELDS:
        centre = [((n[a] - 1) / 2 + off * (a + 1)) * sizes[a] for a in range(3)]
        v = surface_accuracy.ramp(n, sizes, centre, dark)  # [z, y, x]
        iso, sign, unit = (126 if dark else 128), (-1 if dark else 1), max(abs(s) for s in sizes)
        m = isoview.isosurface(v.T, iso, sizes)
        verts, _, normals, _ = measure.marching_cubes(v.T, level=iso + 0.5, spacing=sizes)
        for program, p, nrm in (("isoview.isosurface", m.vertices, m.normals), ("skimage marching_cubes", verts, normals)):
            e = surface_accuracy.errors(p.astype(np.float64), nrm.astype(np.float64), centre, unit, sign)
            print("| %s | %s | %d | %.4f | %.4f | %.2f° | %.1f° |" % (why, program, e["vertices"], e["mean"], e["max"],
                                                                    e["angle"], e["angle_max"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
