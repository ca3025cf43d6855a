#!/usr/bin/python3
"""The cost of fresh memory in 4 KB and in 2 MB pages, as the reader and the fills meet it.

Run with Debian's interpreter: /usr/bin/python3 bench/page_sizes.py [--runs N] [--pause S]

It builds bench/fresh_pages.cpp (Release) and runs it in fresh processes: SIZE MB of anonymous
memory, 4 KB pages (MADV_NOHUGEPAGE) or 2 MB pages (MADV_HUGEPAGE), one byte written in every
4 KB page, on one thread and on every core. Each figure back to back (memory another process
has just freed is at hand) and after a pause of --pause seconds, as a first start meets it: a
virtual machine that reports its free memory to its host hands free 2 MB blocks back within
seconds, and they must be faulted in again. Medians [min-max] over --runs processes, in turns.
"""

import argparse
import os
import statistics
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES_MB = [64, 418]  # the largest voxel block of compare_vtk.py, and the head surface's arrays


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--pause", type=float, default=3.0)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = p.parse_args()
    subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build_dir, "--target", "fresh_pages"], check=True,
                   stdout=subprocess.DEVNULL)
    tool = os.path.join(args.build_dir, "fresh_pages")
    cores = len(os.sched_getaffinity(0))
    thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
    print("%s, %d cores, load average %.1f at the start; transparent huge pages: %s; %d fresh processes a "
          "figure, medians [min-max], ms" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cores,
                                             os.getloadavg()[0], thp, args.runs))
    print()
    print("| MB | threads | pages | back to back | after %g s |" % args.pause)
    print("|---|---|---|---|---|")
    for mb in SIZES_MB:
        for threads in (1, cores):
            keys = [(kind, pause) for kind in ("4k", "2m") for pause in (0, args.pause)]
            times = {key: [] for key in keys}
            for _ in range(args.runs):
                for key in keys:
                    time.sleep(key[1])
                    out = subprocess.run([tool, str(mb), str(threads), key[0]], check=True, text=True,
                                         stdout=subprocess.PIPE).stdout
                    times[key].append(float(out))
            for kind in ("4k", "2m"):
                cells = ["%.1f [%.1f-%.1f]" % (statistics.median(t), min(t), max(t))
                         for t in (times[(kind, 0)], times[(kind, args.pause)])]
                print("| %d | %d | %s | %s | %s |" % (mb, threads, "4 KB" if kind == "4k" else "2 MB", *cells),
                      flush=True)
    print()
    print("Load average %.1f at the end." % os.getloadavg()[0])


if __name__ == "__main__":
    main()
