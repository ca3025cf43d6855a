"""The volume reader and the first fill of two builds side by side, run in turns so that both
see the same load: for a change to how the reader or the arrays fault in their memory that
should not change their speed.

Two volumes of make_volume's head, generated once into the work directory and read from the
page cache: a large one loaded with isosurf --mode points at an isovalue that selects almost
nothing (the load dominates: load_ms), and a smaller one whose surface is filled once
(first_fill_ms, the arrays faulted in). Both builds must print the same summary counts,
which is checked.

    /usr/bin/python3 bench/read_compare.py --baseline OLD_BUILD [--build build] [--load-size 512]
        [--fill-size 256] [--rounds 9] [--workdir build/read-compare]

Prints a Markdown table for bench/RESULTS.md: for each build the medians of load_ms and of
first_fill_ms with every round's figure, and the ratios of the medians.
"""
import argparse
import os
import re
import subprocess
import sys


def run_once(build, arguments):
    command = [os.path.join(build, "isosurf")] + arguments
    p = subprocess.run(command, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(command), p.stdout, p.stderr))
    summary = re.search(r"^mode=.*vertices=(\d+) .*first_fill_ms=([\d.]+) load_ms=([\d.]+)", p.stdout, re.M)
    return {"vertices": summary.group(1), "fill": float(summary.group(2)), "load": float(summary.group(3))}


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def make_head(build, workdir, n):
    path = os.path.join(workdir, "head%d.vol" % n)
    if not os.path.exists(path) or os.path.getsize(path) < n ** 3:
        subprocess.run([os.path.join(build, "make_volume"), "head", str(n), str(n), str(n), "1", "1", "1", path],
                       check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:  # into the page cache
        while f.read(64 << 20):
            pass
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", required=True, help="the build folder to compare against")
    parser.add_argument("--build", default="build")
    parser.add_argument("--load-size", type=int, default=512)
    parser.add_argument("--fill-size", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--workdir", default="build/read-compare")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    big = make_head(args.build, args.workdir, args.load_size)
    small = make_head(args.build, args.workdir, args.fill_size)
    jobs = {"load": ["--mode", "points", big, "255"], "fill": [small, "100"]}
    builds = [("baseline", args.baseline), ("build", args.build)]
    runs = {(name, job): [] for name, _ in builds for job in jobs}
    loads = []
    for r in range(args.rounds):
        loads.append(os.getloadavg()[0])
        # Alternate which goes first, so that neither always follows the other.
        for name, build in builds if r % 2 == 0 else builds[::-1]:
            for job, arguments in jobs.items():
                runs[(name, job)].append(run_once(build, arguments))
        print("round %d: load_ms %s, first_fill_ms %s" % (
            r + 1, " / ".join("%.1f" % runs[(n, "load")][-1]["load"] for n, _ in builds),
            " / ".join("%.1f" % runs[(n, "fill")][-1]["fill"] for n, _ in builds)), file=sys.stderr)
    for job in jobs:
        if len({x["vertices"] for name, _ in builds for x in runs[(name, job)]}) != 1:
            sys.exit("the builds filled different vertex counts")
    print("load: head %d^3 (%d MB), --mode points at 255; fill: head %d^3 at 100, %s vertices; "
          "load average %.0f to %.0f on %d cores" % (args.load_size, args.load_size ** 3 >> 20, args.fill_size,
                                                     runs[("build", "fill")][0]["vertices"], min(loads), max(loads),
                                                     os.cpu_count()))
    print()
    print("| build | load_ms, median (all rounds) | first_fill_ms, median (all rounds) |")
    print("|---|---|---|")
    for name, build in builds:
        cells = []
        for job, key in (("load", "load"), ("fill", "fill")):
            values = [x[key] for x in runs[(name, job)]]
            cells.append("%.1f (%s)" % (median(values), ", ".join("%.0f" % v for v in values)))
        print("| %s (`%s`) | %s | %s |" % (name, build, cells[0], cells[1]))
    for job, key in (("load", "load"), ("fill", "fill")):
        ratio = median(x[key] for x in runs[("build", job)]) / median(x[key] for x in runs[("baseline", job)])
        print("\nbuild / baseline, %s: %.2f" % ("load_ms" if job == "load" else "first_fill_ms", ratio))


if __name__ == "__main__":
    main()
