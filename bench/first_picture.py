#!/usr/bin/python3
"""The viewer's first seconds: when its pictures come and how soon it answers `q`, an earlier
build beside this one, in one run.

Run with Debian's interpreter: /usr/bin/python3 bench/first_picture.py [--before REV] [--rounds N]

It builds isoview and isoconvert (Release) and an earlier isoview (--before REV, from `git
archive` of that commit), converts Debian's mricron-data scans ch2 and ch2better with
isoconvert and runs each build on each at isovalue 80 in its own virtual X server (Xvfb,
Mesa's software GL), the builds in turns. All times are from the viewer's process start:
  - fill:    the first fill's "done, N array vertices used" line on its standard output
  - picture: the first window dump that is not black (the first swapped frame)
  - surface: the first dump that shows more than the background and the axes (and its time
             after the fill's line)
  - full:    the first dump equal to the settled picture (the last one, no change for 5 s)
  - idle:    CPU seconds a second over the 4 s from 1 s after the full picture
  - q at T:  from the moment `q` is sent (just before xdotool starts) to the process's end, for
             `q` sent right after the fill's line (T = fill) and 0, 0.5 and 1 s after the first
             picture; each a run of its own
The window is dumped with xwd as fast as it answers (about every 20-40 ms, the resolution of
the picture times). It prints the table and writes it to FILE (--out, default
build/first_picture.md).
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from e2e_support import BACKGROUND, Viewer, parse_xwd, wait_until  # noqa: E402
from draw_bench import build_before, cpu_seconds, run, write_results  # noqa: E402

SCANS = [("ch2", "/usr/share/mricron/templates/ch2.nii.gz"),
         ("ch2better", "/usr/share/mricron/templates/ch2better.nii.gz")]
ISOVALUE = 80
QUIT_AFTER = ["fill", 0.0, 0.5, 1.0]  # when q is sent: after the fill's line, or seconds after the first picture
SETTLED = 5.0   # seconds without a change that make a picture the settled one
IDLE_FROM, IDLE_SECONDS = 1.0, 4.0
AXES = {(255, 0, 0), (0, 255, 0), (0, 0, 255)}


class Timeline:
    """Polls the viewer's standard output and window from a thread: when the fill's line
    came, and each distinct window dump with the time it was first seen."""

    def __init__(self, v, start):
        self.v, self.start = v, start
        self.fill = None
        self.cpu = []    # (seconds, CPU seconds used so far) every few ms
        self.dumps = []  # (seconds, digest, bytes) of each dump unlike the one before
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.lines), threading.Thread(target=self.pictures)]
        for t in self.threads:
            t.start()

    def lines(self):
        while not self.stop.is_set():
            if self.fill is None and any("array vertices used" in line for line in self.v.lines()):
                self.fill = time.monotonic() - self.start
            try:
                self.cpu.append((time.monotonic() - self.start, cpu_seconds(self.v.proc.pid)))
            except (OSError, IndexError, ValueError):
                return  # the process ended
            time.sleep(0.002 if self.fill is None else 0.02)

    def cpu_rate(self, begin, end):
        """CPU seconds a second between the samples nearest to begin and end."""
        a = min(self.cpu, key=lambda s: abs(s[0] - begin))
        b = min(self.cpu, key=lambda s: abs(s[0] - end))
        return (b[1] - a[1]) / (b[0] - a[0])

    def pictures(self):
        while not self.stop.is_set():
            r = subprocess.run(["xwd", "-silent", "-id", self.v.window], env=self.v.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            now = time.monotonic() - self.start
            if r.returncode != 0:  # the process ended, or the window went
                return
            digest = hashlib.sha1(r.stdout).digest()
            if not self.dumps or self.dumps[-1][1] != digest:
                self.dumps.append((now, digest, r.stdout))

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()

    def first_picture(self):
        for t, _, blob in self.dumps:
            if any(p for p in parse_xwd(blob).pixels):
                return t
        return None

    def first_surface(self):
        for t, _, blob in self.dumps:
            colours = {(p >> 16 & 255, p >> 8 & 255, p & 255) for p in set(parse_xwd(blob).pixels)}
            if colours - AXES - {BACKGROUND, (0, 0, 0)}:
                return t
        return None

    def settled_at(self):
        """When the last picture first appeared, once it has stayed for SETTLED seconds."""
        if self.dumps and time.monotonic() - self.start - self.dumps[-1][0] >= SETTLED:
            return self.dumps[-1][0]
        return None


def start(binary, volume, workdir, name):
    v = Viewer(binary, [volume, str(ISOVALUE)], workdir, name=name)
    t0 = time.monotonic()  # just after the process was started
    v.find_window()
    return v, t0


def quit_time(v):
    t = time.monotonic()
    v.xdotool("key", "q")
    v.wait_exit(120)
    return time.monotonic() - t


def measure_pictures(binary, volume, workdir, name):
    v, t0 = start(binary, volume, workdir, name)
    try:
        line = Timeline(v, t0)
        try:
            settled = wait_until(line.settled_at, "a settled picture", timeout=300)
            end = settled + IDLE_FROM + IDLE_SECONDS
            wait_until(lambda: time.monotonic() - t0 >= end, "the idle seconds after it", timeout=60)
            idle = line.cpu_rate(settled + IDLE_FROM, end)
        finally:
            line.end()
        result = {"fill": line.fill, "picture": line.first_picture(), "surface": line.first_surface(),
                  "full": settled, "idle": idle}
        result["triangles"] = int(v.stdout().split("generated ")[1].split()[0])
        quit_time(v)
    finally:
        v.close()
    return result


def measure_quit(binary, volume, workdir, name, after):
    v, t0 = start(binary, volume, workdir, name)
    try:
        line = Timeline(v, t0)
        try:
            if after == "fill":
                wait_until(lambda: line.fill, "the fill's line", timeout=300, step=0.002)
            else:
                wait_until(lambda: line.dumps and line.first_picture(), "the first picture", timeout=300, step=0.005)
                when = line.first_picture() + after
                while time.monotonic() - t0 < when:
                    time.sleep(0.002)
        finally:
            line.end()
        return quit_time(v)
    finally:
        v.close()


def fig(values, scale=1000, fmt="%.0f"):
    values = [x for x in values if x is not None]
    if not values:
        return "-"
    return (fmt + " (%s)") % (scale * statistics.median(values), ", ".join(fmt % (scale * x) for x in values))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--before", default="878e71e", help="the earlier build's commit")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--scans", default="ch2,ch2better", help="which scans, comma-separated")
    p.add_argument("--out")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j4", "--target", "isoview", "isoconvert"], stdout=subprocess.DEVNULL)
    workdir = os.path.join(build, "first_picture")
    os.makedirs(workdir, exist_ok=True)
    volumes = []
    for label, scan in SCANS:
        if label not in args.scans.split(","):
            continue
        if not os.path.exists(scan):
            sys.exit("%s is missing: apt-get install mricron-data" % scan)
        out = os.path.join(workdir, label + ".vol")
        if not os.path.exists(out):
            run([os.path.join(build, "isoconvert"), scan, out], stdout=subprocess.DEVNULL)
        volumes.append((label, out))
    builds = [("before (%s)" % args.before, build_before(args.before, build)),
              ("this build", os.path.join(build, "isoview"))]
    load = os.getloadavg()[0]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = ["| volume | build | triangles | fill done | first picture | first surface | first surface after the fill | "
             "full picture | "
             "idle CPU s/s | " + " | ".join("q at %s" % (a if a == "fill" else "+%.1f s" % a) for a in QUIT_AFTER)
             + " |", "|---" * (9 + len(QUIT_AFTER)) + "|"]
    for label, volume in volumes:
        runs = {name: {"pictures": [], "quit": {a: [] for a in QUIT_AFTER}} for name, _ in builds}
        for round_number in range(args.rounds):
            order = builds if round_number % 2 == 0 else builds[::-1]
            for name, binary in order:
                tag = "%s-%d-%s" % (label, round_number, "before" if name.startswith("before") else "after")
                runs[name]["pictures"].append(measure_pictures(binary, volume, workdir, tag))
                for a in QUIT_AFTER:
                    runs[name]["quit"][a].append(measure_quit(binary, volume, workdir, tag + "-q%s" % a, a))
        for name, _ in builds:
            rs = runs[name]["pictures"]
            lines.append("| %s | %s | %.2f M | %s | %s | %s | %s | %s | %s | %s |" % (
                label, name, rs[0]["triangles"] / 1e6, fig(r["fill"] for r in rs),
                fig(r["picture"] for r in rs), fig(r["surface"] for r in rs),
                fig(r["surface"] - r["fill"] for r in rs if r["surface"] is not None and r["fill"] is not None),
                fig(r["full"] for r in rs),
                fig((r["idle"] for r in rs), 1, "%.3f"),
                " | ".join(fig(runs[name]["quit"][a]) for a in QUIT_AFTER)))
            print(lines[-1], flush=True)
    write_results(started, load, lines, args.out or os.path.join(build, "first_picture.md"),
                  " Times in ms from the process's start (q: from the key to the exit), median (each run).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
