#!/usr/bin/python3
"""Time from the viewer's start to its first filled arrays, on compare_vtk.py's volumes.

Run under an X display, for example in a virtual one:
    . scripts/deps.sh && with_xvfb 1280x1024x24 /usr/bin/python3 bench/viewer_start.py [--runs N]
        [--isoview BINARY ...]

Each run is a fresh isoview process: the time from its start to the "Iso-value = N" line (the
volume read) and to the first "done, N array vertices used" line (the window open and the
first frame's isosurface filled), as the lines arrive on its standard output. Medians
[min-max] over --runs processes, taken in turns, a pause between them. Given several
binaries with --isoview (another build, say), it times them in the same turns.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import compare_vtk  # the volumes and how they are made; it sits beside this script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def first_fill(isoview, path, iso):
    start = time.perf_counter()
    p = subprocess.Popen([isoview, path, str(iso)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    loaded = filled = None
    for line in p.stdout:
        now = (time.perf_counter() - start) * 1000
        if line.startswith("Iso-value"):
            loaded = now
        if "array vertices used" in line:
            filled = now
            break
    p.kill()
    p.wait()
    if loaded is None or filled is None:
        sys.exit("isoview ended before its first fill (is DISPLAY set?)")
    return loaded, filled


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--pause", type=float, default=1.0)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    p.add_argument("--isoview", action="append", help="binary to time (default: BUILD_DIR/isoview; repeatable)")
    p.add_argument("--data-dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "isoview-bench"))
    args = p.parse_args()
    os.makedirs(args.data_dir, exist_ok=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build_dir, "-j", str(min(8, os.cpu_count())), "--target", "isoview",
                    "make_volume"], check=True, stdout=subprocess.DEVNULL)
    binaries = args.isoview or [os.path.join(args.build_dir, "isoview")]
    paths = [compare_vtk.volume_file(args.data_dir, args.build_dir, v) for v in compare_vtk.VOLUMES]
    times = {(b, path): [] for b in binaries for path in paths}
    print("%s, load average %.1f at the start; %d fresh processes each, medians [min-max], ms" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.getloadavg()[0], args.runs))
    print()
    for _ in range(args.runs):
        for v, path in zip(compare_vtk.VOLUMES, paths):
            for b in binaries:
                time.sleep(args.pause)
                times[(b, path)].append(first_fill(b, path, v[4]))
    print("| volume | isoview | start to volume read | start to first fill done | volume read to first fill done |")
    print("|---|---|---|---|---|")
    for v, path in zip(compare_vtk.VOLUMES, paths):
        for b in binaries:
            t = times[(b, path)]
            cols = [[x[0] for x in t], [x[1] for x in t], [x[1] - x[0] for x in t]]
            print("| %s | %s | %s |" % (v[0], b, " | ".join(compare_vtk.fig(c) for c in cols)))
    print()
    print("Load average %.1f at the end." % os.getloadavg()[0])


if __name__ == "__main__":
    main()
