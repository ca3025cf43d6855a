#!/usr/bin/python3
"""isosurf's export and simplification against VTK's pipeline and vtkQuadricDecimation, side by
side in one run, on ch2 (the MRI template of Debian's mricron-data, 181 x 217 x 181) at isovalue 80.

Run with Debian's interpreter (it needs python3-vtk9, python3-scipy's numpy and mricron-data, which
it installs through scripts/deps.sh when they are missing):
    /usr/bin/python3 bench/export_vs_vtk.py [--rounds N] [--simplify-rounds M] [--samples S]
                                            [--earlier-isosurf PATH]

Cases, each a fresh process, taken in alternating turns within a round:
  - ours: `isosurf -o ch2.ply VOLUME 80` (interpolated vertices with normals), the whole process;
    with --earlier-isosurf, the same with that build too (an earlier commit's), in the same turns;
  - VTK: vtkImageReader2 on the volume file's raw voxels (its data offset is the file size less
    nx*ny*nz: the header is text up to the voxel block) + vtkFlyingEdges3D with normals +
    vtkPLYWriter (binary); the pipeline's span timed inside the process (interpreter start and
    imports left out, as an application linking VTK would not pay them) and the whole process;
  - ours: `isosurf --simplify 0.5` and `--simplify 0.25`, the whole process;
  - VTK: the same read + flying edges with normals + vtkQuadricDecimation at a target reduction
    of 0.5 + vtkPLYWriter; its span, and the decimation alone.
VTK's level is isovalue + 0.5 (80.5): our isovalue 80 is the surface between the values 80 and
81, split where `value <= 80`, and flying edges' interpolated crossings at 80.5 lie on it.
Peak RSS comes from /usr/bin/time -v. Figures are medians [min-max] over the rounds.

Deviation, after the timed rounds, of each reduced mesh from its own full surface (ours from
isosurf's full PLY, VTK's from its flying-edges PLY), both ways: S points sampled uniformly by
area on one surface, each point's distance to the other surface (point to triangle, by VTK's
vtkImplicitPolyDataDistance), in voxel widths (ch2's voxels are 1 mm cubes). Sampling by area,
not vertices: the reduced meshes' vertices are vertices of the full surface. isosurf's own
`simplified:` line is quoted as it prints it.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CH2 = "/usr/share/mricron/templates/ch2.nii.gz"
ISOVALUE = 80
LEVEL = ISOVALUE + 0.5
PACKAGES = ["mricron-data", "python3-vtk9", "python3-scipy", "time"]

# Targets as ours / VTK's (peak RSS against the PLY's size), from the export's goals.
FULL_TIME_TARGET = 0.5
RSS_PLY_TARGET = 2.5
SIMPLIFY_TIME_TARGET = 0.3  # --simplify 0.5 against flying edges + decimation, wall
QUARTER_TRIANGLES_TARGET = 0.5   # --simplify 0.25's triangles against flying edges' own


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def vtk_pipeline(volume, offset, dims, spacing, output, decimate):
    """In a fresh child process: the VTK pipeline, timed span by span; prints JSON."""
    from vtkmodules.vtkIOImage import vtkImageReader2
    from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D, vtkQuadricDecimation
    from vtkmodules.vtkIOPLY import vtkPLYWriter
    from vtkmodules.vtkCommonCore import vtkSMPTools
    start = time.perf_counter()
    reader = vtkImageReader2()
    reader.SetFileName(volume)
    reader.SetHeaderSize(offset)
    reader.SetDataScalarTypeToUnsignedChar()
    reader.SetFileDimensionality(3)
    reader.SetDataExtent(0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1)
    reader.SetDataSpacing(*spacing)
    reader.Update()
    fe = vtkFlyingEdges3D()
    fe.SetInputConnection(reader.GetOutputPort())
    fe.SetValue(0, LEVEL)
    fe.ComputeNormalsOn()
    fe.ComputeGradientsOff()
    fe.ComputeScalarsOff()
    fe.Update()
    surface_s = time.perf_counter() - start
    result = {"triangles_full": fe.GetOutput().GetNumberOfPolys(), "backend": vtkSMPTools.GetBackend()}
    last = fe
    if decimate:
        d = vtkQuadricDecimation()
        d.SetInputConnection(fe.GetOutputPort())
        d.SetTargetReduction(0.5)
        t = time.perf_counter()
        d.Update()
        result["decimate_s"] = time.perf_counter() - t
        last = d
    writer = vtkPLYWriter()
    writer.SetInputConnection(last.GetOutputPort())
    writer.SetFileTypeToBinary()
    writer.SetFileName(output)
    writer.Write()
    result["span_s"] = time.perf_counter() - start
    result["surface_s"] = surface_s
    result["triangles"] = last.GetOutput().GetNumberOfPolys()
    print(json.dumps(result))


def timed(cmd):
    """Runs cmd under /usr/bin/time -v: (wall seconds, peak RSS bytes, stdout)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1)) * 1024
    return wall, rss, p.stdout


def ensure_packages():
    try:
        import vtkmodules.vtkFiltersCore  # noqa: F401
        import scipy  # noqa: F401
        ok = os.path.exists(CH2) and os.path.exists("/usr/bin/time")
    except ImportError:
        ok = False
    if not ok:
        run(["bash", "-c", ". scripts/deps.sh && install_missing " + " ".join(PACKAGES)], cwd=ROOT)


def build(build_dir, jobs):
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "isosurf", "isoconvert"],
        stdout=subprocess.DEVNULL)


def volume_header(path):
    """The dimensions and spacing from the volume file's text header, and the voxels' offset."""
    with open(path, "rb") as f:
        head = f.read(4096).decode("latin-1")
    dims = tuple(int(v) for v in re.search(r"^dimensions (\d+) (\d+) (\d+)", head, re.M).groups())
    spacing = tuple(float(v) for v in re.search(r"^spacing (\S+) (\S+) (\S+)", head, re.M).groups())
    offset = os.path.getsize(path) - dims[0] * dims[1] * dims[2]
    return dims, spacing, offset


def field(text, name):
    m = re.search(r"\b%s=(\d+)" % name, text)
    return int(m.group(1)) if m else None


def summary(values, fmt="%.2f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def read_ply(path):
    from vtkmodules.vtkIOPLY import vtkPLYReader
    r = vtkPLYReader()
    r.SetFileName(path)
    r.Update()
    return r.GetOutput()


def sample_surface(poly, count, rng):
    """count points uniformly by area on poly's triangles."""
    import numpy as np
    from vtkmodules.util.numpy_support import vtk_to_numpy
    points = vtk_to_numpy(poly.GetPoints().GetData()).astype(np.float64)
    cells = vtk_to_numpy(poly.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    a, b, c = points[cells[:, 0]], points[cells[:, 1]], points[cells[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    if area.sum() <= 0:
        return np.zeros((0, 3))
    pick = rng.choice(len(cells), size=count, p=area / area.sum())
    u, v = rng.random(count), rng.random(count)
    flip = u + v > 1
    u[flip], v[flip] = 1 - u[flip], 1 - v[flip]
    return a[pick] + u[:, None] * (b[pick] - a[pick]) + v[:, None] * (c[pick] - a[pick])


def distances(points, target):
    """Each point's unsigned distance to target's surface."""
    import numpy as np
    from vtkmodules.vtkFiltersCore import vtkImplicitPolyDataDistance
    from vtkmodules.vtkCommonCore import vtkDoubleArray
    from vtkmodules.util.numpy_support import vtk_to_numpy, numpy_to_vtk
    implicit = vtkImplicitPolyDataDistance()
    implicit.SetInput(target)
    out = vtkDoubleArray()
    implicit.FunctionValue(numpy_to_vtk(np.ascontiguousarray(points), deep=1), out)
    return np.abs(vtk_to_numpy(out))


def deviation(reduced_path, full, samples, bound, rng):
    """Both ways, in voxel widths: (reduced onto full, full onto reduced), each as
    (share within bound, 99.9th percentile, largest of the samples)."""
    import numpy as np
    reduced = read_ply(reduced_path)
    ways = []
    for source, target in ((reduced, full), (full, reduced)):
        d = distances(sample_surface(source, samples, rng), target)
        ways.append((float((d <= bound).mean()) if len(d) else 0.0,
                     float(np.percentile(d, 99.9)) if len(d) else float("inf"),
                     float(d.max()) if len(d) else float("inf")))
    return ways


def verdict(value, target):
    return "%.2f (<= %g %s)" % (value, target, "met" if value <= target else "MISSED")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5, help="rounds of the full export pair (default 5)")
    ap.add_argument("--simplify-rounds", type=int, default=3,
                    help="rounds of the three simplifications (default 3)")
    ap.add_argument("--samples", type=int, default=300000, help="points sampled each way (default 300000)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the Release build folder")
    ap.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    ap.add_argument("--jobs", type=int, default=4, help="build jobs (default 4)")
    ap.add_argument("--output", help="the table's file (default BUILD/export_vs_vtk.md)")
    ap.add_argument("--earlier-isosurf", help="an earlier build's isosurf, timed beside ours in the full export")
    ap.add_argument("--vtk-worker", nargs=4, metavar=("VOLUME", "OUTPUT", "MODE", "GRID"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.vtk_worker:
        volume, output, mode, grid_json = a.vtk_worker
        g = json.loads(grid_json)
        vtk_pipeline(volume, g["offset"], g["dims"], g["spacing"], output, mode == "decimate")
        return

    ensure_packages()
    if not a.no_build:
        build(a.build, a.jobs)
    isosurf = os.path.join(a.build, "isosurf")
    work = os.path.join(a.build, "export_vs_vtk")
    os.makedirs(work, exist_ok=True)
    volume = os.path.join(work, "ch2.vol")
    if not os.path.exists(volume):
        run([os.path.join(a.build, "isoconvert"), CH2, volume], stdout=subprocess.DEVNULL)
    dims, spacing, offset = volume_header(volume)
    grid_json = json.dumps({"dims": dims, "spacing": spacing, "offset": offset})
    commit = run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True).stdout.strip()
    dirty = run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", "source", "tools"],
                capture_output=True).stdout.strip()

    def ours(out, *options, program=isosurf):
        if os.path.exists(out):
            os.remove(out)
        # In grid coordinates, where VTK puts its vertices, not the scan's recorded frame.
        wall, rss, stdout = timed([program, "--grid", *options, "-o", out, volume, str(ISOVALUE)])
        wrote = re.search(r"^wrote .*$", stdout, re.M).group(0)
        simplified = re.search(r"^simplified: .*$", stdout, re.M)
        return {"wall": wall, "rss": rss, "bytes": os.path.getsize(out), "triangles": field(wrote, "triangles"),
                "line": simplified.group(0) if simplified else wrote}

    def theirs(out, mode):
        if os.path.exists(out):
            os.remove(out)
        wall, rss, stdout = timed([sys.executable, os.path.abspath(__file__), "--vtk-worker", volume, out, mode,
                                   grid_json])
        r = json.loads(stdout.strip().splitlines()[-1])
        r.update({"wall": wall, "rss": rss, "bytes": os.path.getsize(out)})
        return r

    p = lambda name: os.path.join(work, name)  # noqa: E731
    load_start = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    full = {"ours": [], "vtk": [], "earlier": []}
    for i in range(a.rounds):
        pair = [("ours", lambda: ours(p("ours.ply"))), ("vtk", lambda: theirs(p("vtk.ply"), "full"))]
        if a.earlier_isosurf:
            pair.append(("earlier", lambda: ours(p("earlier.ply"), program=a.earlier_isosurf)))
        for name, f in (pair if i % 2 == 0 else pair[::-1]):
            full[name].append(f())
        print("full round %d: ours %.2f s, VTK span %.2f s; load %.1f" %
              (i + 1, full["ours"][-1]["wall"], full["vtk"][-1]["span_s"], os.getloadavg()[0]), file=sys.stderr)
    load_mid = os.getloadavg()
    simp = {"0.5": [], "0.25": [], "vtk": []}
    for i in range(a.simplify_rounds):
        cases = [("0.5", lambda: ours(p("ours_0.5.ply"), "--simplify", "0.5")),
                 ("vtk", lambda: theirs(p("vtk_decimated.ply"), "decimate")),
                 ("0.25", lambda: ours(p("ours_0.25.ply"), "--simplify", "0.25"))]
        for name, f in (cases if i % 2 == 0 else cases[::-1]):
            simp[name].append(f())
        print("simplify round %d: 0.5 %.1f s, 0.25 %.1f s, VTK span %.1f s; load %.1f" %
              (i + 1, simp["0.5"][-1]["wall"], simp["0.25"][-1]["wall"], simp["vtk"][-1]["span_s"],
               os.getloadavg()[0]), file=sys.stderr)
    load_end = os.getloadavg()

    import numpy as np
    rng = np.random.default_rng(19)
    ours_full, vtk_full = read_ply(p("ours.ply")), read_ply(p("vtk.ply"))
    devs = {"0.5": deviation(p("ours_0.5.ply"), ours_full, a.samples, 0.5, rng),
            "0.25": deviation(p("ours_0.25.ply"), ours_full, a.samples, 0.25, rng),
            "vtk": deviation(p("vtk_decimated.ply"), vtk_full, a.samples, 0.5, rng)}

    med = lambda rows, key: statistics.median(r[key] for r in rows)  # noqa: E731
    mb = lambda v: v / 1e6  # noqa: E731
    lines = []
    w = lines.append
    w("%s; %d cores; commit measured: %s%s." % (started, os.cpu_count(), commit,
                                                 " (with uncommitted changes)" if dirty else ""))
    w("Load average (1, 5, 15 min): %.1f %.1f %.1f at the start, %.1f %.1f %.1f after the full exports, "
      "%.1f %.1f %.1f at the end." % (*load_start, *load_mid, *load_end))
    w("ch2 %dx%dx%d at isovalue %d (VTK's level %.1f); VTK %s, SMP backend %s; %d rounds of the full export, "
      "%d of the simplifications, in alternating turns; medians [min-max]." %
      (*dims, ISOVALUE, LEVEL, vtk_version(), full["vtk"][0]["backend"], a.rounds, a.simplify_rounds))
    w("")
    w("| case | wall s (whole process) | VTK pipeline span s | peak RSS MB | file MB | triangles |")
    w("|---|---|---|---|---|---|")
    w("| `isosurf -o ch2.ply` | %s | | %s | %.1f | %d |" % (
        summary([r["wall"] for r in full["ours"]]), summary([mb(r["rss"]) for r in full["ours"]], "%.0f"),
        mb(full["ours"][-1]["bytes"]), full["ours"][-1]["triangles"]))
    if full["earlier"]:
        w("| `isosurf -o ch2.ply`, earlier build (`%s`) | %s | | %s | %.1f | %d |" % (
            a.earlier_isosurf, summary([r["wall"] for r in full["earlier"]]),
            summary([mb(r["rss"]) for r in full["earlier"]], "%.0f"), mb(full["earlier"][-1]["bytes"]),
            full["earlier"][-1]["triangles"]))
    w("| VTK read + flying edges + normals + PLY | %s | %s | %s | %.1f | %d |" % (
        summary([r["wall"] for r in full["vtk"]]), summary([r["span_s"] for r in full["vtk"]]),
        summary([mb(r["rss"]) for r in full["vtk"]], "%.0f"), mb(full["vtk"][-1]["bytes"]),
        full["vtk"][-1]["triangles"]))
    for e in ("0.5", "0.25"):
        w("| `isosurf --simplify %s -o` | %s | | %s | %.1f | %d |" % (
            e, summary([r["wall"] for r in simp[e]]), summary([mb(r["rss"]) for r in simp[e]], "%.0f"),
            mb(simp[e][-1]["bytes"]), simp[e][-1]["triangles"]))
    w("| VTK flying edges + vtkQuadricDecimation 0.5 + PLY | %s | %s (decimation alone %s) | %s | %.1f | %d |" % (
        summary([r["wall"] for r in simp["vtk"]]), summary([r["span_s"] for r in simp["vtk"]]),
        summary([r["decimate_s"] for r in simp["vtk"]]), summary([mb(r["rss"]) for r in simp["vtk"]], "%.0f"),
        mb(simp["vtk"][-1]["bytes"]), simp["vtk"][-1]["triangles"]))
    w("")
    w("Deviation from the mesh's own full surface, in voxel widths, %d points sampled by area each way "
      "(vtkImplicitPolyDataDistance, point to triangle):" % a.samples)
    w("")
    w("| mesh | bound E | reduced onto full: within E, 99.9th pct, largest | full onto reduced: within E, "
      "99.9th pct, largest |")
    w("|---|---|---|---|")
    for name, label, bound in (("0.5", "`--simplify 0.5`", 0.5), ("0.25", "`--simplify 0.25`", 0.25),
                               ("vtk", "vtkQuadricDecimation 0.5", 0.5)):
        cells = ["%.2f%%, %.3f, %.3f" % (100 * s, q, m) for s, q, m in devs[name]]
        w("| %s | %g | %s | %s |" % (label, bound, *cells))
    w("")
    w("isosurf's own lines (last round):")
    w("")
    for e in ("0.5", "0.25"):
        w("- `--simplify %s`: `%s`" % (e, simp[e][-1]["line"]))
    w("")
    ours_wall, vtk_span = med(full["ours"], "wall"), med(full["vtk"], "span_s")
    rss_ratio = med(full["ours"], "rss") / full["ours"][-1]["bytes"]
    half_tri, vtk_dec_tri = simp["0.5"][-1]["triangles"], simp["vtk"][-1]["triangles"]
    half_time = med(simp["0.5"], "wall") / med(simp["vtk"], "span_s")
    quarter = simp["0.25"][-1]["triangles"] / full["vtk"][-1]["triangles_full"]
    held = all(s >= 1.0 for s, _, _ in devs["0.25"])
    w("Targets, from this run's medians:")
    w("")
    w("| target | ours / VTK's | |")
    w("|---|---|---|")
    w("| `-o ch2.ply` wall against VTK's pipeline span | %.2f / %.2f s | %s |" %
      (ours_wall, vtk_span, verdict(ours_wall / vtk_span, FULL_TIME_TARGET)))
    w("| `-o ch2.ply` peak RSS against the PLY's size | %.0f / %.0f MB | %s |" %
      (mb(med(full["ours"], "rss")), mb(full["ours"][-1]["bytes"]), verdict(rss_ratio, RSS_PLY_TARGET)))
    w("| `--simplify 0.5` triangles against vtkQuadricDecimation's | %d / %d | %s |" %
      (half_tri, vtk_dec_tri, verdict(half_tri / vtk_dec_tri, 1.0)))
    w("| `--simplify 0.5` wall against VTK's flying edges + decimation span | %.2f / %.2f s | %s |" %
      (med(simp["0.5"], "wall"), med(simp["vtk"], "span_s"), verdict(half_time, SIMPLIFY_TIME_TARGET)))
    w("| `--simplify 0.25` triangles against flying edges' | %d / %d | %s |" %
      (simp["0.25"][-1]["triangles"], full["vtk"][-1]["triangles_full"],
       verdict(quarter, QUARTER_TRIANGLES_TARGET)))
    w("| `--simplify 0.25` every sample within 0.25 both ways | | %s |" % ("met" if held else "MISSED"))
    text = "\n".join(lines) + "\n"
    print(text)
    with open(a.output or os.path.join(a.build, "export_vs_vtk.md"), "w") as f:
        f.write(text)


def vtk_version():
    from vtkmodules.vtkCommonCore import vtkVersion
    return vtkVersion.GetVTKVersion()


if __name__ == "__main__":
    main()
