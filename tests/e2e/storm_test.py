#!/usr/bin/python3
"""Storms and hard inputs against the real isoview binary, in its own virtual X server.

    storm_test.py --isoview BIN --make-volume BIN --workdir DIR CASE

CASE is one of:
  storm       thousands of random keys (command keys, digits and others, 'q' aside),
              random drags with every combination of buttons and window resizes on the
              sample volume; the viewer must survive, still rebuild and draw frames, and
              quit with 255 on 'q'.
  huge        a noisy volume whose surface needs far more vertices than the budget: the one
              "WARNING: " line, the viewer still answering keys, peak memory near the budget.
  bad-files   files the viewer loads with a warning or odd voxel sizes: it opens its window,
              answers keys, draws frames and quits with 255.

Input goes through xdotool (the XTEST extension, real keys and buttons). Waiting is on what
the viewer prints, never on a fixed sleep. Peak memory comes from /usr/bin/time -v.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

import e2e_support

TIMEOUT = float(os.environ.get("E2E_TIMEOUT", "120"))
TITLE = "OpenGL Framework"
FPS_LINE = re.compile(r"^\d+\.\d fps \(\d+\.\d{6} secs for 30 frames\)$")
WARNING_FULL = re.compile(r"^WARNING: vertex arrays full: kept (\d+) vertices, dropped the other (\d+) "
                          r"\(budget (\d+) vertices, (\d+) MB\)$")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Viewer:
    """One Xvfb and one isoview (under /usr/bin/time -v) with its output in files."""

    # The GL driver's allocations outlive the viewer: no leak check in the sanitizer build.
    def __init__(self, args, workdir, volume, isovalue, env=None, asan_options="detect_leaks=0"):
        self.workdir = workdir
        self.window = None
        self.fps_toggles = 0
        self.out_path = os.path.join(workdir, "stdout.txt")
        self.err_path = os.path.join(workdir, "stderr.txt")
        # While many virtual X servers start and stop side by side, a new one can lose its
        # socket to an old one's clean-up before the viewer connects: then start afresh.
        for attempt in range(3):
            self.start_xvfb()
            self.env.update({"ASAN_OPTIONS": asan_options}, **(env or {}))
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(["/usr/bin/time", "-v", args.isoview, volume, str(isovalue)],
                                             env=self.env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            while self.alive() and not self.lines():
                time.sleep(0.02)
            if self.alive() or "failed to open display" not in self.stderr() or attempt == 2:
                return
            self.stop()

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb_log = open(os.path.join(self.workdir, "xvfb.log"), "ab")
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                     stdout=self.xvfb_log, stderr=self.xvfb_log)
        os.close(write_end)
        display = b""
        with os.fdopen(read_end, "rb") as r:
            while not display.endswith(b"\n"):
                c = r.read(1)
                if not c:
                    break
                display += c
        check(display.strip(), "Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + display.decode().strip())

    def lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace").split("\n")[:-1]

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def fail(self, what):
        tail = "\n".join(self.lines()[-15:])
        raise Failure("%s\n--- stdout (last lines) ---\n%s\n--- stderr ---\n%s" % (what, tail, self.stderr()[-4000:]))

    def wait_for(self, what, predicate, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if not self.alive():
                self.fail("isoview ended (status %s) while waiting for %s" % (self.proc.returncode, what))
            if time.monotonic() > deadline:
                self.fail("timed out after %.0f s waiting for %s" % (timeout, what))
            time.sleep(0.05)

    def wait_line(self, what, pattern, after=0, timeout=TIMEOUT):
        """Index of the first line from `after` on that matches pattern (a regex)."""
        rx = re.compile(pattern)

        def found():
            for n, line in enumerate(self.lines()[after:], after):
                if rx.search(line):
                    return n + 1
            return None
        return self.wait_for(what, found, timeout) - 1

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True, text=True)
        if r.returncode != 0 and self.alive():
            self.fail("xdotool %s failed: %s" % (" ".join(map(str, args[:12])), r.stderr.strip()))
        return r.stdout

    def find_window(self):
        def found():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE], env=self.env,
                               capture_output=True, text=True)
            return r.stdout.split()[0] if r.returncode == 0 and r.stdout.split() else None
        self.window = self.wait_for("the window", found)
        self.xdotool("windowfocus", "--sync", self.window)
        self.xdotool("mousemove", 320, 240)

    def keys(self, names, delay=1):
        self.xdotool("key", "--delay", delay, *names)
        self.fps_toggles += names.count("f")  # f prints nothing: its state is counted here

    def frames_drawn(self, after):
        """Waits for an fps line after line `after`, turning the print on first if it is off:
        the viewer is still drawing frames."""
        if self.fps_toggles % 2 == 0:
            self.keys(["f"])
        return self.wait_line("an fps line", FPS_LINE.pattern, after)

    def quit(self):
        self.keys(["q"])
        try:
            status = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("isoview did not end after q")
        if status != 255:
            self.fail("isoview ended with %s after q, not 255" % status)

    def peak_rss_kb(self):
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", self.stderr())
        check(m, "no peak memory from /usr/bin/time")
        return int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        self.xvfb_log.close()


# Keys by xdotool keysym name, with the character isoview receives.
COMMAND_KEYS = ["i", "e", "p", "c", "s", "a", "b", "f", "bracketleft", "bracketright", "braceleft", "braceright"]
DIGITS = [str(d) for d in range(10)]
OTHER_KEYS = (["Q", "A", "S", "I", "E", "x", "z", "w", "space", "Return", "Tab", "BackSpace", "Escape", "Delete",
               "comma", "period", "slash", "minus", "equal", "plus", "asterisk", "parenleft", "less",
               "Left", "Right", "Up", "Down", "Home", "End", "Prior", "Next", "Insert",
               "F1", "F2", "F5", "F10", "F12", "ctrl+q", "ctrl+c", "shift+s", "eacute", "udiaeresis"])


def storm_keys(rng, n):
    keys = []
    for _ in range(n):
        pick = rng.random()
        if pick < 0.35:
            keys.append(rng.choice(COMMAND_KEYS))
        elif pick < 0.6:
            keys.append(rng.choice(DIGITS))
        else:
            keys.append(rng.choice(OTHER_KEYS))
    return keys


def storm_drag(rng):
    """One xdotool command chain: the buttons of a random non-empty subset of 1 (left),
    2 (middle) and 3 (right) pressed in a random order and released in another, with moves
    inside and outside the window in between; now and then a wheel click."""
    def move():
        if rng.random() < 0.8:
            return ["mousemove", rng.randrange(0, 640), rng.randrange(0, 480)]
        return ["mousemove", rng.randrange(0, 1280), rng.randrange(0, 1024)]
    buttons = [b for b in (1, 2, 3) if rng.random() < 0.5] or [rng.choice((1, 2, 3))]
    presses = buttons[:]
    rng.shuffle(presses)
    releases = buttons[:]
    rng.shuffle(releases)
    chain = ["mousemove", rng.randrange(0, 640), rng.randrange(0, 480)]
    for b in presses:
        chain += ["mousedown", b] + move()
    for _ in range(rng.randrange(0, 4)):
        chain += move()
    for b in releases:
        chain += ["mouseup", b] + move()
    if rng.random() < 0.1:
        chain += ["click", rng.choice((4, 5))]
    return chain


# Typed after the storm; the three lines they print in a row mark the point where the viewer
# has taken in every key before them (X keeps the order). The first e takes whatever digits
# the storm left.
MARKER_KEYS = ["e", "1", "7", "3", "i", "3", "7", "e", "2", "1", "1", "i"]
MARKER_LINES = ["Setting isovalue to 173", "Setting epsilon to 37", "Setting isovalue to 211"]


def settle(viewer):
    """Brings the viewer to the isosurface at isovalue 100 from arrays, epsilon 0, whatever
    the storm left, and returns the line of the rebuild's "generated N triangles"."""
    viewer.keys(MARKER_KEYS)

    def marker():
        lines = viewer.lines()
        for n in range(len(lines) - 2):
            if lines[n:n + 3] == MARKER_LINES:
                return n + 3
        return None
    end = viewer.wait_for("the marker typed after the storm", marker)
    arrays = True
    for line in viewer.lines()[:end]:
        if line in ("Now using arrays", "Stopped using arrays"):
            arrays = line == "Now using arrays"
    if not arrays:
        viewer.keys(["a"])
        viewer.wait_line("arrays back on", r"^Now using arrays$", end)
    viewer.keys(["s", "e", "1", "0", "0", "i"])
    at = viewer.wait_line("isovalue 100", r"^Setting isovalue to 100$", end)
    return viewer.wait_line("the rebuild after the storm", r"generated \d+ triangles$", at)


def case_storm(args, workdir):
    sample = os.path.join(workdir, "sample.vol")
    subprocess.run([args.make_volume, "sample", sample], check=True, stdout=subprocess.DEVNULL)
    # A budget keeps a storm that selects every voxel as a box from taking the machine.
    viewer = Viewer(args, workdir, sample, 100, {"ISOVIEW_VERTEX_BUDGET": "3000000"})
    try:
        viewer.find_window()
        first = viewer.wait_line("the first surface", r"generated \d+ triangles$")
        triangles = viewer.lines()[first].split("generated ")[1]
        rng = random.Random(args.seed)
        sent_keys = sent_drags = 0
        deadline = time.monotonic() + args.seconds
        while sent_keys < args.keys or sent_drags < args.drags:
            if sent_keys < args.keys:
                batch = storm_keys(rng, min(100, args.keys - sent_keys))
                viewer.keys(batch, delay=0)
                sent_keys += len(batch)
            chain = []
            for _ in range(min(10, args.drags - sent_drags)):
                chain += storm_drag(rng)
                sent_drags += 1
            if chain:
                viewer.xdotool(*chain)
            if rng.random() < 0.3:  # a resize now and then, down to a single pixel
                w, h = rng.choice([(1, 1), (1, 700), (900, 1), (rng.randrange(1, 1600), rng.randrange(1, 1200))])
                viewer.xdotool("windowsize", viewer.window, w, h)
            if not viewer.alive():
                viewer.fail("isoview ended during the storm")
            if time.monotonic() > deadline:
                break
        viewer.xdotool("windowsize", viewer.window, 640, 480, "mousemove", 320, 240)
        sent = time.monotonic()
        print("storm: %d keys and %d drags sent in %.1f s" % (sent_keys, sent_drags, sent - (deadline - args.seconds)))
        at = settle(viewer)
        print("storm: the viewer took the storm in and rebuilt the surface %.1f s later" % (time.monotonic() - sent))
        check(viewer.lines()[at].endswith("generated " + triangles),
              "after the storm the sample's surface at 100 has %r, at start-up %r" % (viewer.lines()[at], triangles))
        viewer.frames_drawn(at)
        viewer.quit()
        print("storm: survived; %d output lines; peak RSS %d KB" % (len(viewer.lines()), viewer.peak_rss_kb()))
    finally:
        viewer.stop()


# In the sanitizer build, freed memory is held back (256 MB by default) to catch late uses,
# and the GL driver frees large buffers every frame: for measuring, hold back little.
MEASURING = "detect_leaks=0:quarantine_size_mb=4"
# The software rasterizer bins each frame into scenes of up to tens of MB and, with its own
# threads, keeps several in flight as the machine's load allows: peak memory then measures
# the scheduling. Rasterizing in the viewer's thread holds one scene, the same in every run.
MEASURING_ENV = {"LP_NUM_THREADS": "0"}


def baseline_rss_kb(args, workdir):
    """Peak memory of the viewer on a 4 x 4 x 4 volume: the program, Mesa and the window."""
    tiny = os.path.join(workdir, "tiny.vol")
    subprocess.run([args.make_volume, "noise", "4", "4", "4", "1", "1", "1", tiny], check=True,
                   stdout=subprocess.DEVNULL)
    sub = os.path.join(workdir, "baseline")
    os.makedirs(sub, exist_ok=True)
    viewer = Viewer(args, sub, tiny, 128, MEASURING_ENV, asan_options=MEASURING)
    try:
        viewer.find_window()
        viewer.frames_drawn(viewer.wait_line("the first fill", r"array vertices used"))
        viewer.quit()
        return viewer.peak_rss_kb()
    finally:
        viewer.stop()


def case_huge(args, workdir):
    n, budget = 128, 1200000
    baseline_kb = baseline_rss_kb(args, workdir)
    noise = os.path.join(workdir, "noise.vol")
    subprocess.run([args.make_volume, "noise", str(n), str(n), str(n), "1", "1", "1", noise], check=True,
                   stdout=subprocess.DEVNULL)
    # Buffer objects give the GL a copy of the arrays of its own, which the software rasterizer
    # keeps in the process; the client arrays add none.
    for path, copies in (("buffers", 1), ("client", 0)):
        sub = os.path.join(workdir, path)
        os.makedirs(sub, exist_ok=True)
        env = dict(MEASURING_ENV, ISOVIEW_VERTEX_BUDGET=str(budget))
        if path == "client":
            env["ISOVIEW_DRAW"] = "client"
        huge_run(args, sub, noise, budget, baseline_kb, copies, env)


def huge_run(args, workdir, noise, budget, baseline_kb, copies, env):
    viewer = Viewer(args, workdir, noise, 128, env, asan_options=MEASURING)
    try:
        viewer.find_window()
        at = viewer.wait_line("the budget's warning", r"^WARNING: ")
        lines = viewer.lines()
        m = WARNING_FULL.match(lines[at])
        check(m, "unexpected warning %r" % lines[at])
        check(int(m.group(1)) == budget and int(m.group(3)) == budget, "kept %s of a budget of %s" % (m.group(1), budget))
        # "Filling ... generated N triangles", "done, N array vertices used ...", the warning.
        generated = int(re.search(r"generated (\d+) triangles$", lines[at - 2]).group(1))
        check(3 * generated == budget + int(m.group(2)), "kept plus dropped is not the whole surface")
        check(lines[at - 1] == "done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)" % budget,
              "the fill's summary does not report the budget: %r" % lines[at - 1])
        # Still answering: points and back, each rebuild reported, then frames.
        viewer.keys(["p"])
        p = viewer.wait_line("the points rebuild", r"^Filling vertex/normal arrays\.\.\. done, \d+ array", at + 1)
        viewer.keys(["s"])
        s = viewer.wait_line("the surface rebuild", r"generated \d+ triangles$", p + 1)
        w = viewer.wait_line("the surface's warning", r"^WARNING: ", s + 1)
        warnings = [l for l in viewer.lines() if l.startswith("WARNING: ")]
        check(len(warnings) == 2, "one warning per fill that passes the budget, not %r" % warnings)
        viewer.frames_drawn(w)
        viewer.quit()
        rss = viewer.peak_rss_kb()
        budget_kb = budget * 24 // 1024
        whole_kb = 3 * generated * 24 // 1024
        print("huge (%s): surface of %d triangles (%d KB of arrays) kept to %d vertices (%d KB); isoview peak RSS "
              "%d KB, %d KB on a 4 x 4 x 4 volume" % (os.path.basename(workdir), generated, whole_kb, budget,
                                                      budget_kb, rss, baseline_kb))
        # Above the program's own memory: the arrays, the GL driver's copy of what it draws
        # (up to as much again), its scene of the frame (tens of MB), the 2 MB grid and the
        # fill's bookkeeping, and the buffer objects' copies. Far less than the whole surface.
        allowed_kb = baseline_kb + (2 + copies) * budget_kb + args.overhead_mb * 1024
        check(rss < allowed_kb, "peak RSS %d KB, more than the %d KB allowed" % (rss, allowed_kb))
        check(whole_kb > allowed_kb, "the surface is too small to tell a kept budget from none")
    finally:
        viewer.stop()


def case_bad_files(args, workdir):
    head = b"line 1\nline 2\nline 3\nline 4\n"
    tail = b"line 7\nline 8\nline 9\nline 10\n"
    blob = bytes(max(0, 200 - 12 * (abs(i % 5 - 2) + abs(i // 5 % 5 - 2) + abs(i // 25 - 2))) for i in range(125))
    cases = [
        ("a header only: the warning, a grid of zeros", head + b"dimensions 4 4 4\nspacing 1 1 1\n" + tail,
         ["4 x 4 x 4 voxels", "voxel sizes: 1.000, 1.000, 1.000", "WARNING: not all data could be read!"]),
        ("NaN voxel sizes", head + b"dimensions 5 5 5\nspacing nan nan nan\n" + tail + blob,
         ["5 x 5 x 5 voxels", "voxel sizes: nan, nan, nan"]),
        ("voxel sizes 0", head + b"dimensions 5 5 5\nspacing 0 0 0\n" + tail + blob,
         ["5 x 5 x 5 voxels", "voxel sizes: 0.000, 0.000, 0.000"]),
        ("infinite and negative voxel sizes", head + b"dimensions 5 5 5\nspacing inf -1 1\n" + tail + blob,
         ["5 x 5 x 5 voxels", "voxel sizes: inf, -1.000, 1.000"]),
        ("an empty file: an empty grid", b"", ["0 x 0 x 0 voxels", "voxel sizes: 0.000, 0.000, 0.000"]),
    ]
    for n, (why, content, expected) in enumerate(cases):
        sub = os.path.join(workdir, "case%d" % n)
        os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, "bad.vol")
        with open(path, "wb") as f:
            f.write(content)
        viewer = Viewer(args, sub, path, 100)
        try:
            viewer.find_window()
            viewer.wait_line("the first fill", r"array vertices used")
            lines = viewer.lines()
            check(lines[0] == "Reading " + path, "%s: first line %r" % (why, lines[0]))
            check(lines[1:1 + len(expected)] == expected, "%s: reader said %r" % (why, lines[1:1 + len(expected)]))
            check(lines[1 + len(expected)] == "Iso-value = 100", "%s: %r" % (why, lines[1 + len(expected)]))
            # Every mode, immediate mode too, and a drag of each kind.
            start = len(viewer.lines())
            viewer.keys(["p", "c", "a", "p", "c", "s", "a", "2", "5", "5", "e", "c"])
            viewer.wait_line("arrays back on", r"^Now using arrays$", start)
            viewer.xdotool("mousemove", 300, 200, "mousedown", 1, "mousemove", 400, 100, "mouseup", 1,
                           "mousedown", 3, "mousemove", 300, 400, "mouseup", 3)
            viewer.frames_drawn(start)
            viewer.quit()
            print("bad-files: %s: survived" % why)
        except Failure as e:
            raise Failure("%s: %s" % (why, e))
        finally:
            viewer.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--isoview", required=True)
    p.add_argument("--make-volume", required=True)
    p.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keys", type=int, default=3000)
    p.add_argument("--drags", type=int, default=300)
    p.add_argument("--seconds", type=float, default=90, help="stop sending input after this long")
    p.add_argument("--overhead-mb", type=int, default=96,
                   help="memory allowed above the vertex budget in the huge case")
    p.add_argument("case", choices=["storm", "huge", "bad-files"])
    args = p.parse_args()
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print("storm_test: %s is missing (test.sh installs it)" % tool)
            return 1
    if not os.path.exists("/usr/bin/time"):
        print("storm_test: /usr/bin/time is missing (test.sh installs the time package)")
        return 1
    workdir = e2e_support.make_test_folder("storm-" + args.case, args.workdir)
    try:
        {"storm": case_storm, "huge": case_huge, "bad-files": case_bad_files}[args.case](args, workdir)
    except Failure as e:
        print("storm_test %s: FAILED: %s" % (args.case, e))
        return 1
    print("storm_test %s: passed" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
