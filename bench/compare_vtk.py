#!/usr/bin/python3
"""Like-for-like timing of isosurf against VTK's vtkFlyingEdges3D on the same volumes and levels.

Run with Debian's interpreter: /usr/bin/python3 bench/compare_vtk.py [--runs N] [--busy K]

It builds isosurf and make_volume (Release), writes the volumes it needs, installs VTK's
Python module (python3-vtk9, used by this script only) when it is missing. Every figure
comes from fresh processes (--runs of them, at least 5), isosurf and VTK taken in turns:
  - cold: in each fresh process, isosurf's load plus first fill against VTK's read
    (vtkImageReader2) plus first Update of a new vtkFlyingEdges3D, each one span timed by
    the process itself; and the first fill alone against the first Update alone;
  - warm: in the same processes, the fill again on the same arrays (isosurf --repeat)
    against the same VTK filter updated again after Modified();
  - on one thread, the cost of faulting in as many fresh bytes as our arrays take
    (bench/fresh_pages.cpp);
  - the reader against `cat FILE > /dev/null` of the same file in the page cache;
  - the peak resident size of isosurf (/usr/bin/time -v).
VTK is given the level isovalue + 0.5, so that it splits the integer voxels where
`value <= isovalue` does. The tables are made twice: once with no load of the script's own
and once with --busy cores kept spinning by it; the load average is recorded for each.
Figures are medians over the processes, with their range (min-max). The tables are printed
and saved (default: BUILD_DIR/compare_vtk.md).
"""

import argparse
import json
import multiprocessing
import os
import re
import signal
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

# Targets, as ratios ours / theirs.
COLD_TARGET = 1.0    # load plus first fill against read plus first Update
FIRST_TARGET = 2.0   # first fill against first Update
WARM_TARGET = 0.5    # warm fill against the same filter updated again
LOAD_TARGET = 2.0    # the reader against cat's read: cat less an empty cat


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def vtk_worker(path, dims, spacing, level, threads, repeat):
    """In a fresh child process: reads the volume and updates one vtkFlyingEdges3D `repeat`
    times (after Modified() from the second on); prints JSON on stdout."""
    from vtkmodules.vtkCommonCore import vtkSMPTools
    from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D
    from vtkmodules.vtkIOImage import vtkImageReader2

    vtkSMPTools.Initialize(threads)
    count = dims[0] * dims[1] * dims[2]
    start = time.perf_counter()
    reader = vtkImageReader2()
    reader.SetFileName(path)
    reader.SetHeaderSize(os.path.getsize(path) - count)  # the voxels end the file
    reader.SetFileDimensionality(3)
    reader.SetDataExtent(0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1)
    reader.SetDataSpacing(*spacing)
    reader.SetDataScalarTypeToUnsignedChar()
    reader.Update()
    read_ms = (time.perf_counter() - start) * 1000
    fe = vtkFlyingEdges3D()
    fe.SetInputData(reader.GetOutput())
    fe.SetValue(0, level)
    fe.ComputeNormalsOff()
    fe.ComputeGradientsOff()
    fe.ComputeScalarsOff()
    times = []
    for r in range(repeat):
        if r:
            fe.Modified()
        start = time.perf_counter()
        fe.Update()
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"read": read_ms, "first": times[0], "warm": statistics.median(times[1:] or times),
                      "triangles": fe.GetOutput().GetNumberOfPolys(), "backend": vtkSMPTools.GetBackend()}))


def ensure_vtk():
    try:
        import vtkmodules.vtkFiltersCore  # noqa: F401
    except ImportError:
        run(["bash", "-c", ". scripts/deps.sh && install_missing python3-vtk9"], cwd=ROOT)


def build(build_dir):
    run(["bash", "-c", f". scripts/deps.sh && install_missing \"${{BUILD_PACKAGES[@]}}\" time"], cwd=ROOT)
    run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(min(8, os.cpu_count())), "--target", "isosurf", "make_volume",
         "fresh_pages"], stdout=subprocess.DEVNULL)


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
    """One fresh isosurf process and the spans it timed itself."""
    out = run([os.path.join(build_dir, "isosurf"), "--threads", str(threads), "--repeat", str(repeat), path,
               str(iso)], stdout=subprocess.PIPE).stdout
    m = SUMMARY.match(out.strip().splitlines()[-1])
    return {"vertices": int(m[1]), "warm": float(m[2]), "first": float(m[3]), "load": float(m[4]),
            "cold": float(m[4]) + float(m[3])}


def vtk(path, dims, spacing, level, threads, repeat):
    out = run([sys.executable, os.path.abspath(__file__), "--vtk-worker", path, json.dumps(dims),
               json.dumps(spacing), str(level), str(threads), str(repeat)], stdout=subprocess.PIPE).stdout
    r = json.loads(out)
    r["cold"] = r["read"] + r["first"]
    return r


def fault_ms(build_dir, size):
    """One fresh process faulting in `size` bytes (rounded up to MB) of 4 KB pages on one thread."""
    return float(run([os.path.join(build_dir, "fresh_pages"), str(-(-size // 2**20)), "1", "4k"],
                     stdout=subprocess.PIPE).stdout)


def peak_rss_kb(build_dir, path, iso):
    err = run(["/usr/bin/time", "-v", os.path.join(build_dir, "isosurf"), path, str(iso)],
              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)[1])


def wall_ms(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000


def spin(parent):
    while os.getppid() == parent:  # ends with the script, however that ends
        for _ in range(100000):
            pass


class Busy:
    """Keeps `cores` cores busy with spinning processes while in the with-block."""

    def __init__(self, cores):
        self.cores = cores
        self.procs = []

    def __enter__(self):
        self.procs = [multiprocessing.Process(target=spin, args=(os.getpid(),), daemon=True)
                      for _ in range(self.cores)]
        for p in self.procs:
            p.start()
        time.sleep(0.5 if self.cores else 0)  # let them get going
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.join()


def fig(values):
    """Median [min-max] of a list of milliseconds."""
    return "%.1f [%.1f-%.1f]" % (statistics.median(values), min(values), max(values))


def ratio(ours, theirs):
    return statistics.median(ours) / statistics.median(theirs)


def verdict(r, target, verdicts):
    ok = r <= target
    verdicts.append(ok)
    return "%.2f (<= %g %s)" % (r, target, "met" if ok else "MISSED")


def measure(args, cores, paths, busy, say):
    """All tables once, with `busy` cores spinning; returns the verdicts."""
    verdicts = []
    with Busy(busy):
        load_before = os.getloadavg()[0]
        say("### %s" % ("no load of the script's own" if busy == 0 else
                        "%d of %d cores kept busy by the script" % (busy, cores)))
        say()
        say("%s; load average %.1f at the start of this table." % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), load_before))
        say()
        cold_rows, warm_rows, floor_rows = [], [], []
        for v, path in zip(VOLUMES, paths):
            name, kind, dims, spacing, iso = v
            for threads, label in ((1, "1"), (cores, "all %d" % cores)):
                ours, theirs, faults = [], [], []
                for _ in range(args.runs):  # in turns, so that both see the same load
                    ours.append(isosurf(args.build_dir, path, iso, 1 if threads == 1 else 0, args.repeat))
                    theirs.append(vtk(path, list(dims), list(spacing), iso + 0.5, threads, args.repeat))
                    if threads == 1:
                        faults.append(fault_ms(args.build_dir, ours[-1]["vertices"] * 24))

                def col(rows, key):
                    return [r[key] for r in rows]

                cold_rows.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, label, fig(col(ours, "cold")), fig(col(theirs, "cold")),
                    verdict(ratio(col(ours, "cold"), col(theirs, "cold")), COLD_TARGET, verdicts),
                    fig(col(ours, "first")), fig(col(theirs, "first")),
                    verdict(ratio(col(ours, "first"), col(theirs, "first")), FIRST_TARGET, verdicts)))
                if threads == 1:
                    floor_rows.append("| %s | %.0f | %s | %s | %.2f |" % (
                        name, ours[0]["vertices"] * 24 / 2**20, fig(faults), fig(col(theirs, "first")),
                        ratio(faults, col(theirs, "first"))))
                warm_rows.append("| %s | %s | %.2f M / %.2f M | %s | %s | %s |" % (
                    name, label, ours[0]["vertices"] / 3e6, theirs[0]["triangles"] / 1e6, fig(col(ours, "warm")),
                    fig(col(theirs, "warm")), verdict(ratio(col(ours, "warm"), col(theirs, "warm")), WARM_TARGET,
                                                      verdicts)))
        say("Cold, a fresh process for each figure: isosurf's load plus first fill against VTK's read plus "
            "first Update, then the first fill alone against the first Update alone (ms).")
        say()
        say("| volume | threads | ours load + first fill | VTK read + first Update | ratio | ours first fill | "
            "VTK first Update | ratio |")
        say("|---|---|---|---|---|---|---|---|")
        for row in cold_rows:
            say(row)
        say()
        say("What one thread must pay before it writes a triangle: a byte written to every 4 KB page of as many "
            "fresh bytes as our arrays take, in a fresh process, in the same turns (ms).")
        say()
        say("| volume | arrays MB | faulting them in on one thread | VTK first Update, one thread | ratio |")
        say("|---|---|---|---|---|")
        for row in floor_rows:
            say(row)
        say()
        say("Warm, in the same processes: the fill again on the same arrays (median of fills 2..%d) against "
            "the same filter updated again after Modified() (median of its updates 2..%d) (ms)." % (
                args.repeat, args.repeat))
        say()
        say("| volume | threads | triangles ours / VTK | ours warm | VTK warm | ratio |")
        say("|---|---|---|---|---|---|")
        for row in warm_rows:
            say(row)
        say()

        # isovalue 255 leaves no surface, so the fill takes no time. cat's own start-up is
        # taken out as the median of an empty cat's, timed in the same turns.
        say("The reader against cat, the file in the page cache, all cores, %d fresh processes each in turns "
            "(ms)." % (3 * args.runs))
        say()
        say("| file | MB | isosurf load | cat FILE > /dev/null | cat /dev/null | cat's read (difference of "
            "the medians) | load / cat's read |")
        say("|---|---|---|---|---|---|---|")
        for v, path in zip(VOLUMES, paths):
            loads, cats, empties = [], [], []
            for _ in range(3 * args.runs):
                loads.append(isosurf(args.build_dir, path, 255, 0, 1)["load"])
                cats.append(wall_ms(["cat", path]))
                empties.append(wall_ms(["cat", "/dev/null"]))
            read = statistics.median(cats) - statistics.median(empties)
            say("| %s | %.0f | %s | %s | %s | %.1f | %s |" % (
                v[0], os.path.getsize(path) / 2**20, fig(loads), fig(cats), fig(empties), read,
                verdict(statistics.median(loads) / read, LOAD_TARGET, verdicts)))
        say()
        say("Load average %.1f at the end of this table." % os.getloadavg()[0])
        say()
    return verdicts


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--vtk-worker":
        a = sys.argv[2:]
        vtk_worker(a[0], json.loads(a[1]), json.loads(a[2]), float(a[3]), int(a[4]), int(a[5]))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=7, help="fresh processes per figure (default 7, at least 5)")
    p.add_argument("--repeat", type=int, default=9, help="fills or updates per process (default 9)")
    p.add_argument("--busy", type=int, default=4, help="cores the script keeps busy for the loaded tables "
                                                       "(default 4; 0 makes the idle tables only)")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    p.add_argument("--data-dir", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "isoview-bench"))
    p.add_argument("--out", help="where to save the tables (default: BUILD_DIR/compare_vtk.md)")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # stops the spinning cores too
    if args.runs < 5 or args.repeat < 2:
        p.error("--runs must be at least 5 and --repeat at least 2")
    args.out = args.out or os.path.join(args.build_dir, "compare_vtk.md")
    os.makedirs(args.data_dir, exist_ok=True)
    ensure_vtk()
    build(args.build_dir)
    cores = len(os.sched_getaffinity(0))
    paths = [volume_file(args.data_dir, args.build_dir, v) for v in VOLUMES]

    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    say("# isosurf against vtkFlyingEdges3D, like for like")
    say()
    say("%d cores; %d fresh processes per figure, %d fills or updates in each, isosurf and VTK in turns; "
        "figures are medians [min-max] over the processes." % (cores, args.runs, args.repeat))
    say()
    verdicts = []
    for busy in ([0, args.busy] if args.busy > 0 else [0]):
        verdicts += measure(args, cores, paths, busy, say)

    say("| peak resident size of isosurf (all cores, one fill) | MB | voxels MB | arrays MB | the rest MB |")
    say("|---|---|---|---|---|")
    for v, path in zip(VOLUMES, paths):
        name, kind, dims, spacing, iso = v
        kb = peak_rss_kb(args.build_dir, path, iso)
        vertices = isosurf(args.build_dir, path, iso, 0, 1)["vertices"]
        voxels, arrays = dims[0] * dims[1] * dims[2], vertices * 24
        say("| %s | %.1f | %.1f | %.1f | %.1f |" % (name, kb / 1024, voxels / 2**20, arrays / 2**20,
                                                   kb / 1024 - voxels / 2**20 - arrays / 2**20))
    say()
    say("%d of %d targets met." % (sum(verdicts), len(verdicts)))
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("saved to %s" % args.out)


if __name__ == "__main__":
    main()
