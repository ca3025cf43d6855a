"""isosurf --stream of two builds side by side: the same volume, slabs and output, run in turns
so that both see the same load, for a change to the stream that should not change its speed.

The volume is make_volume's smooth field of N^3 voxels at isovalue 128 (a surface in every
slab), generated once into the work directory and read from the page cache; the output is
binary PLY in the work directory, deleted after each run. Both builds must write the same
file and print the same measures, which is checked.

    /usr/bin/python3 bench/stream_compare.py --baseline OLD_BUILD [--build build] [--size 512]
        [--memory 256M] [--rounds 7] [--workdir build/stream-compare]

Prints a Markdown table for bench/RESULTS.md: for each build the median of the rounds of the
whole run, of the walk of the slabs and of the write of the parts (walk_ms and write_ms of
the summary line), every round's whole time, and the ratio of the medians.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time

ISO = 128


def run_once(build, volume, out, memory):
    command = [os.path.join(build, "isosurf"), "--stream", "--no-progress", "--memory", memory, "-o", out, volume,
               str(ISO)]
    start = time.monotonic()
    p = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(command), p.stdout, p.stderr))
    phases = re.search(r"slabs=(\d+) .* walk_ms=([\d.]+) write_ms=([\d.]+)", p.stdout)
    measures = re.search(r"^wrote .*? bytes, vertices=(\d+) triangles=(\d+)", p.stdout, re.M)
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    os.unlink(out)
    return {"seconds": seconds, "walk": float(phases.group(2)) / 1000, "write": float(phases.group(3)) / 1000,
            "slabs": int(phases.group(1)), "counts": measures.groups(), "digest": digest}


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", required=True, help="the build folder to compare against")
    parser.add_argument("--build", default="build")
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--memory", default="256M")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--workdir", default="build/stream-compare")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    n = args.size
    volume = os.path.join(args.workdir, "smooth%d.vol" % n)
    if not os.path.exists(volume) or os.path.getsize(volume) < n ** 3:
        subprocess.run([os.path.join(args.build, "make_volume"), "smooth", str(n), str(n), str(n), "1", "1", "1",
                        volume], check=True, stdout=subprocess.DEVNULL)
    with open(volume, "rb") as f:  # into the page cache
        while f.read(64 << 20):
            pass
    out = os.path.join(args.workdir, "out.ply")
    builds = [("baseline", args.baseline), ("build", args.build)]
    runs = {name: [] for name, _ in builds}
    loads = []
    for r in range(args.rounds):
        loads.append(os.getloadavg()[0])
        # Alternate which goes first, so that neither always follows the other.
        for name, build in builds if r % 2 == 0 else builds[::-1]:
            result = run_once(build, volume, out, args.memory)
            runs[name].append(result)
            print("round %d, %s: %.2f s (walk %.2f, write %.2f)" % (r + 1, name, result["seconds"], result["walk"],
                                                                  result["write"]), file=sys.stderr)
    first = runs["baseline"][0]
    for name, _ in builds:
        for x in runs[name]:
            if x["digest"] != first["digest"] or x["counts"] != first["counts"]:
                sys.exit("%s wrote a different file or counts than the baseline" % name)
    print("%d^3 voxels, --memory %s: %d slabs, %s vertices, %s triangles; load average %.0f to %.0f on %d cores"
          % (n, args.memory, first["slabs"], first["counts"][0], first["counts"][1], min(loads), max(loads),
             os.cpu_count()))
    print()
    print("| build | whole run (s), median (all rounds) | walk (s), median | write (s), median |")
    print("|---|---|---|---|")
    for name, build in builds:
        rs = runs[name]
        print("| %s (`%s`) | %.2f (%s) | %.2f | %.2f |"
              % (name, build, median(x["seconds"] for x in rs), ", ".join("%.2f" % x["seconds"] for x in rs),
                 median(x["walk"] for x in rs), median(x["write"] for x in rs)))
    ratio = median(x["seconds"] for x in runs["build"]) / median(x["seconds"] for x in runs["baseline"])
    print("\nbuild / baseline, whole run: %.2f" % ratio)


if __name__ == "__main__":
    main()
