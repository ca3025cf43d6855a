#!/usr/bin/python3
"""Side-by-side timing of isosurf and VTK's vtkFlyingEdges3D on the same volumes and levels.

Run with Debian's interpreter: /usr/bin/python3 bench/compare_vtk.py [--runs N] [--repeat N]

It builds isosurf and make_volume (Release), writes the volumes it needs, installs VTK's
Python module (python3-vtk9, used by this script only) when it is missing, then times, each
in fresh processes and as the median of several:
  - the surface fill on 1 thread and on all cores, first (arrays still growing) and warm
    (the same fill again on the same arrays), against vtkFlyingEdges3D on 1 thread and on
    all cores, given the level isovalue + 0.5 so that it splits the integer voxels where
    `value <= isovalue` does;
  - the reader on a 64 MB file in the page cache, against `cat FILE > /dev/null`;
  - the peak resident size of isosurf (/usr/bin/time -v).
It prints a table of medians and ratios and saves it (default: BUILD_DIR/compare_vtk.md).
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

# name, make_volume kind, dimensions, spacings, isovalue
VOLUMES = [
    ("smooth 256^3", "smooth", (256, 256, 256), (1, 1, 1), 128),
    ("smooth 512x512x256, spacing 0.7 0.8 1.3", "smooth", (512, 512, 256), (0.7, 0.8, 1.3), 128),
    ("head 181x217x181 (scan-like)", "head", (181, 217, 181), (1, 1, 1), 100),
]
READER_VOLUME = 1  # the 512 x 512 x 256 file: 64 MB of voxels


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def vtk_worker(path, dims, spacing, level, threads, runs):
    """In a child process: times vtkFlyingEdges3D; prints JSON on stdout."""
    from vtkmodules.vtkCommonCore import vtkSMPTools
    from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D
    from vtkmodules.vtkIOImage import vtkImageReader2

    count = dims[0] * dims[1] * dims[2]
    reader = vtkImageReader2()
    reader.SetFileName(path)
    reader.SetHeaderSize(os.path.getsize(path) - count)  # the voxels end the file
    reader.SetFileDimensionality(3)
    reader.SetDataExtent(0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1)
    reader.SetDataSpacing(*spacing)
    reader.SetDataScalarTypeToUnsignedChar()
    reader.Update()
    image = reader.GetOutput()
    vtkSMPTools.Initialize(threads)
    times, triangles = [], 0
    for _ in range(runs):
        fe = vtkFlyingEdges3D()
        fe.SetInputData(image)
        fe.SetValue(0, level)
        fe.ComputeNormalsOff()
        fe.ComputeGradientsOff()
        fe.ComputeScalarsOff()
        start = time.perf_counter()
        fe.Update()
        times.append((time.perf_counter() - start) * 1000)
        triangles = fe.GetOutput().GetNumberOfPolys()
        del fe
    print(json.dumps({"times": times, "triangles": triangles,
                      "backend": vtkSMPTools.GetBackend(),
                      "threads": vtkSMPTools.GetEstimatedNumberOfThreads()}))


def ensure_vtk():
    try:
        import vtkmodules.vtkFiltersCore  # noqa: F401
    except ImportError:
        run(["bash", "-c", ". scripts/deps.sh && install_missing python3-vtk9"], cwd=ROOT)


def build(build_dir):
    run(["bash", "-c", f". scripts/deps.sh && install_missing \"${{BUILD_PACKAGES[@]}}\" time"], cwd=ROOT)
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(os.cpu_count()), "--target", "isosurf", "make_volume"],
        stdout=subprocess.DEVNULL)


def volume_file(data_dir, build_dir, v):
    name, kind, dims, spacing, _ = v
    path = os.path.join(data_dir, "%s_%dx%dx%d_%s.vol" % (kind, *dims, "_".join("%g" % s for s in spacing)))
    if not os.path.exists(path):
        run([os.path.join(build_dir, "make_volume"), kind, *map(str, dims), *map(str, spacing), path],
            stdout=subprocess.DEVNULL)
    return path


SUMMARY = re.compile(r"mode=\S+ isovalue=\d+ epsilon=\d+ vertices=(\d+) fill_ms=([\d.]+) "
                     r"first_fill_ms=([\d.]+) load_ms=([\d.]+)$")


def isosurf(build_dir, path, iso, threads, repeat):
    out = run([os.path.join(build_dir, "isosurf"), "--threads", str(threads), "--repeat", str(repeat), path,
               str(iso)], stdout=subprocess.PIPE).stdout
    m = SUMMARY.match(out.strip().splitlines()[-1])
    return {"vertices": int(m[1]), "warm": float(m[2]), "first": float(m[3]), "load": float(m[4])}


def vtk(path, dims, spacing, level, threads, runs):
    out = run([sys.executable, os.path.abspath(__file__), "--vtk-worker", path, json.dumps(dims),
               json.dumps(spacing), str(level), str(threads), str(runs)], stdout=subprocess.PIPE).stdout
    return json.loads(out)


def peak_rss_kb(build_dir, path, iso):
    err = run(["/usr/bin/time", "-v", os.path.join(build_dir, "isosurf"), path, str(iso)],
              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)[1])


def wall_ms(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--vtk-worker":
        a = sys.argv[2:]
        vtk_worker(a[0], json.loads(a[1]), json.loads(a[2]), float(a[3]), int(a[4]), int(a[5]))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5, help="fresh processes per measurement (default 5)")
    p.add_argument("--repeat", type=int, default=9, help="fills per process (default 9)")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    p.add_argument("--data-dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "isoview-bench"))
    p.add_argument("--out", help="where to save the table (default: BUILD_DIR/compare_vtk.md)")
    args = p.parse_args()
    args.out = args.out or os.path.join(args.build_dir, "compare_vtk.md")
    os.makedirs(args.data_dir, exist_ok=True)
    ensure_vtk()
    build(args.build_dir)
    cores = len(os.sched_getaffinity(0))

    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    say("# isosurf against vtkFlyingEdges3D")
    say()
    say("%s, %d cores, load average %.1f at the start; medians of %d fresh processes, %d fills each "
        "(warm = median of fills 2..%d), isosurf and VTK in turns; VTK: median of its %d runs after the first "
        "in each process." % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cores, os.getloadavg()[0],
                              args.runs, args.repeat, args.repeat, args.repeat - 1))
    say()
    say("| volume | threads | triangles ours / VTK | VTK ms | ours warm ms | warm / VTK | target | "
        "ours first ms | first / VTK | target |")
    say("|---|---|---|---|---|---|---|---|---|---|")
    loads, rss = [], []
    verdicts = []
    for v in VOLUMES:
        name, kind, dims, spacing, iso = v
        path = volume_file(args.data_dir, args.build_dir, v)
        for threads, label in ((1, "1"), (cores, "all %d" % cores)):
            # Taken in turns, so that both see the same load on a shared machine.
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(isosurf(args.build_dir, path, iso, 1 if threads == 1 else 0, args.repeat))
                theirs.append(vtk(path, list(dims), list(spacing), iso + 0.5, threads, args.repeat))
            warm = statistics.median(o["warm"] for o in ours)
            first = statistics.median(o["first"] for o in ours)
            ref = statistics.median(t for r in theirs for t in r["times"][1:])
            warm_target = 1.5 if threads == 1 else 1.0
            first_target = 2 * warm_target
            verdicts += [warm / ref <= warm_target, first / ref <= first_target]
            say("| %s | %s | %.2f M / %.2f M | %.1f | %.1f | %.2f | <= %.1f %s | %.1f | %.2f | <= %.1f %s |" % (
                name, label, ours[0]["vertices"] / 3e6, theirs[0]["triangles"] / 1e6, ref, warm, warm / ref,
                warm_target, "met" if warm / ref <= warm_target else "MISSED", first, first / ref, first_target,
                "met" if first / ref <= first_target else "MISSED"))
        kb = peak_rss_kb(args.build_dir, path, iso)
        voxels = dims[0] * dims[1] * dims[2]
        arrays = ours[0]["vertices"] * 24
        rss.append((name, kb, voxels, arrays))

    # The reader and cat in turns; isovalue 255 leaves no surface, so the fill takes no time.
    reader_path = volume_file(args.data_dir, args.build_dir, VOLUMES[READER_VOLUME])
    cats, cat_empties = [], []
    for _ in range(3 * args.runs):
        loads.append(isosurf(args.build_dir, reader_path, 255, 0, 1)["load"])
        cats.append(wall_ms(["cat", reader_path], 1))
        cat_empties.append(wall_ms(["cat", "/dev/null"], 1))
    load, cat, cat_empty = statistics.median(loads), statistics.median(cats), statistics.median(cat_empties)
    cat_read = cat - cat_empty
    say()
    say("| reader, %.0f MB file in the page cache | ms | ratio | target |" % (os.path.getsize(reader_path) / 2**20))
    say("|---|---|---|---|")
    say("| isosurf load (read_volume wall time) | %.1f | | |" % load)
    say("| cat FILE > /dev/null, whole process | %.1f | %.2f | <= 2 %s |" % (cat, load / cat,
                                                                             "met" if load / cat <= 2 else "MISSED"))
    say("| the same less an empty cat's start-up | %.1f | %.2f | <= 2 %s |" % (
        cat_read, load / cat_read, "met" if load / cat_read <= 2 else "MISSED"))
    verdicts.append(load / cat_read <= 2)
    say()
    say("| peak resident size of isosurf (all cores, one fill) | MB | voxels MB | arrays MB | the rest MB |")
    say("|---|---|---|---|---|")
    for name, kb, voxels, arrays in rss:
        say("| %s | %.1f | %.1f | %.1f | %.1f |" % (name, kb / 1024, voxels / 2**20, arrays / 2**20,
                                                   kb / 1024 - voxels / 2**20 - arrays / 2**20))
    say()
    say("%d of %d targets met." % (sum(verdicts), len(verdicts)))
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("saved to %s" % args.out)


if __name__ == "__main__":
    main()
