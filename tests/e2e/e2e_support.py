"""Runs the real isoview binary in its own virtual X server and drives it as a user would.

Each Viewer owns one Xvfb (which picks a free display itself) and one isoview process whose
standard output and error go to files in the test's work directory. Input goes through
xdotool (the XTEST extension, as real keys and buttons), pictures come from xwd. Waiting is
always on what the program prints, never on a fixed sleep.
"""
import array
import atexit
import collections
import json
import os
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

# Generous: they only matter when something is wrong, and a loaded 2-core machine running
# the sanitizer build is slow.
TIMEOUT = float(os.environ.get("E2E_TIMEOUT", "60"))

FPS_LINE = re.compile(r"^\d+\.\d fps \(\d+\.\d{6} secs for 30 frames\)$")
WINDOW_TITLE = "OpenGL Framework"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(predicate, what, timeout=TIMEOUT, step=0.02):
    """Polls predicate() until it returns something true; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


# ---------------------------------------------------------------------------------------------
# The test's own folder
# ---------------------------------------------------------------------------------------------

KEEP_TEST_FILES = os.environ.get("ISOVIEW_KEEP_TEST_FILES") == "1"


def make_test_folder(name, workdir=None):
    """Returns the folder the test's files go in.

    Given a workdir, that folder, emptied first and kept afterwards. Otherwise a new folder
    isoview-test-NAME-XXXXXX under $TMPDIR (else /tmp), removed when the script exits, whether
    the test passed or failed, unless ISOVIEW_KEEP_TEST_FILES=1 keeps it and prints where."""
    if workdir:
        workdir = os.path.abspath(workdir)
        remove_tree(workdir)
        os.makedirs(workdir)
        return workdir
    folder = tempfile.mkdtemp(prefix="isoview-test-%s-" % name, dir=os.environ.get("TMPDIR") or "/tmp")
    atexit.register(end_test_folder, folder)
    # Stopped by SIGTERM or SIGHUP, the script ends as by sys.exit, its clean-up run (SIGINT
    # already raises KeyboardInterrupt); a signal it ignores or handles stays so.
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_DFL:
            signal.signal(number, lambda n, _: sys.exit(128 + n))
    return folder


def end_test_folder(folder):
    if KEEP_TEST_FILES:
        print("ISOVIEW_KEEP_TEST_FILES=1: the test files are kept in %s" % folder, flush=True)
    else:
        remove_tree(folder)


def remove_tree(path):
    """Removes path and everything in it, folders a test left unreadable or unwritable too."""
    if os.path.isdir(path) and not os.path.islink(path):
        try:
            os.chmod(path, stat.S_IRWXU)
            names = os.listdir(path)
        except OSError:
            names = []
        for name in names:
            remove_tree(os.path.join(path, name))
        try:
            os.rmdir(path)
        except OSError:
            pass
    elif os.path.lexists(path):
        try:
            os.unlink(path)
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# Volume files and what the viewer must make of them
# ---------------------------------------------------------------------------------------------

class Volume:
    def __init__(self, nx, ny, nz, sizes, data):
        self.nx, self.ny, self.nz = nx, ny, nz
        self.sizes = sizes
        self.data = bytes(data)

    def write(self, path, header=None):
        if header is None:
            header = ("e2e test volume\nwritten by the end-to-end tests\nx fastest, then y, then z\n"
                      "no comment\ndimensions %d %d %d\nspacing %g %g %g\ntype uchar\nencoding raw\n"
                      "bytes %d\nend of header\n" % (self.nx, self.ny, self.nz, *self.sizes, len(self.data)))
        with open(path, "wb") as f:
            f.write(header.encode())
            f.write(self.data)
        return path

    def selected(self, isovalue, epsilon):
        """Voxels with |value - isovalue| <= epsilon: one point, or one box of 24 vertices, each."""
        counts = collections.Counter(self.data)
        return sum(n for v, n in counts.items() if abs(v - isovalue) <= epsilon)

    def triangles(self, isovalue):
        """Marching-tetrahedra triangle count: six tetrahedra around the cell diagonal 0-7; one
        with one or three corners at or below the isovalue gives one triangle, with two it gives
        two. Counted here from the case rule alone, independently of the viewer's code."""
        tetrahedra = ((0, 1, 3, 7), (0, 2, 6, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 4, 5, 7), (0, 4, 6, 7))
        per_tetra = (0, 1, 1, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 1, 1, 0)
        per_mask = []
        for mask in range(256):
            n = 0
            for t in tetrahedra:
                case = sum(1 << b for b, corner in enumerate(t) if mask >> corner & 1)
                n += per_tetra[case]
            per_mask.append(n)
        nx, ny, nz = self.nx, self.ny, self.nz
        below = bytes(1 if v <= isovalue else 0 for v in self.data)
        total = 0
        for k in range(nz - 1):
            for j in range(ny - 1):
                base = [(j + dj + (k + dk) * ny) * nx for dk in (0, 1) for dj in (0, 1)]
                for i in range(nx - 1):
                    # corner c is voxel (i + bit 0, j + bit 1, k + bit 2)
                    mask = 0
                    for c in range(8):
                        mask |= below[base[c >> 1] + i + (c & 1)] << c
                    total += per_mask[mask]
        return total


def two_blobs(nx=40, ny=32, nz=24, sizes=(1.25, 1.0, 1.5)):
    """Two overlapping round blobs, falling from 255 at their centres to 0: a closed smooth
    surface at every level from 1 to 254, seen from all sides by the initial camera."""
    wx, wy, wz = nx * sizes[0], ny * sizes[1], nz * sizes[2]
    blobs = ((0.38 * wx, 0.45 * wy, 0.5 * wz, 0.33 * wx), (0.66 * wx, 0.58 * wy, 0.45 * wz, 0.25 * wx))
    data = bytearray(nx * ny * nz)
    idx = 0
    for k in range(nz):
        z = (k + 0.5) * sizes[2]
        for j in range(ny):
            y = (j + 0.5) * sizes[1]
            for i in range(nx):
                x = (i + 0.5) * sizes[0]
                f = 0.0
                for cx, cy, cz, r in blobs:
                    d = ((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) ** 0.5
                    f = max(f, 1.0 - d / r)
                data[idx] = max(0, min(255, int(255 * f)))
                idx += 1
    return Volume(nx, ny, nz, sizes, data)


def write_nifti(path, nx, ny, nz, data, sizes=(1.0, 1.0, 1.0), int16=False):
    """A NIfTI-1 file of unsigned 8-bit voxels (signed 16-bit with int16, as a CT's Hounsfield
    units), x fastest, as a scanner's software writes one: the 348-byte header, its magic, an
    empty extension, then the data at offset 352."""
    header = bytearray(352)
    struct.pack_into("<i", header, 0, 348)
    struct.pack_into("<8h", header, 40, 3, nx, ny, nz, 1, 1, 1, 1)  # dim
    struct.pack_into("<hh", header, 70, *((4, 16) if int16 else (2, 8)))  # DT_INT16 or DT_UINT8, bits per voxel
    struct.pack_into("<8f", header, 76, 1.0, sizes[0], sizes[1], sizes[2], 0, 0, 0, 0)  # pixdim
    struct.pack_into("<fff", header, 108, 352.0, 1.0, 0.0)  # vox_offset, scl_slope, scl_inter
    header[123] = 2  # xyzt_units: millimetres
    header[344:348] = b"n+1\0"
    with open(path, "wb") as f:
        f.write(bytes(header) + (struct.pack("<%dh" % len(data), *data) if int16 else bytes(data)))


# ---------------------------------------------------------------------------------------------
# Screenshots
# ---------------------------------------------------------------------------------------------

BACKGROUND = (178, 178, 255)  # clear colour (0.7, 0.7, 1.0)


class Picture:
    """A screenshot as 0xRRGGBB integers, row by row from the top."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    def at(self, x, y):
        p = self.pixels[y * self.width + x]
        return (p >> 16 & 255, p >> 8 & 255, p & 255)

    def colours(self):
        return collections.Counter(self.pixels)

    def where(self, keep):
        """(count, bounding box x0, y0, x1, y1) of the pixels whose (r, g, b) keep() accepts."""
        wanted = {p for p in set(self.pixels) if keep((p >> 16 & 255, p >> 8 & 255, p & 255))}
        n, x0, y0, x1, y1 = 0, self.width, self.height, -1, -1
        w = self.width
        for y in range(self.height):
            row = self.pixels[y * w:(y + 1) * w]
            xs = [x for x, p in enumerate(row) if p in wanted]
            if xs:
                n += len(xs)
                x0, x1 = min(x0, xs[0]), max(x1, xs[-1])
                y0 = min(y0, y)
                y1 = y
        return n, (x0, y0, x1, y1)

    def crop(self, x0, y0, width, height):
        return Picture(width, height, [p for y in range(y0, y0 + height)
                                       for p in self.pixels[y * self.width + x0:y * self.width + x0 + width]])

    def differing_where(self, other, keep):
        """Pixels that keep() accepts in one picture and not in the other."""
        colours = set(self.pixels) | set(other.pixels)
        wanted = {p for p in colours if keep((p >> 16 & 255, p >> 8 & 255, p & 255))}
        return sum(1 for a, b in zip(self.pixels, other.pixels) if (a in wanted) != (b in wanted))

    def differing(self, other):
        return sum(1 for a, b in zip(self.pixels, other.pixels) if a != b)

    def save_png(self, path):
        raw = bytearray()
        for y in range(self.height):
            raw.append(0)
            for p in self.pixels[y * self.width:(y + 1) * self.width]:
                raw += bytes((p >> 16 & 255, p >> 8 & 255, p & 255))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
            f.write(chunk(b"IEND", b""))


def read_png(path):
    """An 8-bit RGB or RGBA PNG, not interlaced, as a Picture (the alpha left out)."""
    with open(path, "rb") as f:
        blob = f.read()
    check(blob[:8] == b"\x89PNG\r\n\x1a\n", "%s is not a PNG" % path)
    pos, header, packed = 8, None, b""
    while pos + 8 <= len(blob):
        length, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", blob[pos + 8:pos + 21])
        elif kind == b"IDAT":
            packed += blob[pos + 8:pos + 8 + length]
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0,
          "%s: %d bits, colour type %d, interlace %d" % (path, depth, colour, interlace))
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(packed), width * step
    above, pixels = bytearray(stride), []
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride) if kind else ():  # the five filters, undone byte by byte
            a = row[i - step] if i >= step else 0
            b, c = above[i], above[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        pixels.extend(row[x] << 16 | row[x + 1] << 8 | row[x + 2] for x in range(0, stride, step))
        above = row
    return Picture(width, height, pixels)


def parse_xwd(blob):
    """A 24- or 32-bit TrueColor ZPixmap dump, as xwd writes for an Xvfb screen of depth 24."""
    fields = struct.unpack(">25I", blob[:100])
    header_size, version, fmt, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    check(version == 7 and fmt == 2 and bits_per_pixel == 32,
          "unexpected xwd dump: version %d format %d, %d bits a pixel" % (version, fmt, bits_per_pixel))
    check((red_mask, green_mask, blue_mask) == (0xFF0000, 0xFF00, 0xFF),
          "unexpected xwd colour masks %x %x %x" % (red_mask, green_mask, blue_mask))
    start = header_size + 12 * ncolors
    pixels = array.array("I")
    for y in range(height):
        row = array.array("I", blob[start + y * bytes_per_line:start + y * bytes_per_line + 4 * width])
        if (byte_order == 1) != (struct.pack("=I", 1) == struct.pack(">I", 1)):
            row.byteswap()
        pixels.extend(row)
    return Picture(width, height, [p & 0xFFFFFF for p in pixels])


# ---------------------------------------------------------------------------------------------
# The virtual X server and the viewer
# ---------------------------------------------------------------------------------------------

class Xvfb:
    def __init__(self, workdir, screen="1024x768x24"):
        read_end, write_end = os.pipe()
        self.log = open(os.path.join(workdir, "xvfb.log"), "wb")
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                                      "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(write_end,), stdout=self.log, stderr=self.log)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + TIMEOUT
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                os.close(read_end)
                self.stop()
                raise Failure("Xvfb did not start (see xvfb.log)")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Viewer:
    """One isoview run in its own X server. Output lines are read in order with next_line();
    the frame-rate lines are kept apart when fps is on, as the test's frame clock."""

    def __init__(self, binary, args, workdir, name="viewer", wrapper=(), env=None):
        self.workdir = workdir
        self.name = name
        self.x = Xvfb(workdir)
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self.x.display
        # The GL driver's allocations live until exit and come from a module unloaded by then.
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.env.update(env or {})
        self.stdout_path = os.path.join(workdir, name + ".stdout")
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.argv = list(wrapper) + [binary] + list(args)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # A group of its own, so that a wrapper (apitrace) and the viewer under it end together.
            self.proc = subprocess.Popen(self.argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=self.env, cwd=workdir, start_new_session=True)
        self.consumed = 0      # lines of stdout handed out so far (fps lines included)
        self.fps_lines = []    # frame-rate lines seen so far
        self.fps_expected = False  # a frame-rate line is a failure until the test turns it on
        self.window = None
        self.shots = 0

    # --- output -------------------------------------------------------------------------------

    def lines(self):
        """The complete lines printed so far."""
        with open(self.stdout_path, "rb") as f:
            text = f.read().decode(errors="replace")
        return text.split("\n")[:-1]

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def next_line(self, what="the next line", timeout=TIMEOUT):
        """The next line that is not a frame-rate line; waits for it."""
        def ready():
            lines = self.lines()
            while self.consumed < len(lines):
                line = lines[self.consumed]
                self.consumed += 1
                if FPS_LINE.match(line):
                    check(self.fps_expected, "a frame-rate line with the print off: %r" % line)
                    self.fps_lines.append(line)
                    continue
                return [line]
            if self.proc.poll() is not None:
                raise Failure("isoview exited with %s while waiting for %s; output:\n%s%s"
                              % (self.proc.returncode, what, self.stdout(), self.stderr()))
            return None
        return wait_until(ready, what, timeout)[0]

    def expect(self, *expected):
        """The next lines, other than frame-rate lines, must be exactly these (strings, or
        compiled patterns to match whole); returns the match objects of the patterns."""
        matches = []
        for e in expected:
            line = self.next_line(repr(e.pattern if hasattr(e, "pattern") else e))
            if hasattr(e, "fullmatch"):
                m = e.fullmatch(line)
                check(m, "expected a line matching %r, got %r" % (e.pattern, line))
                matches.append(m)
            else:
                check(line == e, "expected %r, got %r" % (e, line))
        return matches

    def expect_rebuild(self, vertices, triangles=None):
        """One rebuild of the arrays: the fill messages with these counts."""
        if triangles is None:
            self.expect("Filling vertex/normal arrays... done, %d array vertices used "
                        "(1 per point, 4 per quad, 3 per triangle)" % vertices)
        else:
            self.expect("Filling vertex/normal arrays... generated %d triangles" % triangles,
                        "done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)" % vertices)

    def fps_count(self):
        lines = self.lines()
        return sum(1 for line in lines if FPS_LINE.match(line))

    def frames(self, windows=2):
        """Waits until the frame-rate print (which must be on) has reported this many more
        30-frame windows. Input sent before the call is in every frame of the last window."""
        target = self.fps_count() + windows

        def done():
            if self.proc.poll() is not None:
                raise Failure("isoview exited with %s while frames were awaited" % self.proc.returncode)
            return self.fps_count() >= target
        wait_until(done, "%d more frame-rate lines" % windows)

    # --- window and input ---------------------------------------------------------------------

    def xdotool(self, *args):
        result = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        check(result.returncode == 0, "xdotool %s failed: %s" % (" ".join(map(str, args)),
                                                                  result.stderr.decode()))
        return result.stdout.decode()

    def find_window(self):
        def found():
            if self.proc.poll() is not None:
                raise Failure("isoview exited with %s before its window appeared; output:\n%s%s"
                              % (self.proc.returncode, self.stdout(), self.stderr()))
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % WINDOW_TITLE],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ids = r.stdout.split()
            return ids[0].decode() if ids else None
        self.window = wait_until(found, "the window %r" % WINDOW_TITLE)
        # No window manager: give the window the keyboard and put the pointer in it.
        self.xdotool("windowfocus", "--sync", self.window)
        self.xdotool("mousemove", 320, 240)
        return self.window

    def geometry(self):
        out = self.xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def resize(self, width, height):
        self.xdotool("windowsize", "--sync", self.window, width, height)

    def keys(self, *names):
        """Presses and releases each key in turn (X keysym names: 1, i, bracketright, ...)."""
        self.xdotool("key", "--clearmodifiers", *names)

    def drag(self, button, start, end, steps=8):
        """Presses button at start, moves to end in steps, releases it (window pixels; the
        window sits at the screen's origin)."""
        args = ["mousemove", start[0], start[1], "mousedown", button]
        for s in range(1, steps + 1):
            args += ["mousemove", start[0] + (end[0] - start[0]) * s // steps,
                     start[1] + (end[1] - start[1]) * s // steps]
        args += ["mouseup", button]
        self.xdotool(*args)

    def screenshot(self, label):
        """The window's picture now; also saved as a PNG in the work directory."""
        r = subprocess.run(["xwd", "-silent", "-id", self.window], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        check(r.returncode == 0, "xwd failed: %s" % r.stderr.decode())
        picture = parse_xwd(r.stdout)
        self.shots += 1
        picture.save_png(os.path.join(self.workdir, "%s-%02d-%s.png" % (self.name, self.shots, label)))
        return picture

    # --- the end ------------------------------------------------------------------------------

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("isoview did not exit within %.0f s" % timeout)

    def quit(self):
        """Presses q; the viewer must end at once with status 255."""
        self.keys("q")
        status = self.wait_exit()
        check(status == 255, "q: exit status %s, expected 255" % status)
        rest = [line for line in self.lines()[self.consumed:] if not (self.fps_expected and FPS_LINE.match(line))]
        check(rest == [], "printed before quitting, unexpected: %s" % rest)
        tail = self.stdout().rsplit("\n", 1)[-1]
        check(tail == "", "an unfinished line at the exit: %r" % tail)

    def check_clean_stderr(self):
        err = self.stderr()
        check(err == "", "isoview wrote to standard error:\n" + err)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.x.stop()


def run_plain(binary, args, workdir, env=None, timeout=TIMEOUT):
    """Runs isoview to its end without input: (status, stdout, stderr)."""
    e = dict(os.environ)
    e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    for k, v in (env or {}).items():  # None removes a variable
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    r = subprocess.run([binary] + list(args), env=e, cwd=workdir, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def validate_glb(path, node_modules):
    """The Khronos glTF validator's issues on the file (a dict), or None with the reason when
    it could not run."""
    script = ("const v = require('gltf-validator'); const fs = require('fs');"
              "v.validateBytes(new Uint8Array(fs.readFileSync(process.argv[1])))"
              ".then(r => console.log(JSON.stringify(r.issues)))"
              ".catch(e => { console.error(String(e)); process.exit(1); });")
    env = dict(os.environ, NODE_PATH=node_modules)
    p = subprocess.run(["node", "-e", script, path], capture_output=True, text=True, env=env, timeout=300)
    if p.returncode != 0:
        return None, p.stderr
    return json.loads(p.stdout), ""


def admesh(path):
    """admesh's figures for an STL file: facets, parts, reversed and backwards edges, normals
    fixed, degenerate facets, volume (None where it did not say)."""
    p = subprocess.run(["admesh", path], capture_output=True, text=True, timeout=300)
    stats = {}
    for key in ("Number of facets", "Number of parts", "Facets reversed", "Backwards edges", "Normals fixed",
                "Degenerate facets"):
        m = re.search(re.escape(key) + r"\s*:\s*(\d+)", p.stdout)
        stats[key] = int(m.group(1)) if m else None
    m = re.search(r"Volume\s*:\s*(-?[\d.]+)", p.stdout)
    stats["Volume"] = float(m.group(1)) if m else None
    return stats
