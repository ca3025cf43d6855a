"""isosurf --stream on a 2048^3 volume (8.6 G voxels, 8 GB): make_volume's smooth field at
isovalue 128, written as binary PLY, in the page cache and cold from disk, on one process of
15 threads and on three MPI ranks of 5 threads each, in turns.

The volume is generated a slab at a time by make_volume (never held in memory) into the work
directory, once; it is not part of the repository. Cold runs drop that file's pages alone
with posix_fadvise(POSIX_FADV_DONTNEED), never the machine's whole cache. Peak memory is
/usr/bin/time -v's maximum resident set size of each process.

    /usr/bin/python3 bench/stream_bench.py [--build build] [--baseline OLD_BUILD]
        [--workdir build/stream-bench] [--rounds 3]

With --baseline, an earlier build runs each configuration too, right before or after this
one (the order alternating by round), so that both see the same load; in the first round
both outputs are kept and compared byte for byte.

Prints a Markdown table for bench/RESULTS.md: the median of the rounds and every round, with
the share of the volume in the page cache (util-linux's fincore) and the load average before
each run, and the phases of the summary line (count_ms, walk_ms, write_ms; a build without
the count pass has no count_ms).
"""
import filecmp
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

N = 2048
ISO = 128


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm_cache(path):
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def run_once(build, volume, out, ranks, threads, memory, workdir):
    """One run; each process's /usr/bin/time -v report goes to a file of its own."""
    isosurf = os.path.join(build, "isosurf-mpi" if ranks > 1 else "isosurf")  # isosurf-mpi: isosurf with MPI
    for name in os.listdir(workdir):
        if name.startswith("time."):
            os.unlink(os.path.join(workdir, name))
    timed = ("/usr/bin/time -v -o %s/time.${OMPI_COMM_WORLD_RANK:-0} %s --stream --no-progress --threads %d "
             "--memory %s -o %s %s %d" % (workdir, isosurf, threads, memory, out, volume, ISO))
    command = ["sh", "-c", timed]
    if ranks > 1:
        launch = ["mpirun", "--oversubscribe", "--bind-to", "none", "-n", str(ranks)]
        if os.geteuid() == 0:
            launch.append("--allow-run-as-root")
        command = launch + command
    load = os.getloadavg()[0]
    resident = resident_fraction(volume)
    start = time.monotonic()
    p = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(command), p.stdout, p.stderr))
    rss = []
    for name in sorted(os.listdir(workdir)):
        if name.startswith("time."):
            with open(os.path.join(workdir, name)) as f:
                rss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)) * 1024)
    wrote = re.search(r"^wrote .*?: .*?, (\d+) bytes, vertices=(\d+) triangles=(\d+)", p.stdout, re.M)
    phases = re.search(r"walk_ms=([\d.]+) write_ms=([\d.]+)", p.stdout)
    count = re.search(r"count_ms=([\d.]+)", p.stdout)
    return {"seconds": seconds, "rss": rss, "bytes": int(wrote.group(1)), "vertices": int(wrote.group(2)),
            "triangles": int(wrote.group(3)), "load": load, "resident": resident,
            "count": float(count.group(1)) / 1000 if count else 0.0,
            "walk": float(phases.group(1)) / 1000, "write": float(phases.group(2)) / 1000}


def resident_fraction(path):
    """The share of the file's pages in the page cache, by util-linux's fincore."""
    p = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path], capture_output=True,
                       text=True)
    try:
        return int(p.stdout.split()[0]) / os.path.getsize(path)
    except (ValueError, IndexError):
        return float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--baseline", help="an earlier build folder, run side by side")
    parser.add_argument("--workdir", default="build/stream-bench")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    volume = os.path.join(args.workdir, "smooth2048.vol")
    if not os.path.exists(volume) or os.path.getsize(volume) < N ** 3:
        start = time.monotonic()
        subprocess.run([os.path.join(args.build, "make_volume"), "smooth", str(N), str(N), str(N), "1", "1", "1",
                        volume], check=True, stdout=subprocess.DEVNULL)
        print("generated %s in %.1f s" % (volume, time.monotonic() - start), file=sys.stderr)
    out = os.path.join(args.workdir, "smooth2048.ply")
    kept = os.path.join(args.workdir, "smooth2048-baseline.ply")
    builds = [("this build", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    # name, ranks, threads a rank, memory a rank, cold
    configs = [("1 rank x 15 threads, page cache", 1, 15, "3G", False),
               ("3 ranks x 5 threads, page cache", 3, 5, "1G", False),
               ("1 rank x 15 threads, cold", 1, 15, "3G", True),
               ("3 ranks x 5 threads, cold", 3, 5, "1G", True)]
    runs = {(b, name): [] for b, _ in builds for name, *_ in configs}
    same = {}
    for r in range(args.rounds):
        for name, ranks, threads, memory, cold in configs:
            order = builds if r % 2 == 0 else builds[::-1]
            for label, build in order:
                if cold:
                    drop_from_cache(volume)
                else:
                    warm_cache(volume)
                result = run_once(build, volume, out, ranks, threads, memory, args.workdir)
                if r == 0 and len(builds) > 1:
                    if os.path.exists(kept):
                        same[name] = filecmp.cmp(kept, out, shallow=False)
                        os.unlink(kept)
                        os.unlink(out)
                    else:
                        os.rename(out, kept)
                else:
                    os.unlink(out)
                print("round %d, %s, %s: %.2f s (count %.2f, walk %.2f, write %.2f), load %.1f"
                      % (r + 1, label, name, result["seconds"], result["count"], result["walk"], result["write"],
                         result["load"]), file=sys.stderr)
                runs[(label, name)].append(result)
    voxels = N ** 3

    def median(key):
        times = sorted(x["seconds"] for x in runs[key])
        return times[len(times) // 2] if len(times) % 2 else (times[len(times) // 2 - 1] + times[len(times) // 2]) / 2

    print("| build | run | --memory a rank | time (s), median (all runs) | voxels/s | count + walk + write (s) | "
          "peak RSS a rank (GB) | output (GB) | volume in the page cache before | load average before |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, ranks, threads, memory, cold in configs:
        for label, _ in builds:
            key = (label, name)
            rs = sorted(runs[key], key=lambda x: x["seconds"])
            mid = rs[len(rs) // 2]
            rss = max(max(x["rss"]) for x in rs)
            print("| %s | %s | %s | %.2f (%s) | %.0f M | %.1f + %.1f + %.1f | %.2f | %.2f | %s | %s |"
                  % (label, name, memory, median(key), ", ".join("%.1f" % x["seconds"] for x in runs[key]),
                     voxels / median(key) / 1e6, mid["count"], mid["walk"], mid["write"], rss / 2 ** 30,
                     rs[0]["bytes"] / 2 ** 30, ", ".join("%.0f %%" % (100 * x["resident"]) for x in runs[key]),
                     ", ".join("%.0f" % x["load"] for x in runs[key])))
    if len(builds) > 1:
        print()
        for name, *_ in configs:
            print("%s: this build / baseline = %.2f / %.2f = %.2f; the same output bytes: %s"
                  % (name, median(("this build", name)), median(("baseline", name)),
                     median(("this build", name)) / median(("baseline", name)), "yes" if same.get(name) else "NO"))
    for label, _ in builds:
        for cold in (False, True):
            t1, t3 = median((label, configs[2 if cold else 0][0])), median((label, configs[3 if cold else 1][0]))
            print("\n%s, %s: efficiency at 3 ranks = %.2f / %.2f = %.0f %%" % (label, "cold" if cold else "page cache",
                                                                            t1, t3, 100 * t1 / t3))
    one = runs[(builds[0][0], configs[0][0])][0]
    print("\nsurface: %d vertices, %d triangles" % (one["vertices"], one["triangles"]))


if __name__ == "__main__":
    main()
