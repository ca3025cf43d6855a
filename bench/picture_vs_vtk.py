#!/usr/bin/python3
"""isosurf --picture against VTK's read + flying edges + render + PNG, side by side in one run, on
ch2 (the MRI template of Debian's mricron-data, 181 x 217 x 181) at isovalue 80, at 640x480 and
1920x1080.

Run with Debian's interpreter (it needs python3-vtk9, mricron-data, Xvfb and /usr/bin/time, which
it installs through scripts/deps.sh when they are missing):
    /usr/bin/python3 bench/picture_vs_vtk.py [--rounds N] [--isosurf PATH] [--isoconvert PATH]

Cases, each a fresh process timed whole from outside, in alternating turns within a round:
  - ours: `isosurf --picture OUT.png --size WxH VOLUME 80` with DISPLAY unset (EGL on Mesa's
    surfaceless platform, llvmpipe): the read, the viewer's fill, the drawing and the PNG;
  - VTK: vtkNIFTIImageReader on ch2.nii.gz, vtkFlyingEdges3D at 80.5 with normals, a
    vtkRenderWindow of WxH drawn offscreen under Xvfb (llvmpipe too), vtkWindowToImageFilter and
    vtkPNGWriter; the interpreter and its imports included, and each step's span timed inside.
VTK's level is isovalue + 0.5: our isovalue 80 is the surface between the values 80 and 81. ch2
becomes a volume file once, with isoconvert, before the rounds (its values stay as they are). One
Xvfb serves every VTK process; ours run without any X server. Figures are medians [min-max] over
the rounds; the ratio is of the medians.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CH2 = "/usr/share/mricron/templates/ch2.nii.gz"
ISOVALUE = 80
SIZES = [(640, 480), (1920, 1080)]
PACKAGES = ["mricron-data", "python3-vtk9", "xvfb", "time"]
TIME_TARGET = 0.5  # ours / VTK's, whole process, at 1920x1080

VTK_CHILD = r"""
import json, sys, time
start = time.perf_counter()
from vtkmodules.vtkIOImage import vtkNIFTIImageReader, vtkPNGWriter
from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D
from vtkmodules.vtkRenderingCore import (vtkActor, vtkPolyDataMapper, vtkRenderWindow, vtkRenderer,
                                         vtkWindowToImageFilter)
import vtkmodules.vtkRenderingOpenGL2  # noqa: F401
spans = {"import": time.perf_counter() - start}
path, out, width, height, level = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
t = time.perf_counter()
reader = vtkNIFTIImageReader()
reader.SetFileName(path)
reader.Update()
spans["read"] = time.perf_counter() - t
t = time.perf_counter()
fe = vtkFlyingEdges3D()
fe.SetInputConnection(reader.GetOutputPort())
fe.SetValue(0, level)
fe.ComputeNormalsOn()
fe.ComputeScalarsOff()
fe.Update()
spans["flying_edges"] = time.perf_counter() - t
t = time.perf_counter()
mapper = vtkPolyDataMapper()
mapper.SetInputConnection(fe.GetOutputPort())
mapper.ScalarVisibilityOff()
actor = vtkActor()
actor.SetMapper(mapper)
actor.GetProperty().SetColor(0.6, 0, 0)
renderer = vtkRenderer()
renderer.AddActor(actor)
renderer.SetBackground(0.7, 0.7, 1.0)
window = vtkRenderWindow()
window.SetOffScreenRendering(1)
window.SetSize(width, height)
window.AddRenderer(renderer)
window.Render()
spans["render"] = time.perf_counter() - t
t = time.perf_counter()
grab = vtkWindowToImageFilter()
grab.SetInput(window)
grab.Update()
writer = vtkPNGWriter()
writer.SetFileName(out)
writer.SetInputConnection(grab.GetOutputPort())
writer.Write()
spans["png"] = time.perf_counter() - t
spans["triangles"] = fe.GetOutput().GetNumberOfPolys()
spans["renderer"] = window.ReportCapabilities().split("OpenGL renderer string:")[-1].split("\n")[0].strip()
print(json.dumps(spans))
"""


def ensure_packages():
    missing = [p for p in PACKAGES if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if missing:
        subprocess.run(["bash", "-c", ". %s/scripts/deps.sh && install_missing %s" % (ROOT, " ".join(missing))],
                       check=True)


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "4", "--target", "isosurf", "isoconvert"], check=True,
                   stdout=subprocess.DEVNULL)


def timed(cmd, env):
    """Runs cmd under /usr/bin/time -v: (wall seconds, peak RSS MB, stdout)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1)) / 1024
    return wall, rss, p.stdout


def start_xvfb():
    """One virtual X server for the VTK processes: (process, DISPLAY)."""
    read_end, write_end = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2000x1200x24", "-nolisten", "tcp",
                          "-noreset"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = f.readline().strip()
    if not display:
        sys.exit("Xvfb did not start")
    return x, ":" + display


def summary(values, fmt="%.2f"):
    return (fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=5, help="rounds of every case (default 5)")
    ap.add_argument("--isosurf", help="an isosurf already built (default: build/ of this tree, built here)")
    ap.add_argument("--isoconvert", help="an isoconvert already built (default: the one beside isosurf)")
    args = ap.parse_args()
    ensure_packages()
    if not args.isosurf:
        build(os.path.join(ROOT, "build"))
        args.isosurf = os.path.join(ROOT, "build", "isosurf")
    isoconvert = args.isoconvert or os.path.join(os.path.dirname(args.isosurf), "isoconvert")
    work = tempfile.mkdtemp(prefix="picture-bench-")
    volume = os.path.join(work, "ch2.vol")
    subprocess.run([isoconvert, CH2, volume], check=True, stdout=subprocess.DEVNULL)
    load_before = open("/proc/loadavg").read().split()[:3]
    xvfb, display = start_xvfb()
    ours_env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    vtk_env = dict(os.environ, DISPLAY=display)
    results = {}
    try:
        for _ in range(args.rounds):
            for width, height in SIZES:
                out = os.path.join(work, "ours.png")
                wall, rss, stdout = timed([args.isosurf, "--picture", out, "--size", "%dx%d" % (width, height),
                                           volume, str(ISOVALUE)], ours_env)
                triangles = int(re.search(r"generated (\d+) triangles", stdout).group(1))
                results.setdefault(("ours", width), []).append({"wall": wall, "rss": rss, "triangles": triangles})
                out = os.path.join(work, "vtk.png")
                wall, rss, stdout = timed(["/usr/bin/python3", "-c", VTK_CHILD, CH2, out, str(width), str(height),
                                           str(ISOVALUE + 0.5)], vtk_env)
                spans = json.loads(stdout.strip().splitlines()[-1])
                results.setdefault(("vtk", width), []).append(dict(spans, wall=wall, rss=rss))
    finally:
        xvfb.terminate()
        xvfb.wait()
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    load_after = open("/proc/loadavg").read().split()[:3]

    print("load average before %s, after %s; %d cores; %d rounds" % (" ".join(load_before), " ".join(load_after),
                                                                    os.cpu_count(), args.rounds))
    vtk_renderer = results[("vtk", SIZES[0][0])][0]["renderer"]
    print("triangles: ours %d (marching tetrahedra), VTK %d (flying edges); VTK's GL: %s"
          % (results[("ours", SIZES[0][0])][0]["triangles"], results[("vtk", SIZES[0][0])][0]["triangles"],
             vtk_renderer))
    print()
    print("| size | isosurf --picture, s | VTK whole process, s | ours / VTK | VTK read + flying edges, s | "
          "VTK render, s | VTK PNG, s | VTK imports, s | peak RSS ours / VTK, MB |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratio_at = {}
    for width, height in SIZES:
        ours, vtk = results[("ours", width)], results[("vtk", width)]
        ratio = statistics.median(r["wall"] for r in ours) / statistics.median(r["wall"] for r in vtk)
        ratio_at[width] = ratio
        print("| %dx%d | %s | %s | %.2f | %s | %s | %s | %s | %.0f / %.0f |"
              % (width, height, summary([r["wall"] for r in ours]), summary([r["wall"] for r in vtk]), ratio,
                 summary([r["read"] + r["flying_edges"] for r in vtk]), summary([r["render"] for r in vtk]),
                 summary([r["png"] for r in vtk]), summary([r["import"] for r in vtk]),
                 statistics.median(r["rss"] for r in ours), statistics.median(r["rss"] for r in vtk)))
    met = ratio_at[SIZES[-1][0]] <= TIME_TARGET
    print()
    print("target: at 1920x1080 ours at most %.1f of VTK's whole process: %s (%.2f)"
          % (TIME_TARGET, "met" if met else "NOT met", ratio_at[SIZES[-1][0]]))


if __name__ == "__main__":
    main()
