#!/usr/bin/env python3
"""isosurf's mesh exports on make_volume's head (181 x 217 x 181, 6.09 M triangles at 100):
wall time, peak memory and file size of each format, of --cap and of --simplify 0.5, side by
side with the STL that isosurf wrote before the exports (built from BASELINE), all in one run.

Each round runs every case once, in turns, each into a file it first removes; figures are
medians over the rounds. "fill only" is isosurf without -o: what every case spends before it
exports (load and the viewer's fill), so a case's export time is its time less that one.

Usage: /usr/bin/python3 bench/bench_export.py [--rounds N] [--baseline REV] [--work DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The last commit whose isosurf wrote the viewer's triangle list as STL.
BASELINE = "1165cc2"


def build(source, build_dir):
    subprocess.run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", os.environ.get("JOBS", str(os.cpu_count())), "--target",
                    "isosurf", "make_volume"], check=True, stdout=subprocess.DEVNULL)


def baseline_isosurf(rev, work):
    source = os.path.join(work, "baseline-" + rev)
    if not os.path.isdir(source):
        os.makedirs(source)
        archive = subprocess.run(["git", "-C", ROOT, "archive", rev], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build(source, source + "-build")
    return os.path.join(source + "-build", "isosurf")


def run_case(command):
    start = time.perf_counter()
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    out, err = p.stdout.read().decode(), p.stderr.read().decode()
    if status != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), err))
    return wall, usage.ru_maxrss / 1024.0, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", default=BASELINE)
    parser.add_argument("--work", default=os.path.join(ROOT, "build-bench", "export"))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    build(ROOT, os.path.join(ROOT, "build"))
    isosurf = os.path.join(ROOT, "build", "isosurf")
    old = baseline_isosurf(args.baseline, args.work)
    volume = os.path.join(args.work, "head.vol")
    if not os.path.exists(volume):
        subprocess.run([os.path.join(ROOT, "build", "make_volume"), "head", "181", "217", "181", "1", "1", "1",
                        volume], check=True, stdout=subprocess.DEVNULL)
    out = lambda name: os.path.join(args.work, name)
    cases = [
        ("fill only, no file", None, [isosurf, volume, "100"]),
        ("STL before the exports (" + args.baseline + ")", out("old.stl"), [old, "-o", out("old.stl"), volume, "100"]),
        ("STL", out("new.stl"), [isosurf, "-o", out("new.stl"), volume, "100"]),
        ("PLY", out("new.ply"), [isosurf, "-o", out("new.ply"), volume, "100"]),
        ("OBJ", out("new.obj"), [isosurf, "-o", out("new.obj"), volume, "100"]),
        ("GLB", out("new.glb"), [isosurf, "-o", out("new.glb"), volume, "100"]),
        ("PLY --cap", out("cap.ply"), [isosurf, "--cap", "-o", out("cap.ply"), volume, "100"]),
        ("PLY --simplify 0.5", out("simple.ply"), [isosurf, "--simplify", "0.5", "-o", out("simple.ply"), volume,
                                                   "100"]),
    ]
    load = os.getloadavg()[0]
    walls = {c[0]: [] for c in cases}
    rss = {c[0]: [] for c in cases}
    lines = {}
    for _ in range(args.rounds):
        for name, path, command in cases:
            if path and os.path.exists(path):
                os.remove(path)
            wall, peak, text = run_case(command)
            walls[name].append(wall)
            rss[name].append(peak)
            lines[name] = text
    load_end = os.getloadavg()[0]

    def median(name):
        return statistics.median(walls[name])

    base_name = cases[1][0]
    fill = median(cases[0][0])
    base_time, base_size = median(base_name), os.path.getsize(cases[1][1])
    print("Run %s, %d cores, load average %.1f at the start and %.1f at the end; medians of %d rounds."
          % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), load, load_end, args.rounds))
    print()
    print("| case | file MB | size / old STL | wall s | export s | time / old STL | peak MB | mesh |")
    print("|---|---|---|---|---|---|---|---|")
    for name, path, _ in cases:
        size = os.path.getsize(path) if path else 0
        t = median(name)
        text = lines[name]
        mesh = ""
        for line in text.splitlines():
            if line.startswith("wrote "):
                fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
                mesh = "%s V, %s T, %s open edges" % (fields["vertices"], fields["triangles"], fields["boundary_edges"])
            if line.startswith("simplified: "):
                mesh += "; " + line[len("simplified: "):line.index(" triangles")] + " T"
        print("| %s | %s | %s | %.2f | %s | %.2f | %.0f | %s |" % (
            name, "%.1f" % (size / 1e6) if path else "", "%.2f" % (size / base_size) if path else "", t,
            "%.2f" % (t - fill) if path else "", t / base_time, statistics.median(rss[name]), mesh))
    ply_time, ply_size = median("PLY") / base_time, os.path.getsize(out("new.ply")) / base_size
    print()
    print("Welded PLY: %.2f x the old STL's time (target at most 2: %s), %.2f x its size (target under 0.5: %s)."
          % (ply_time, "met" if ply_time <= 2 else "missed", ply_size, "met" if ply_size < 0.5 else "missed"))


if __name__ == "__main__":
    main()
