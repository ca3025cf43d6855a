#!/usr/bin/env python3
"""A simplification's two distance measures, this tree against an earlier revision, in one run.

    bench/distances_compare.py [--base REV] [--volume FILE] [--isovalue N] [--simplify E]
                               [--rounds N] [--runs N] [--work DIR]

Builds distances_bench (bench/distances_bench.cpp) here and in REV (default: main), taken out of
git into DIR, with this tree's driver: the driver uses only functions both have. The meshes are
made once and cached in DIR, so both builds time the same ones. The two builds run in turns,
ROUNDS times, each process timing the measures RUNS times; then both write their distances and
the files must be the same bytes. Prints a Markdown table of medians [min-max] in ms, wall
and CPU (all threads) of each step.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ["bucket_ms", "samples_ms", "back_ms", "total_ms", "bucket_cpu_ms", "samples_cpu_ms", "back_cpu_ms",
          "total_cpu_ms"]


def build(tree, build_dir):
    subprocess.run(["cmake", "-S", tree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "4", "--target", "distances_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "distances_bench")


def base_tree(rev, work):
    tree = os.path.join(work, "base")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", HERE, "archive", rev], check=True, stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    shutil.copy(os.path.join(HERE, "bench", "distances_bench.cpp"), os.path.join(tree, "bench"))
    with open(os.path.join(tree, "CMakeLists.txt")) as f:
        text = f.read()
    if "distances_bench" not in text:
        with open(os.path.join(tree, "CMakeLists.txt"), "a") as f:
            f.write("\nadd_executable(distances_bench bench/distances_bench.cpp)\n"
                    "target_link_libraries(distances_bench PRIVATE volcore)\n")
    return tree


def run(binary, args, runs, out=None):
    command = [binary] + args + ["--runs", str(runs)] + (["--out", out] if out else [])
    text = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    figures = {k: [] for k in FIELDS}
    for line in text.splitlines():
        if line.startswith("run "):
            for k in FIELDS:
                figures[k].append(float(re.search(r"\b" + k + r"=([0-9.]+)", line).group(1)))
        elif line.startswith("full "):
            header = line
    return header, figures


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--base", default="main")
    p.add_argument("--volume", default="/work/ch2.vol")
    p.add_argument("--isovalue", default="80")
    p.add_argument("--simplify", default="0.5")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--work", default="/tmp/distances_compare")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    base_rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", a.base], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
    here_rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
    builds = {
        "base " + base_rev: build(base_tree(a.base, a.work), os.path.join(a.work, "base-build")),
        "this tree (" + here_rev + ")": build(HERE, os.path.join(a.work, "here-build")),
    }
    cache = os.path.join(a.work, "meshes-%s-%s-%s.cache" % (os.path.basename(a.volume), a.isovalue, a.simplify))
    args = [a.volume, a.isovalue, a.simplify, cache]
    first = list(builds.values())[-1]  # the meshes of this tree's simplification
    if not os.path.exists(cache):
        run(first, args, 1)
    start_load = load()
    figures = {name: {k: [] for k in FIELDS} for name in builds}
    header = ""
    for r in range(a.rounds):
        for name, binary in builds.items():
            header, f = run(binary, args, a.runs)
            for k in FIELDS:
                figures[name][k] += f[k]
    end_load = load()
    outputs = []
    for i, binary in enumerate(builds.values()):
        out = os.path.join(a.work, "distances-%d.bin" % i)
        run(binary, args, 1, out)
        with open(out, "rb") as f:
            outputs.append(f.read())
    same = all(o == outputs[0] for o in outputs)

    print("%s at %s, --simplify %s: %s" % (os.path.basename(a.volume), a.isovalue, a.simplify, header))
    print("%d rounds in turns, %d timings per process; load average %s at the start, %s at the end\n"
          % (a.rounds, a.runs, start_load, end_load))
    print("| build | " + " | ".join(FIELDS) + " |")
    print("|---" * (len(FIELDS) + 1) + "|")
    medians = {}
    for name in builds:
        cells = []
        for k in FIELDS:
            v = figures[name][k]
            medians[(name, k)] = statistics.median(v)
            cells.append("%.1f [%.1f-%.1f]" % (statistics.median(v), min(v), max(v)))
        print("| %s | %s |" % (name, " | ".join(cells)))
    names = list(builds)
    print("| ratio | " + " | ".join("%.2f" % (medians[(names[1], k)] / medians[(names[0], k)]) for k in FIELDS) + " |")
    print("\ndistances bit for bit the same: %s" % ("yes" if same else "NO"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
