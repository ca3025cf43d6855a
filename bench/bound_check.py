#!/usr/bin/python3
"""How far `isosurf --simplify E` strays, checked independently: dense random points on both
surfaces, each measured to the other with an exact point-to-mesh distance, beside VTK's
flying edges + vtkQuadricDecimation(0.5); and the share of triangles whose three corner
normals all point against the face, before and after.

Run with Debian's interpreter (python3-vtk9 and mricron-data, installed through scripts/deps.sh
when missing):
    /usr/bin/python3 bench/bound_check.py [--points N] [--build DIR] [--no-build]

Volumes: ch2 (Debian's mricron-data MRI template, converted with isoconvert) at isovalue 80,
and the CT-like `make_volume head 256 256 256 1 1 1` at 100. Ours: the full export and
--simplify 0.25, 0.5 and 1, in grid coordinates (--grid), each reduced mesh against its own
full one. VTK's: flying edges at isovalue + 0.5 with normals, decimated at a target reduction
of 0.5 (export_vs_vtk.py's pipeline), against its own flying-edges mesh. The distances come
from bench/dense_bound_check (N points each way, default 1,000,000, uniform by area, a fixed
seed), which measures with MeasureDistances, the code the tests check triangle by triangle.
Distances in voxel widths (both volumes have 1 mm voxels). Prints a Markdown table.
"""

import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CH2 = "/usr/share/mricron/templates/ch2.nii.gz"
PACKAGES = ["mricron-data", "python3-vtk9"]
BOUNDS = (0.25, 0.5, 1.0)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--points", type=int, default=1000000, help="points each way (default 1000000)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the Release build folder")
    ap.add_argument("--no-build", action="store_true", help="use the build folder as it is")
    ap.add_argument("--jobs", type=int, default=4, help="build jobs (default 4)")
    a = ap.parse_args()
    try:
        import vtkmodules.vtkFiltersCore  # noqa: F401
        ok = os.path.exists(CH2)
    except ImportError:
        ok = False
    if not ok:
        run(["bash", "-c", ". scripts/deps.sh && install_missing " + " ".join(PACKAGES)], cwd=ROOT)
    if not a.no_build:
        run(["cmake", "-S", ROOT, "-B", a.build, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", a.build, "-j", str(a.jobs), "--target", "isosurf", "isoconvert", "make_volume",
             "dense_bound_check"], stdout=subprocess.DEVNULL)
    tool = lambda name: os.path.join(a.build, name)  # noqa: E731
    work = os.path.join(a.build, "bound_check")
    os.makedirs(work, exist_ok=True)
    p = lambda name: os.path.join(work, name)  # noqa: E731
    if not os.path.exists(p("ch2.vol")):
        run([tool("isoconvert"), CH2, p("ch2.vol")], stdout=subprocess.DEVNULL)
    if not os.path.exists(p("head.vol")):
        run([tool("make_volume"), "head", "256", "256", "256", "1", "1", "1", p("head.vol")], stdout=subprocess.DEVNULL)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import export_vs_vtk

    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load = os.getloadavg()
    commit = run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True).stdout.strip()
    rows = []

    def check(full, reduced):
        out = run([tool("dense_bound_check"), full, reduced, "--points", str(a.points)], capture_output=True).stdout
        return dict(kv.split("=", 1) for kv in out.split())

    for name, iso in (("ch2", 80), ("head", 100)):
        volume = p(name + ".vol")
        full = p(name + "_full.ply")
        run([tool("isosurf"), "--grid", "-o", full, volume, str(iso)], stdout=subprocess.DEVNULL)
        for e in BOUNDS:
            out = p("%s_%g.ply" % (name, e))
            line = run([tool("isosurf"), "--grid", "--simplify", str(e), "-o", out, volume, str(iso)],
                       capture_output=True).stdout
            kept_full = "the full mesh is written instead" in line
            r = check(full, out)
            rows.append((name, "ours --simplify %g" % e, e, r, kept_full))
        dims, spacing, offset = export_vs_vtk.volume_header(volume)
        grid_json = '{"dims": %s, "spacing": %s, "offset": %d}' % (list(dims), list(spacing), offset)
        export_vs_vtk.LEVEL = iso + 0.5
        for mode, out in (("full", p(name + "_vtk_full.ply")), ("decimate", p(name + "_vtk_decimated.ply"))):
            run([sys.executable, os.path.abspath(__file__), "--vtk-worker", volume, out, mode, grid_json, str(iso + 0.5)],
                capture_output=True)
        rows.append((name, "VTK flying edges + vtkQuadricDecimation(0.5)", None,
                     check(p(name + "_vtk_full.ply"), p(name + "_vtk_decimated.ply")), False))

    print("%s; load %.1f %.1f %.1f at the start; commit %s; %d points each way.\n" %
          (started, load[0], load[1], load[2], commit, a.points))
    print("| volume | mesh | triangles (full -> reduced) | reduced to full, largest | full to reduced, largest | "
          "within E both ways | normals against the face (full, reduced) |")
    print("|---|---|---|---|---|---|---|")
    for name, what, e, r, kept_full in rows:
        ahead, back = r["reduced_to_full"], r["full_to_reduced"]
        within = "" if e is None else ("yes" if max(float(ahead), float(back)) <= e else "NO")
        against = ", ".join("no normals" if v.startswith("-") else v for v in (r["against_full"], r["against_reduced"]))
        print("| %s | %s%s | %s -> %s | %s | %s | %s | %s |" %
              (name, what, " (full mesh written)" if kept_full else "", r["triangles_full"], r["triangles_reduced"],
               ahead, back, within, against))


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--vtk-worker":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import json
        import export_vs_vtk
        volume, output, mode, grid_json, level = sys.argv[2:]
        export_vs_vtk.LEVEL = float(level)
        g = json.loads(grid_json)
        export_vs_vtk.vtk_pipeline(volume, g["offset"], g["dims"], g["spacing"], output, mode == "decimate")
    else:
        main()
