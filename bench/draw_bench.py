#!/usr/bin/python3
"""The viewer's frames, the plain path beside the default one, in one run.

Run with Debian's interpreter: /usr/bin/python3 bench/draw_bench.py [--out FILE]

It builds isoview, make_volume and lighter_surface_compare (Release), writes the sample and
`make_volume head` (181 x 217 x 181, 6.09 M triangles at 100), and for each volume runs the
viewer in its own virtual X server (Xvfb, Mesa's software GL) under /usr/bin/time -v, twice
per path, the paths in turns (the table gives the medians):
  - plain:    ISOVIEW_DRAW=client ISOVIEW_LOD=0 (client arrays, the whole surface always)
  - buffers:  ISOVIEW_LOD=0 (buffer objects, the whole surface always)
  - default:  buffer objects, the lighter surface while the picture moves
measuring the still frame (a window of 30 frames from the viewer's own frame-rate line), the
frame during a held left-button drag, the time from `]` (or `[`) to the first new picture (the window
polled with xwd: stdout stays as it is), and the peak resident size. The reduced surface's
build time and size come from lighter_surface_compare at the step the viewer picks for that frame cost,
and lighter_surface_compare then weighs that coarse grid against meshoptimizer's simplifiers at the same
size. It prints the tables and writes them to FILE (default: build/draw_bench.md).

With --still it measures instead what a settled picture costs, an earlier build (--before REV,
built from `git archive` of that commit) beside this one, run in turns, ROUNDS_STILL times
each, on `make_volume head` at 100 and, where Debian's mricron-data is installed, its ch2
scan converted with isoconvert at 80: the CPU seconds a second the viewer takes with no input
(from /proc over 5 s), the time from `]` or `[` to the first new picture (as above), the time
from `q` to the process's end, and the peak resident size.

With --labels it measures the labels look (ISOVIEW_SURFACE=labels) on mricron-data's aal atlas,
converted with isoconvert --labels, at 0 (every label), the three paths once each, every
frame drawn in full (ISOVIEW_STILL=redraw) and without the keys: the still frame, the frame
while the button is held after a move (a drag that moves on restarts a frame slower than its
events, so the whole scene's would never finish) and the peak resident size; then
lighter_labels gives the step, size and build time of the lighter scene for that still
frame's cost.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from e2e_support import Viewer, wait_until  # noqa: E402

PATHS = [
    ("plain", {"ISOVIEW_DRAW": "client", "ISOVIEW_LOD": "0"}),
    ("buffers", {"ISOVIEW_LOD": "0"}),
    ("default", {}),
]
FPS = re.compile(r"^(\d+\.\d) fps \((\d+\.\d{6}) secs for 30 frames\)$")
FRAME_GOAL = 1 / 20  # seconds: the lighter surface is sized for frames of this length
KEY_PRESSES = 4
ROUNDS = 2  # runs of each path, in turns; the table gives their medians


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def write_results(started, load, lines, out, note=""):
    """Prints the table `lines` under the run's time and load (and `note`), and writes it to out."""
    text = "\n".join(["Run: %s, %d cores, load average %.1f at the start and %.1f at the end.%s" % (
        started, os.cpu_count(), load, os.getloadavg()[0], note), ""] + lines) + "\n"
    print()
    print(text)
    with open(out, "w") as f:
        f.write(text)


def window_dump(v):
    """The window's pixels as xwd dumps them (compared as bytes: no decoding, so the polling
    is fast)."""
    return subprocess.run(["xwd", "-silent", "-id", v.window], env=v.env, stdout=subprocess.PIPE,
                          check=True).stdout


def frame_seconds(v, after):
    """Waits for the frame-rate line after the `after`-th and returns its seconds a frame."""
    wait_until(lambda: len(v.fps_lines_now()) > after, "a frame-rate line", timeout=600)
    return float(FPS.match(v.fps_lines_now()[after]).group(2)) / 30


class Run(Viewer):
    def fps_lines_now(self):
        return [line for line in self.lines() if FPS.match(line)]

    def fills(self):
        return sum(1 for line in self.lines() if "array vertices used" in line)

    def said(self):
        return sum(1 for line in self.lines() if line.startswith("Setting isovalue to"))


def measure(binary, volume, iso, env, workdir, name, keys=True, moving=True):
    v = Run(binary, [volume, str(iso)], workdir, name=name, wrapper=("/usr/bin/time", "-v"), env=env)
    result = {}
    try:
        v.find_window()
        wait_until(lambda: v.fills() >= 1, "the first fill", timeout=600)
        v.keys("f")
        # The first line's window may hold the first frame's fill: the second is all still frames.
        result["still"] = frame_seconds(v, 1)

        # `[` and `]` in turns (down to a smaller surface first, so that the peak memory is the
        # first surface's, and the drag below sees it again): from the key to the first dump of
        # the window that differs from the still one.
        waits = []
        for press in range(KEY_PRESSES if keys else 0):
            key = ("bracketleft", "bracketright")[press % 2]
            time.sleep(1.0 + result["still"])  # the moment after the last key has passed
            before = window_dump(v)
            fills = v.fills()
            said = v.said()
            t0 = time.monotonic()
            v.keys(key)
            while window_dump(v) == before:
                if v.said() == said and time.monotonic() - t0 > 5 + 3 * result["still"]:
                    # Now and then a key sent by xdotool never arrives: send it again, afresh.
                    result["lost_keys"] = result.get("lost_keys", 0) + 1
                    t0 = time.monotonic()
                    v.keys(key)
                if time.monotonic() - t0 > 120:
                    raise RuntimeError("no new picture after %s" % key)
            waits.append(time.monotonic() - t0)
            wait_until(lambda: v.fills() > fills, "the fill of %s" % key)
        result["key"] = statistics.median(waits) if waits else 0
        result["key_all"] = waits

        # A drag with the left button held, the pointer always moving, over two more windows.
        stop = threading.Event()

        def wiggle():
            moves = []
            for x in list(range(240, 400, 4)) + list(range(400, 240, -4)):
                moves += ["mousemove", x, 240, "sleep", 0.01]
            while not stop.is_set():  # one xdotool for a whole sweep: no process a move
                v.xdotool(*moves)
        v.xdotool("mousemove", 240, 240, "mousedown", 1)
        if not moving:  # held still after one move: every frame drawn in full is a moving frame's
            v.xdotool("mousemove", 250, 240)
        seen = len(v.fps_lines_now())
        mover = threading.Thread(target=wiggle if moving else lambda: None)
        mover.start()
        try:
            result["drag"] = frame_seconds(v, seen + 1)  # the window wholly inside the drag
        finally:
            stop.set()
            mover.join()
            v.xdotool("mouseup", 1)

        v.fps_expected = True
        v.consumed = len(v.lines())
        v.keys("q")
        v.wait_exit(600)
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", v.stderr())
        result["rss_mb"] = int(m.group(1)) / 1024
        triangles = re.findall(r"generated (\d+) triangles", v.stdout())
        result["triangles"] = int(triangles[0])
    finally:
        v.close()
    return result


ROUNDS_STILL = 3
IDLE_SECONDS = 5
MRI_SCAN = "/usr/share/mricron/templates/ch2.nii.gz"


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def key_to_picture(v, key, still):
    """Seconds from key to the first window dump that differs from the one before it."""
    before = window_dump(v)
    said = v.said()
    t0 = time.monotonic()
    v.keys(key)
    while window_dump(v) == before:
        if v.said() == said and time.monotonic() - t0 > 5 + 3 * still:
            t0 = time.monotonic()  # a key xdotool lost: send it again, afresh
            v.keys(key)
        if time.monotonic() - t0 > 120:
            raise RuntimeError("no new picture after %s" % key)
    return time.monotonic() - t0


def measure_still(binary, volume, iso, workdir, name):
    """Idle CPU, key to picture (each of `[`, `]`, `[`), q to exit and peak RSS of one run."""
    v = Run(binary, [volume, str(iso)], workdir, name=name, wrapper=("/usr/bin/time", "-v"), env={})
    result = {}
    try:
        v.find_window()
        wait_until(lambda: v.fills() >= 1, "the first fill", timeout=600)
        time.sleep(3)  # the first frames drawn, the picture settled
        pid = int(subprocess.check_output(["pgrep", "-P", str(v.proc.pid)]).split()[0])  # under time -v
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        result["idle"] = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        waits = []
        for key in ("bracketleft", "bracketright", "bracketleft"):
            fills = v.fills()
            waits.append(key_to_picture(v, key, 1.0))
            wait_until(lambda: v.fills() > fills, "the fill of %s" % key, timeout=120)
            time.sleep(3)  # the moment after the key passed and the whole surface drawn again
        result["keys"] = waits
        v.fps_expected = True
        t0 = time.monotonic()
        v.keys("q")
        v.wait_exit(600)
        result["quit"] = time.monotonic() - t0
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", v.stderr())
        result["rss_mb"] = int(m.group(1)) / 1024
        result["triangles"] = int(re.findall(r"generated (\d+) triangles", v.stdout())[0])
    finally:
        v.close()
    return result


def build_before(rev, build):
    """isoview of commit rev, built in build/draw_bench/before-REV from git archive."""
    out = os.path.join(build, "draw_bench", "before-" + rev)
    source = os.path.join(out, "source-tree")
    if not os.path.exists(os.path.join(out, "isoview")):
        os.makedirs(source, exist_ok=True)
        archive = subprocess.run(["git", "-C", ROOT, "archive", rev], stdout=subprocess.PIPE, check=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        run(["cmake", "-S", source, "-B", out, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", out, "-j8", "--target", "isoview"], stdout=subprocess.DEVNULL)
    return os.path.join(out, "isoview")


def built_targets(build, *targets):
    """Builds targets in build and returns the benchmark's folder of volumes and logs."""
    run(["cmake", "--build", build, "-j8", "--target"] + list(targets), stdout=subprocess.DEVNULL)
    workdir = os.path.join(build, "draw_bench")
    os.makedirs(workdir, exist_ok=True)
    return workdir


def still_main(args, build):
    workdir = built_targets(build, "isoview", "make_volume", "isoconvert")
    head = os.path.join(workdir, "head.vol")
    run([os.path.join(build, "make_volume"), "head", "181", "217", "181", "1", "1", "1", head],
        stdout=subprocess.DEVNULL)
    volumes = [("head 181x217x181", head, 100)]
    if os.path.exists(MRI_SCAN):
        mri = os.path.join(workdir, "ch2.vol")
        run([os.path.join(build, "isoconvert"), MRI_SCAN, mri], stdout=subprocess.DEVNULL)
        volumes.append(("MRI head ch2", mri, 80))
    builds = [("before (%s)" % args.before, build_before(args.before, build)), ("this build", os.path.join(build, "isoview"))]
    load = os.getloadavg()[0]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = ["| volume | build | triangles | idle CPU s/s (median; each) | key to new picture ms (median; each) | "
             "q to exit ms (median; each) | peak RSS MB (median) |", "|---|---|---|---|---|---|---|"]
    for label, volume, iso in volumes:
        runs = {name: [] for name, _ in builds}
        for round_number in range(ROUNDS_STILL):  # in turns, the first of each round alternating
            order = builds if round_number % 2 == 0 else builds[::-1]
            for name, binary in order:
                runs[name].append(measure_still(binary, volume, iso, workdir, "still-%d-%s" % (
                    round_number, "before" if name.startswith("before") else "after")))
        for name, _ in builds:
            rs = runs[name]
            idle = [r["idle"] for r in rs]
            keys = sorted(k for r in rs for k in r["keys"])
            quits = [r["quit"] for r in rs]
            lines.append("| %s | %s | %.2f M | %.3f (%s) | %.0f (%s) | %.0f (%s) | %.0f |" % (
                label, name, rs[0]["triangles"] / 1e6, statistics.median(idle), ", ".join("%.3f" % x for x in idle),
                1000 * statistics.median(keys), ", ".join("%.0f" % (1000 * k) for k in keys),
                1000 * statistics.median(quits), ", ".join("%.0f" % (1000 * q) for q in quits),
                statistics.median(r["rss_mb"] for r in rs)))
            print(lines[-1], flush=True)
    write_results(started, load, lines, args.out or os.path.join(build, "draw_bench_still.md"))
    return 0


ATLAS = "/usr/share/mricron/templates/aal.nii.gz"
UNMEASURED_COST = 2e-7  # the viewer's seconds a triangle before it has timed a frame


def labels_main(args, build):
    """The labels look's frames on aal, the three paths in turns, and its lighter scene."""
    workdir = built_targets(build, "isoview", "isoconvert", "lighter_labels")
    atlas = os.path.join(workdir, "aal.vol")
    run([os.path.join(build, "isoconvert"), ATLAS, atlas, "--labels"], stdout=subprocess.DEVNULL)
    load = os.getloadavg()[0]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = ["| volume | path | triangles | still frame ms | held frame ms (fps) | peak RSS MB |",
             "|---|---|---|---|---|---|"]
    runs = {name: [] for name, _ in PATHS}
    for name, env in PATHS:
        look = dict(env, ISOVIEW_SURFACE="labels", ISOVIEW_STILL="redraw")
        runs[name].append(measure(os.path.join(build, "isoview"), atlas, 0, look, workdir, "labels-" + name,
                                  keys=False, moving=False))
    for name, _ in PATHS:
        rs = runs[name]
        r = {k: statistics.median(x[k] for x in rs) for k in ("still", "drag", "rss_mb")}
        r["triangles"] = rs[0]["triangles"]
        lines.append("| aal, labels look | %s | %.2f M | %.0f | %.0f (%.1f) | %.0f |" % (
            name, r["triangles"] / 1e6, 1000 * r["still"], 1000 * r["drag"], 1 / r["drag"], r["rss_mb"]))
        print(lines[-1], flush=True)
    # The viewer builds it once, at its first frame (a slow scene's first picture is its lighter
    # one), before any frame is timed: at the cost it assumes until then.
    budget = int(FRAME_GOAL / UNMEASURED_COST)
    scene = run([os.path.join(build, "lighter_labels"), atlas, str(budget)], stdout=subprocess.PIPE).stdout
    note = ("The lighter scene, built once by the first frame, before any frame is timed (%.1f us a triangle "
            "assumed: a budget of %d triangles):\n\n%s" % (1e6 * UNMEASURED_COST, budget, "\n".join(
                "    " + line for line in scene.splitlines())))
    write_results(started, load, lines + ["", note], args.out or os.path.join(build, "draw_bench_labels.md"))
    return 0


def lighter_build(build, volume, iso, triangles, still_seconds):
    """The step the viewer picks for frames of still_seconds, and lighter_surface_compare's figures for it:
    build ms and triangles (and error, for the record)."""
    cost = still_seconds / triangles
    budget = FRAME_GOAL / cost
    out = run([os.path.join(build, "lighter_surface_compare"), volume, str(iso), "--coarse"] + [str(k) for k in range(2, 9)],
              stdout=subprocess.PIPE).stdout
    rows = re.findall(r"^\| coarse grid, step (\d+) \| ([\d.]+) \| (\d+) \| ([\d.]+) \| ([\d.]+) \|", out, re.M)
    for step, ms, tris, mean, p99 in rows:
        if int(tris) <= budget:
            return int(step), float(ms), int(tris), float(mean), float(p99)
    step, ms, tris, mean, p99 = rows[-1]
    return int(step), float(ms), int(tris), float(mean), float(p99)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--out")
    p.add_argument("--still", action="store_true", help="the settled picture's costs, --before beside this build")
    p.add_argument("--labels", action="store_true", help="the labels look on aal, its lighter scene while moving")
    p.add_argument("--before", default="917d89c",
                   help="the earlier build's commit (default: the last before a key's fill went into the mapped buffers)")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    if args.still:
        return still_main(args, build)
    if args.labels:
        return labels_main(args, build)
    workdir = built_targets(build, "isoview", "make_volume", "lighter_surface_compare")
    make_volume = os.path.join(build, "make_volume")
    sample = os.path.join(workdir, "sample.vol")
    head = os.path.join(workdir, "head.vol")
    run([make_volume, "sample", sample], stdout=subprocess.DEVNULL)
    run([make_volume, "head", "181", "217", "181", "1", "1", "1", head], stdout=subprocess.DEVNULL)

    load = os.getloadavg()[0]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    lines = ["| volume | path | triangles | still frame ms | drag frame ms (fps) | `[` or `]` to new picture "
             "ms (median; each) | peak RSS MB |", "|---|---|---|---|---|---|---|"]
    notes = []
    for label, volume in (("sample", sample), ("head 181x217x181", head)):
        runs = {name: [] for name, _ in PATHS}
        for round_number in range(ROUNDS):  # the paths in turns, so that load changes hit all
            for name, env in PATHS:
                runs[name].append(measure(os.path.join(build, "isoview"), volume, 100, env, workdir,
                                          "%s-%s-%d" % (label.split()[0], name, round_number)))
        results = {}
        for name, _ in PATHS:
            rs = runs[name]
            r = {k: statistics.median(x[k] for x in rs) for k in ("still", "drag", "key", "rss_mb")}
            r["triangles"] = rs[0]["triangles"]
            r["key_all"] = sorted(w for x in rs for w in x["key_all"])
            results[name] = r
            lines.append("| %s | %s | %.2f M | %.0f | %.0f (%.1f) | %.0f (%s) | %.0f |" % (
                label, name, r["triangles"] / 1e6, 1000 * r["still"], 1000 * r["drag"], 1 / r["drag"],
                1000 * r["key"], ", ".join("%.0f" % (1000 * w) for w in r["key_all"]), r["rss_mb"]))
            print(lines[-1], flush=True)
        d = results["default"]
        if d["triangles"] >= 500000 and d["still"] > FRAME_GOAL:
            step, ms, tris, mean, p99 = lighter_build(build, volume, 100, d["triangles"], d["still"])
            comparison = run([os.path.join(build, "lighter_surface_compare"), volume, "100", str(step)],
                             stdout=subprocess.PIPE).stdout
            notes.append("The coarse grid against meshoptimizer at its size (%s):\n\n%s" % (label, comparison))
            notes.append("%s: the lighter surface for a still frame of %.0f ms is the step-%d grid's, %d "
                         "triangles (%.1f %% of the whole), built in %.1f ms; its vertices lie %.2f voxel "
                         "widths from the whole surface on average, %.2f at the 99th percentile." % (
                             label, 1000 * d["still"], step, tris, 100 * tris / d["triangles"], ms, mean, p99))
        else:
            notes.append("%s: %d triangles, a still frame of %.0f ms: the lighter surface is not used." % (
                label, d["triangles"], 1000 * d["still"]))
    write_results(started, load, lines + [""] + notes, args.out or os.path.join(build, "draw_bench.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
