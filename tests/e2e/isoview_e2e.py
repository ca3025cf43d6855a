"""End-to-end tests of the isoview binary: each case runs the real program in its own virtual X
server, types keys and drags the mouse through xdotool, and checks what it prints, its exit
status and screenshots of its window.

    isoview_e2e.py --list
    isoview_e2e.py --isoview BUILD/isoview --workdir DIR CASE
"""
import argparse
import math
import os
import re
import struct
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (BACKGROUND, FPS_LINE, KEEP_TEST_FILES, TIMEOUT, Failure, Viewer, Xvfb, check,  # noqa: E402
                         make_test_folder, parse_xwd, read_png, run_plain, two_blobs, wait_until)

CASES = {}

# The plain path: client arrays, the whole surface, every frame drawn in full.
PLAIN = {"ISOVIEW_DRAW": "client", "ISOVIEW_LOD": "0", "ISOVIEW_STILL": "redraw"}


def case(function):
    CASES[function.__name__] = function
    return function


class Context:
    def __init__(self, isoview, workdir, make_volume=None, gl_out_of_memory=None, gl_slow_frames=None,
                 gl_maps_fail=None, isosurf=None, isoconvert=None):
        self.isoview = isoview
        self.isosurf = isosurf                    # the tool that draws the picture offscreen
        self.isoconvert = isoconvert              # the tool that converts scans, label volumes among them
        self.workdir = workdir
        self.make_volume = make_volume            # the tool that writes the sample volume
        self.gl_out_of_memory = gl_out_of_memory  # preloaded: a GL whose buffer objects have no room
        self.gl_slow_frames = gl_slow_frames      # preloaded: a GL whose every array draw takes seconds
        self.gl_maps_fail = gl_maps_fail          # preloaded: a GL whose buffer objects cannot be mapped
        self.viewers = []

    def volume(self, vol=None, name="blobs.vol"):
        vol = vol or two_blobs()
        path = vol.write(os.path.join(self.workdir, name))
        return vol, path

    def viewer(self, args, **kw):
        v = Viewer(self.isoview, args, self.workdir, name="run%d" % (len(self.viewers) + 1), **kw)
        self.viewers.append(v)
        return v


def start(ctx, vol, path, iso, fps=False, **kw):
    """Starts the viewer on path at iso and reads up to the first frame's fill; with fps, turns
    the frame-rate print on and waits for its first line, so frames() can be used."""
    v = ctx.viewer([path, str(iso)], **kw)
    v.expect("Reading %s" % path, "%d x %d x %d voxels" % (vol.nx, vol.ny, vol.nz),
             "voxel sizes: %.3f, %.3f, %.3f" % vol.sizes, "Iso-value = %d" % (iso % 256))
    n = vol.triangles(iso % 256)
    v.expect_rebuild(3 * n, n)
    v.find_window()
    if fps:
        v.fps_expected = True
        v.keys("f")
        v.frames(2)
    return v


# --- pixel classes: the clear colour, the pure axis colours, and the volume's shades of red ----

def is_background(c):
    return abs(c[0] - BACKGROUND[0]) <= 1 and abs(c[1] - BACKGROUND[1]) <= 1 and c[2] == 255


AXES = {0xFF0000: "red", 0x00FF00: "green", 0x0000FF: "blue"}


def is_volume_red(c):
    """Colour (0.6, 0, 0) lit or unlit: red only, and never the full red of the x axis."""
    return c[1] == 0 and c[2] == 0 and 0 < c[0] < 255


def red_shades(picture):
    return sorted({p >> 16 for p in picture.colours() if is_volume_red((p >> 16, p >> 8 & 255, p & 255))})


def axis_pixels(picture):
    colours = picture.colours()
    return {name: colours.get(rgb, 0) for rgb, name in AXES.items()}


def check_only_axes(picture, what):
    strays = {"%06x" % p: n for p, n in picture.colours().items()
              if p not in AXES and not is_background((p >> 16, p >> 8 & 255, p & 255))}
    check(not strays, "%s: colours other than the background and the axes: %s" % (what, strays))
    counts = axis_pixels(picture)
    check(all(n >= 10 for n in counts.values()), "%s: not all three axes are drawn: %s" % (what, counts))


def check_lit_surface(picture, what, fraction=0.03):
    n, box = picture.where(is_volume_red)
    shades = red_shades(picture)
    check(n > fraction * picture.width * picture.height, "%s: only %d red pixels" % (what, n))
    check(len(shades) >= 8, "%s: a lit surface has many shades of red, got %s" % (what, shades))
    return n, box


def check_differ(a, b, what, fraction=0.01):
    d = a.differing(b)
    check(d > fraction * a.width * a.height, "%s: only %d pixels differ" % (what, d))


def check_same(a, b, what):
    d = a.differing(b)
    check(d == 0, "%s: %d pixels differ" % (what, d))


# --- command line -----------------------------------------------------------------------------

@case
def usage(ctx):
    """Wrong argument counts print the usage line and exit 0; GLUT's own options are taken out
    first; without an X display the program fails before the usage line, and says what to do."""
    x = Xvfb(ctx.workdir)
    try:
        env = {"DISPLAY": x.display}
        vol, path = ctx.volume()
        for args in ([], ["only-one"], [path, "100", "extra"], ["-sync"], ["-sync", path]):
            status, out, err = run_plain(ctx.isoview, args, ctx.workdir, env)
            check((status, out, err) == (0, "usage: %s datafile isovalue\n" % ctx.isoview, ""),
                  "args %s: status %s, stdout %r, stderr %r" % (args, status, out, err))
    finally:
        x.stop()
    # freeglut's own failure and status, then one line on what to do without a display; a
    # display named but not there is the same (no server takes a number that high).
    hint = "isoview needs an X display; without one, ./run.sh takes a screenshot instead\n"
    for display in (None, ":32761"):
        for args in ([], [path, "100"]):
            status, out, err = run_plain(ctx.isoview, args, ctx.workdir, env={"DISPLAY": display})
            expected = "freeglut (%s): failed to open display '%s'\n" % (ctx.isoview, display or "") + hint
            check((status, out, err) == (1, "", expected),
                  "DISPLAY %r, args %s: status %s, stdout %r, stderr %r (GLUT must fail first)"
                  % (display, args, status, out, err))


@case
def unopenable_file(ctx):
    """A volume that cannot be opened: one line on stdout, the reason on stderr, status 255."""
    x = Xvfb(ctx.workdir)
    try:
        env = {"DISPLAY": x.display}
        os.makedirs(os.path.join(ctx.workdir, "a-directory"), exist_ok=True)
        for name in ("no-such-file.vol", "a-directory"):
            status, out, err = run_plain(ctx.isoview, [name, "100"], ctx.workdir, env)
            check(status == 255, "%s: exit status %s, expected 255" % (name, status))
            check(out == "Reading %s\n" % name, "%s: stdout %r" % (name, out))
            check(err == "read_volume(): Could not open file '%s' for reading!\n" % name,
                  "%s: stderr %r" % (name, err))
    finally:
        x.stop()


# --- start-up and the first frame -------------------------------------------------------------

@case
def startup(ctx):
    """Load messages, the isovalue argument's low 8 bits, the first frame's fill, the window,
    and the picture: clear colour, the lit red surface, the three axes; q ends with 255."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 300, fps=True)  # 300 is 44 in 8 bits
    check(v.geometry() == (0, 0, 640, 480), "window geometry %s, expected 640x480 at 0,0" % (v.geometry(),))
    shot = v.screenshot("surface")
    check((shot.width, shot.height) == (640, 480), "screenshot size %dx%d" % (shot.width, shot.height))
    for corner in ((0, 0), (639, 0), (0, 479), (639, 479)):
        check(is_background(shot.at(*corner)), "corner %s is %s, not the clear colour" % (corner, shot.at(*corner)))
    check_lit_surface(shot, "surface at 44")
    counts = axis_pixels(shot)
    check(all(n >= 10 for n in counts.values()), "the three axes: %s" % counts)
    v.quit()
    v.check_clean_stderr()


@case
def scanner_frame_lines(ctx):
    """A volume file whose third and fourth lines carry a scan's origin and direction, as
    isoconvert writes them at their longest, loads as the same grid: the same messages, the
    same first frame's fill and the same picture as the file without them."""
    vol, plain = ctx.volume()
    number = "-1.2345678901234567e-300"  # %.17g's longest
    header = ("isoview volume\nsource: a scan\norigin %s %s %s units mm\ndirection %s\n"
              "dimensions %d %d %d\nspacing %g %g %g\ntype uchar\nencoding raw\nbytes %d\nend of header\n"
              % (number, number, number, " ".join([number] * 9), vol.nx, vol.ny, vol.nz, *vol.sizes,
                 len(vol.data)))
    check(all(len(line) <= 253 for line in header.split("\n")), "a header line past 253 characters")
    framed = vol.write(os.path.join(ctx.workdir, "framed.vol"), header)
    shots = []
    for path in (plain, framed):
        v = start(ctx, vol, path, 128, fps=True, env=PLAIN)  # drawn frames, not the window before them
        shots.append(v.screenshot(os.path.basename(path)))
        v.quit()
        v.check_clean_stderr()
    check_same(shots[0], shots[1], "the picture of the file with scanner-frame lines")


@case
def memory_budget_warning(ctx):
    """A fill cut by the vertex budget warns on stdout and the viewer goes on drawing."""
    vol, path = ctx.volume()
    v = ctx.viewer([path, "100"], env={"ISOVIEW_VERTEX_BUDGET": "1200"})
    n = vol.triangles(100)
    v.expect("Reading %s" % path, "%d x %d x %d voxels" % (vol.nx, vol.ny, vol.nz),
             "voxel sizes: %.3f, %.3f, %.3f" % vol.sizes, "Iso-value = 100",
             "Filling vertex/normal arrays... generated %d triangles" % n,
             "done, 1200 array vertices used (1 per point, 4 per quad, 3 per triangle)",
             "WARNING: vertex arrays full: kept 1200 vertices, dropped the other %d "
             "(budget 1200 vertices, 0 MB)" % (3 * n - 1200))
    v.find_window()
    v.fps_expected = True
    v.keys("f")
    v.frames(2)
    shot = v.screenshot("cut-surface")
    check(shot.where(is_volume_red)[0] > 0, "the kept part of the surface is not drawn")
    v.quit()
    v.check_clean_stderr()


# --- keys -------------------------------------------------------------------------------------

@case
def keys_isovalue_epsilon(ctx):
    """Typed numbers with i and e, the step keys and their clamps, the mode keys, digits kept
    across other keys, long numbers, and keys that must do nothing; each message and rebuild
    is checked against counts made here from the volume itself."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100)

    def surface(iso):
        n = vol.triangles(iso)
        v.expect_rebuild(3 * n, n)

    def points(iso, eps):
        v.expect_rebuild(vol.selected(iso, eps))

    def boxes(iso, eps):
        v.expect_rebuild(24 * vol.selected(iso, eps))

    v.keys("1", "3", "0", "i")
    v.expect("Setting isovalue to 130")
    surface(130)
    v.keys("i")  # no digits typed: 0
    v.expect("Setting isovalue to 0")
    surface(0)
    v.keys("2", "5", "0", "i")
    v.expect("Setting isovalue to 250")
    surface(250)
    for _ in range(2):  # up to 255, then held there, printed and rebuilt all the same
        v.keys("bracketright")
        v.expect("Setting isovalue to 255")
        surface(255)
    v.keys("5", "i")
    v.expect("Setting isovalue to 5")
    surface(5)
    for _ in range(2):
        v.keys("bracketleft")
        v.expect("Setting isovalue to 0")
        surface(0)
    v.keys("7", "0", "i")
    v.expect("Setting isovalue to 70")
    surface(70)
    v.keys("bracketright")
    v.expect("Setting isovalue to 80")
    surface(80)

    v.keys("p")
    points(80, 0)
    v.keys("p")  # the mode already shown is rebuilt again
    points(80, 0)
    v.keys("3", "0", "0", "e")  # 300 is 44 in 8 bits
    v.expect("Setting epsilon to 44")
    points(80, 44)
    v.keys("braceleft")
    v.expect("Setting epsilon to 42")
    points(80, 42)
    v.keys("2", "5", "4", "e")
    v.expect("Setting epsilon to 254")
    points(80, 254)
    for _ in range(2):
        v.keys("braceright")
        v.expect("Setting epsilon to 255")
        points(80, 255)
    v.keys("1", "e")
    v.expect("Setting epsilon to 1")
    points(80, 1)
    for _ in range(2):
        v.keys("braceleft")
        v.expect("Setting epsilon to 0")
        points(80, 0)
    v.keys("braceright")
    v.expect("Setting epsilon to 2")
    points(80, 2)

    v.keys("1", "c")  # the digit waits across the mode change
    boxes(80, 2)
    v.keys("2", "i")
    v.expect("Setting isovalue to 12")
    boxes(12, 2)
    digits = "98765432109876543210987"
    v.keys(*digits, "e")  # wraps modulo 2^32 as it is typed; only the low 8 bits are used
    eps = int(digits) % 2 ** 32 % 256
    v.expect("Setting epsilon to %d" % eps)
    boxes(12, eps)
    v.keys("1", "0", "e")
    v.expect("Setting epsilon to 10")
    boxes(12, 10)

    # Upper case, arrows, function keys and unbound letters do nothing: no message, no
    # rebuild, no quitting; the rebuild of s is the next thing printed.
    v.keys("I", "E", "P", "C", "S", "A", "B", "F", "Q", "Up", "Down", "Left", "Right", "F1", "Home",
           "x", "space", "Return", "Escape")
    v.keys("s")
    surface(12)
    v.quit()
    v.check_clean_stderr()


@case
def display_modes(ctx):
    """p, c and s rebuild and show the volume as unlit points, lit boxes and the lit surface,
    three different pictures."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100, fps=True)
    v.keys("6", "e")
    v.expect("Setting epsilon to 6")
    n = vol.triangles(100)
    v.expect_rebuild(3 * n, n)
    v.frames()
    surface = v.screenshot("surface")
    check_lit_surface(surface, "surface")

    selected = vol.selected(100, 6)
    check(selected > 100, "the fixture selects only %d voxels" % selected)
    v.keys("c")
    v.expect_rebuild(24 * selected)
    v.frames()
    boxes = v.screenshot("boxes")
    n_boxes, _ = boxes.where(is_volume_red)
    check(n_boxes > 0.03 * 640 * 480, "boxes: only %d red pixels" % n_boxes)
    check(len(red_shades(boxes)) >= 3, "boxes are lit: shades %s" % red_shades(boxes))

    v.keys("p")  # from boxes to points: one rebuild
    v.expect_rebuild(selected)
    v.frames()
    pts = v.screenshot("points")
    check(red_shades(pts) == [153], "points are unlit (0.6, 0, 0): shades %s" % red_shades(pts))
    n_points, _ = pts.where(is_volume_red)
    check(n_points > 0.01 * 640 * 480, "points: only %d red pixels" % n_points)

    check_differ(surface, boxes, "surface and boxes")
    check_differ(surface, pts, "surface and points")
    check_differ(boxes, pts, "boxes and points")

    v.keys("s")
    v.expect_rebuild(3 * n, n)
    v.frames()
    check_same(v.screenshot("surface-again"), surface, "the surface after p, c and s")
    v.quit()
    v.check_clean_stderr()


@case
def arrays_toggle(ctx):
    """a switches between the arrays and immediate mode: the surface has no immediate mode (only
    the axes stay), points and boxes look the same both ways, and geometry changes made with
    arrays off are rebuilt when they come back on."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100, fps=True)
    v.frames()
    with_arrays = v.screenshot("surface")
    check_lit_surface(with_arrays, "surface with arrays")

    v.keys("a")
    v.expect("Stopped using arrays")
    v.frames()
    check_only_axes(v.screenshot("surface-no-arrays"), "surface with arrays off")
    v.keys("bracketright")  # no rebuild while the arrays are off
    v.expect("Setting isovalue to 110")
    v.frames()
    check_only_axes(v.screenshot("surface-no-arrays-110"), "surface at 110 with arrays off")
    v.keys("a")
    v.expect("Now using arrays")
    n = vol.triangles(110)
    v.expect_rebuild(3 * n, n)
    v.frames()
    check_differ(with_arrays, v.screenshot("surface-110"), "the surface at 100 and at 110")

    v.keys("a", "a")  # off and on again with nothing changed: the arrays are reused
    v.expect("Stopped using arrays", "Now using arrays")
    v.frames()
    v.keys("4", "e")
    v.expect("Setting epsilon to 4")
    v.expect_rebuild(3 * n, n)
    v.keys("p")
    selected = vol.selected(110, 4)
    v.expect_rebuild(selected)
    v.frames()
    points_arrays = v.screenshot("points")
    v.keys("a")
    v.expect("Stopped using arrays")
    v.frames()
    check_same(v.screenshot("points-no-arrays"), points_arrays, "points from the arrays and in immediate mode")

    v.keys("c")  # waits for the arrays
    v.frames()
    boxes_immediate = v.screenshot("boxes-no-arrays")
    v.keys("a")
    v.expect("Now using arrays")
    v.expect_rebuild(24 * selected)
    v.frames()
    boxes_arrays = v.screenshot("boxes")
    a, _ = boxes_immediate.where(is_volume_red)
    b, _ = boxes_arrays.where(is_volume_red)
    check(a > 1000 and b > 1000, "boxes: %d and %d red pixels" % (a, b))
    # The same boxes cover the same pixels. Their shades differ: flat shading takes each face's
    # colour from its last vertex, and GLUT's cube lists the corners in another order; and
    # with unequal voxel sizes GL_RESCALE_NORMAL leaves the cube's normals longer than 1, so
    # some faces saturate to full red.
    d = boxes_immediate.differing_where(boxes_arrays, lambda c: c[0] > 0 and c[1] == 0 and c[2] == 0)
    check(d < 0.01 * (a + b), "boxes from the arrays and in immediate mode cover %d different pixels" % d)
    check(len(red_shades(boxes_immediate)) >= 3, "immediate boxes are lit: %s" % red_shades(boxes_immediate))
    v.quit()
    v.check_clean_stderr()


@case
def backface_culling(ctx):
    """b culls back faces: the surface's mixed windings lose a patchwork of triangles, closed
    boxes lose nothing visible; b again restores the picture."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100, fps=True)
    v.frames()
    surface = v.screenshot("surface")
    v.keys("b")
    v.expect("Backface culling is now enabled")
    v.frames()
    culled = v.screenshot("surface-culled")
    check_differ(surface, culled, "the surface with and without culling")
    v.keys("b")
    v.expect("Backface culling is now disabled")
    v.frames()
    check_same(v.screenshot("surface-unculled"), surface, "the surface after culling off again")

    v.keys("8", "e")
    v.expect("Setting epsilon to 8")
    n = vol.triangles(100)
    v.expect_rebuild(3 * n, n)
    v.keys("c")
    v.expect_rebuild(24 * vol.selected(100, 8))
    v.frames()
    boxes = v.screenshot("boxes")
    v.keys("b")
    v.expect("Backface culling is now enabled")
    v.frames()
    boxes_culled = v.screenshot("boxes-culled")
    d = boxes.differing(boxes_culled)
    check(d < 0.001 * 640 * 480, "culling boxes wound outward should hide nothing; %d pixels changed" % d)
    v.quit()
    v.check_clean_stderr()


def red_set(picture):
    wanted = {p for p in set(picture.pixels) if is_volume_red((p >> 16 & 255, p >> 8 & 255, p & 255))}
    return {i for i, p in enumerate(picture.pixels) if p in wanted}


@case
def smooth_surface(ctx):
    """ISOVIEW_SURFACE=smooth: the same triangles on the surface, shaded smoothly, each facing
    the side at or below the isovalue, so b culls the far side of the closed blobs and the
    surface covers the same pixels as without culling; another value warns once and draws the
    flat surface."""
    vol, path = ctx.volume()
    flat = start(ctx, vol, path, 100, fps=True)
    flat.frames()
    flat_picture = flat.screenshot("flat")
    flat.quit()
    v = start(ctx, vol, path, 100, fps=True, env={"ISOVIEW_SURFACE": "smooth"})
    v.frames()
    smooth = v.screenshot("smooth")
    check_lit_surface(smooth, "the smooth surface")
    check_differ(smooth, flat_picture, "the smooth and the flat surface")
    v.keys("b")
    v.expect("Backface culling is now enabled")
    v.frames()
    culled = v.screenshot("smooth-culled")
    seen, seen_culled = red_set(smooth), red_set(culled)
    lost = len(seen - seen_culled) + len(seen_culled - seen)
    # Only the outline can differ, where the nearest triangle of a pixel is one seen edge-on.
    check(lost < 0.005 * len(seen), "culling the smooth surface changed %d of its %d pixels" % (lost, len(seen)))
    v.quit()
    v.check_clean_stderr()

    other = start(ctx, vol, path, 100, fps=True, env={"ISOVIEW_SURFACE": "glossy"})
    other.frames()
    check_same(other.screenshot("other-look"), flat_picture, "an unknown look against the flat surface")
    other.quit()
    err = other.stderr().splitlines()
    check(err == ["WARNING: ISOVIEW_SURFACE='glossy' is not 'smooth' or 'labels' (unset: the flat surface); using "
                  "the flat surface"], "an unknown look: %s" % err)


@case
def frame_rate(ctx):
    """f prints one line per 30-frame window, each reporting 30 frames; f again stops it."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100)
    n = vol.triangles(100)

    def rebuilds(count):
        # Each rebuild is drawn in a frame of its own: count of them span count frames.
        for _ in range(count):
            v.keys("s")
            v.expect_rebuild(3 * n, n)

    rebuilds(31)  # no frame-rate line while the print is off (next_line fails on one)
    v.fps_expected = True
    v.keys("f", "b")  # b's message marks the moment f was read
    v.expect("Backface culling is now enabled")
    v.frames(3)
    for line in v.lines():
        m = re.fullmatch(r"(\d+\.\d) fps \((\d+\.\d{6}) secs for 30 frames\)", line)
        if m:
            fps, secs = float(m.group(1)), float(m.group(2))
            check(secs > 0 and abs(fps - 30 / secs) <= 0.05 + 30 / secs * 1e-5,
                  "%r: %s fps is not 30 frames in %s s" % (line, fps, secs))
    v.keys("f", "b")
    v.expect("Backface culling is now disabled")
    v.fps_expected = False  # the window running when f was read ends without a line
    rebuilds(31)
    v.quit()
    v.check_clean_stderr()


# --- mouse ------------------------------------------------------------------------------------

@case
def mouse_drags(ctx):
    """A left drag orbits the view and dragging back restores it exactly; a right drag down
    moves the eye away (the volume shrinks on screen), back up restores it; tilting stops at
    the poles; a long drag up stops at the nearest distance and the viewer goes on drawing."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100, fps=True)
    v.frames()
    first = v.screenshot("start")
    n0, box0 = check_lit_surface(first, "start")

    v.drag(1, (320, 240), (400, 240))  # 80 pixels right: 20 degrees about z
    v.frames()
    turned = v.screenshot("turned")
    check_differ(first, turned, "the view after a horizontal left drag", 0.02)
    v.drag(1, (400, 240), (320, 240))
    v.frames()
    check_same(v.screenshot("turned-back"), first, "the view after dragging back")

    v.drag(1, (320, 240), (320, 300))  # 60 pixels down: the eye 15 degrees higher
    v.frames()
    check_differ(first, v.screenshot("tilted"), "the view after a vertical left drag", 0.02)
    v.drag(1, (300, 300), (300, 240))
    v.frames()
    check_same(v.screenshot("tilted-back"), first, "the view after tilting back")

    # 80 pixels down at one voxel width (1.25) a pixel: from 100 to 200 units, half the size.
    v.drag(3, (320, 200), (320, 280))
    v.frames()
    far = v.screenshot("far")
    n1, box1 = check_lit_surface(far, "far", 0.005)
    w0, h0 = box0[2] - box0[0], box0[3] - box0[1]
    w1, h1 = box1[2] - box1[0], box1[3] - box1[1]
    check(0.45 * w0 < w1 < 0.53 * w0 and 0.45 * h0 < h1 < 0.53 * h0,
          "twice as far should show the volume about half as large: %dx%d then %dx%d" % (w0, h0, w1, h1))
    v.drag(3, (320, 280), (320, 200))
    v.frames()
    check_same(v.screenshot("near-again"), first, "the view after the distance drag back")

    # Both buttons: a right press during an orbit takes over at once, and releasing the left
    # button before the right one leaves the distance drag going; a left press during a
    # distance drag is ignored.
    v.xdotool("mousemove", 320, 210, "mousedown", 1, "mousedown", 3,
              "mousemove", 320, 250, "mouseup", 1, "mousemove", 320, 290, "mouseup", 3)
    v.frames()
    far_again = v.screenshot("far-by-chord")
    check_same(far_again, far, "the right drag begun during an orbit")
    v.xdotool("mousemove", 320, 290, "mousedown", 3, "mousemove", 320, 250, "mousedown", 1,
              "mousemove", 320, 210, "mouseup", 1, "mouseup", 3)
    v.frames()
    check_same(v.screenshot("near-by-chord"), first, "the distance drag with a left press in it")

    # Tilting stops short of the poles: dragging on past them changes nothing more. A drag
    # starts inside the window and may leave it.
    v.drag(1, (320, 0), (320, 767))  # 192 degrees up from 20
    v.frames()
    top = v.screenshot("top")
    check_differ(first, top, "the view from the top", 0.02)
    v.drag(1, (320, 0), (320, 400))
    v.frames()
    check_same(v.screenshot("top-again"), top, "the view dragged on past the top")
    for _ in range(2):  # 240 degrees down
        v.drag(1, (320, 479), (320, 0))
    v.frames()
    bottom = v.screenshot("bottom")
    check_differ(top, bottom, "the view from the bottom", 0.02)
    v.drag(1, (320, 479), (320, 100))
    v.frames()
    check_same(v.screenshot("bottom-again"), bottom, "the view dragged on past the bottom")

    v.drag(3, (320, 470), (320, 5))  # far past the volume's centre: held at 0.01
    v.frames()
    inside = v.screenshot("inside")
    check(not is_background(inside.at(320, 240)) or inside.differing(first) > 0,
          "the view from the nearest distance")
    v.quit()
    v.check_clean_stderr()


# --- window --------------------------------------------------------------------------------------

@case
def window_resize(ctx):
    """The projection follows the window with a true aspect ratio: a narrower window crops the
    same picture, a window taller than wide enlarges it without stretching."""
    vol, path = ctx.volume()
    v = start(ctx, vol, path, 100, fps=True)
    v.frames()
    wide = v.screenshot("640x480")
    n0, box0 = check_lit_surface(wide, "640x480")

    v.resize(320, 480)  # same height and field of view: the middle 320 columns
    v.frames()
    narrow = v.screenshot("320x480")
    check((narrow.width, narrow.height) == (320, 480), "window is %dx%d" % (narrow.width, narrow.height))
    d = narrow.differing_where(wide.crop(160, 0, 320, 480), is_volume_red)
    check(d < 0.005 * n0, "the 320x480 picture is not the middle of the 640x480 one: %d pixels differ" % d)

    v.resize(360, 640)  # taller than wide: 4/3 larger in both directions
    v.frames()
    tall = v.screenshot("360x640")
    n2, box2 = check_lit_surface(tall, "360x640")
    for axis, (a, b) in enumerate(((box0[0], box0[2]), (box0[1], box0[3]))):
        before, after = b - a, (box2[2] - box2[0], box2[3] - box2[1])[axis]
        check(abs(after / before - 640 / 480) < 0.05,
              "%s extent %d at height 480 and %d at height 640: not the same shape 4/3 larger"
              % ("xy"[axis], before, after))
    v.quit()
    v.check_clean_stderr()


# --- GL calls -----------------------------------------------------------------------------------

def gl_frames(dump_text):
    """The traced calls as (name, arguments text) per frame; a frame ends at its buffer swap.
    Returns (calls before the first frame, frames)."""
    frames, current, setup = [], [], None
    for line in dump_text.splitlines():
        m = re.match(r"^(gl\w+|memcpy)\((.*)\)(?: = .*?)?(?: // fake)?$", line)
        if not m:
            continue
        name, args = m.group(1), m.group(2)
        if name == "glXSwapBuffers":
            frames.append(current)
            current = []
        else:
            current.append((name, args))
    # The first frame begins at the first glFinish (the frame clock's start).
    first = frames[0]
    start = max(i for i, (name, _) in enumerate(first) if name == "glFinish")
    setup, frames[0] = first[:start], first[start:]
    return setup, frames


def dump_trace(trace):
    """The calls of a finished apitrace trace, as gl_frames gives them; the text dump is left
    beside it as TRACE.dump."""
    with open(trace + ".dump", "wb") as out:
        r = subprocess.run(["apitrace", "dump", "--color=never", "--call-nos=no", trace], stdout=out,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
    check(r.returncode == 0, "apitrace dump failed: %s" % r.stderr.decode())
    with open(trace + ".dump") as f:
        return gl_frames(f.read())


def numbers(args):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?", args)]


def frame_kind(calls):
    """What a frame drew after its axes: the draw call and its count, or the immediate-mode
    primitives."""
    names = [n for n, _ in calls]
    draws = [a for n, a in calls if n == "glDrawArrays"]
    begins = [a for n, a in calls if n == "glBegin"]
    if draws:
        mode = re.search(r"mode = (\w+)", draws[0]).group(1)
        return ("arrays", mode)
    if "glEnable" in names and any(a == "cap = GL_RESCALE_NORMAL" for n, a in calls if n == "glEnable"):
        return ("immediate", "boxes")
    if "mode = GL_POINTS" in begins:
        return ("immediate", "points")
    return ("axes only", None)


@case
def gl_calls(ctx):
    """Under apitrace, on the plain path: the GL state set-up, projection and camera, and for
    each display mode with and without arrays the exact draw calls, colour, lighting, point
    size and arrays enabled, which screenshots cannot tell apart."""
    vol = two_blobs(16, 12, 10)
    vol, path = ctx.volume(vol)
    trace = os.path.join(ctx.workdir, "isoview.trace")
    env = dict(PLAIN)
    if "ASAN_OPTIONS" not in os.environ:  # the tracer is preloaded ahead of the sanitizer runtime
        env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
    v = start(ctx, vol, path, 100, fps=True, wrapper=("apitrace", "trace", "-o", trace), env=env)
    n = vol.triangles(100)
    v.keys("1", "5", "e")
    v.expect("Setting epsilon to 15")
    v.expect_rebuild(3 * n, n)
    v.frames()
    k = vol.selected(100, 15)
    check(5 < k < 200, "the fixture selects %d voxels" % k)
    steps = (("p", [], k), ("c", [], 24 * k), ("a", ["Stopped using arrays"], None), ("p", [], None),
             ("s", [], None), ("b", ["Backface culling is now enabled"], None),
             ("a", ["Now using arrays"], 3 * n))
    for key, messages, rebuilt in steps:
        v.keys(key)
        v.expect(*messages)
        if rebuilt is not None:
            v.expect_rebuild(rebuilt, n if key in "as" else None)
        v.frames()
    v.quit()
    err = v.stderr()
    check("Sanitizer" not in err and "runtime error" not in err, "sanitizer report:\n" + err)

    setup, frames = dump_trace(trace)

    # InitOpenGL's state, in order, then the first reshape.
    init = [(n, a) for n, a in setup if not n.startswith("glX") and n not in ("glViewport", "glScissor")]
    expected_init = [
        ("glClearColor", "red = 0.7, green = 0.7, blue = 1, alpha = 1"),
        ("glEnable", "cap = GL_COLOR_MATERIAL"),
        ("glMaterialfv", "face = GL_FRONT_AND_BACK, pname = GL_AMBIENT_AND_DIFFUSE, params = {1, 0, 0, 1}"),
        ("glMaterialfv", "face = GL_FRONT_AND_BACK, pname = GL_SPECULAR, params = {0, 0, 0, 1}"),
        ("glLightfv", "light = GL_LIGHT0, pname = GL_AMBIENT, params = {0.4, 0.4, 0.4, 0}"),
        ("glEnable", "cap = GL_LIGHTING"),
        ("glEnable", "cap = GL_LIGHT0"),
        ("glLightModeli", "pname = GL_LIGHT_MODEL_TWO_SIDE, param = 1"),
        ("glLightModeli", "pname = GL_LIGHT_MODEL_LOCAL_VIEWER, param = 1"),
        ("glDepthFunc", "func = GL_LEQUAL"),
        ("glEnable", "cap = GL_DEPTH_TEST"),
        ("glDisable", "cap = GL_CULL_FACE"),
        ("glShadeModel", "mode = GL_FLAT"),
    ]
    check(init[:len(expected_init)] == expected_init, "InitOpenGL's calls: %s" % init[:len(expected_init) + 2])
    reshape = init[len(expected_init):]
    check([n for n, _ in reshape] == ["glMatrixMode", "glLoadIdentity", "glMultMatrixd", "glMatrixMode",
                                      "glLoadIdentity"], "the reshape: %s" % reshape)
    check(("glViewport", "x = 0, y = 0, width = 640, height = 480") in setup, "no 640x480 viewport")
    m = numbers(reshape[2][1])
    f = 1 / math.tan(math.radians(22.5))
    near, far = 0.10000000149011612, 10000.0  # the near plane is the float 0.1
    check(abs(m[5] - f) < 1e-9 and abs(m[0] - f * 480 / 640) < 1e-9 and
          abs(m[14] - 2 * far * near / (near - far)) < 1e-9,
          "projection for a 640x480 window with a 45 degree field of view: %s" % m)

    # Every frame: cleared, camera from the initial angles at two volume widths, axes, colour.
    d = 2 * vol.nx * vol.sizes[0]
    centre = [0.5 * vol.nx * vol.sizes[0], 0.5 * vol.ny * vol.sizes[1], 0.5 * vol.nz * vol.sizes[2]]
    eye = [0.6645 * d, -0.6645 * d, 0.3420 * d]
    axes = [("glPushAttrib", "mask = GL_LIGHTING_BIT"), ("glDisable", "cap = GL_LIGHTING"),
            ("glBegin", "mode = GL_LINES"),
            ("glColor3f", "red = 1, green = 0, blue = 0"), ("glVertex3f", "x = 0, y = 0, z = 0"),
            ("glVertex3f", "x = %g, y = 0, z = 0" % (vol.nx * vol.sizes[0])),
            ("glColor3f", "red = 0, green = 1, blue = 0"), ("glVertex3f", "x = 0, y = 0, z = 0"),
            ("glVertex3f", "x = 0, y = %g, z = 0" % (vol.ny * vol.sizes[1])),
            ("glColor3f", "red = 0, green = 0, blue = 1"), ("glVertex3f", "x = 0, y = 0, z = 0"),
            ("glVertex3f", "x = 0, y = 0, z = %g" % (vol.nz * vol.sizes[2])),
            ("glEnd", ""), ("glPopAttrib", "")]
    for number, calls in enumerate(frames):
        names = [n for n, _ in calls]
        check(("glClear", "mask = GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT") in calls,
              "frame %d is not cleared" % number)
        translate = [numbers(a) for n, a in calls if n == "glTranslatef"][0]
        check(all(abs(t + c) < 1e-4 for t, c in zip(translate, centre)), "frame %d: centring %s" % (number, translate))
        light = [numbers(a) for n, a in calls if n == "glLightfv" and "GL_POSITION" in a][0]
        check(all(abs(l - (e + c)) < 1e-2 for l, e, c in zip(light[1:], eye, centre)) and light[-1] == 1,
              "frame %d: the light is not at the eye: %s" % (number, light))
        a0 = names.index("glPushAttrib")
        check(calls[a0:a0 + len(axes)] == axes, "frame %d: the axes: %s" % (number, calls[a0:a0 + len(axes)]))
        check(("glColor3f", "red = 0.6, green = 0, blue = 0") in calls[a0 + len(axes):],
              "frame %d: the volume's colour is not (0.6, 0, 0)" % number)

    # The frame clock: each window of 30 frames waits for GL before its first frame is cleared
    # and after its last frame is drawn.
    starts, ends = [], []
    for number, calls in enumerate(frames):
        names = [n for n, _ in calls if not n.startswith("glX")]
        finishes = [i for i, name in enumerate(names) if name == "glFinish"]
        starts += [number for i in finishes if i < names.index("glClear")]
        ends += [number for i in finishes if i > names.index("glClear")]
    check(starts == list(range(0, len(frames), 30)) and ends == list(range(29, len(frames), 30)),
          "windows of 30 frames: starts at frames %s, ends at %s" % (starts[:5], ends[:5]))

    def after_axes(calls):
        return calls[[n for n, _ in calls].index("glPopAttrib") + 1:]

    kinds = []
    for calls in frames:
        kind = frame_kind(after_axes(calls))
        if not kinds or kinds[-1][0] != kind:
            kinds.append((kind, after_axes(calls)))
    expected = [("arrays", "GL_TRIANGLES"), ("arrays", "GL_POINTS"), ("arrays", "GL_QUADS"), ("immediate", "boxes"),
                ("immediate", "points"), ("axes only", None), ("arrays", "GL_TRIANGLES")]
    check([kind for kind, _ in kinds] == expected, "the frames drew, in turn: %s" % [kind for kind, _ in kinds])

    centres = [((i + 0.5) * vol.sizes[0], (j + 0.5) * vol.sizes[1], (kk + 0.5) * vol.sizes[2])
               for kk in range(vol.nz) for j in range(vol.ny) for i in range(vol.nx)
               if abs(vol.data[i + (j + kk * vol.ny) * vol.nx] - 100) <= 15]

    def close(a, b):
        return len(a) == len(b) and all(abs(x - y) < 1e-4 for p, q in zip(a, b) for x, y in zip(p, q))

    for (kind, mode), calls in kinds:
        names = [n for n, _ in calls]
        enabled = [a for n, a in calls if n == "glEnableClientState"]
        lighting = [(n, a) for n, a in calls if a == "cap = GL_LIGHTING"]
        what = "%s %s" % (kind, mode or "")
        if kind == "arrays":
            draw = [a for n, a in calls if n == "glDrawArrays"]
            count = {"GL_TRIANGLES": 3 * n, "GL_POINTS": k, "GL_QUADS": 24 * k}[mode]
            check(draw == ["mode = %s, first = 0, count = %d" % (mode, count)], "%s: draws %s" % (what, draw))
            # The tracer copies the client arrays as they are drawn: 12 bytes a vertex.
            check(("glVertexPointer", "size = 3, type = GL_FLOAT, stride = 0, pointer = blob(%d)" % (12 * count))
                  in calls, "%s: vertex pointer" % what)
            normals = mode != "GL_POINTS"
            check(enabled == ["array = GL_VERTEX_ARRAY"] + (["array = GL_NORMAL_ARRAY"] if normals else []),
                  "%s: client arrays enabled %s" % (what, enabled))
            disabled = [a for n, a in calls if n == "glDisableClientState"]
            check(sorted(disabled) == sorted(enabled), "%s: arrays left enabled: %s" % (what, disabled))
            if normals:
                check(("glNormalPointer", "type = GL_FLOAT, stride = 0, pointer = blob(%d)" % (12 * count))
                      in calls, "%s: normal pointer" % what)
        if mode in ("GL_POINTS", "points"):
            check(lighting == [("glDisable", "cap = GL_LIGHTING")], "%s: lighting %s" % (what, lighting))
            check(("glPointSize", "size = 8") in calls, "%s: point size 8 not set" % what)
        else:
            check(lighting == [("glEnable", "cap = GL_LIGHTING")], "%s: lighting %s" % (what, lighting))
        if kind == "immediate" and mode == "points":
            check(names.count("glBegin") == 1 and names.count("glEnd") == 1, "%s: one GL_POINTS primitive" % what)
            check(enabled == [], "%s: client arrays enabled %s" % (what, enabled))
            vertices = [tuple(numbers(a)) for n, a in calls if n == "glVertex3f"]
            check(close(vertices, centres), "%s: vertices are not the selected voxel centres" % what)
        if kind == "immediate" and mode == "boxes":
            moved = [tuple(numbers(a)) for n, a in calls if n == "glTranslatef"]
            check(close(moved, centres), "%s: the boxes are not at the selected voxel centres" % what)
            scales = {a for n, a in calls if n == "glScalef"}
            check(scales == {"x = %g, y = %g, z = %g" % vol.sizes}, "%s: box scales %s" % (what, scales))
            check(names.count("glPushMatrix") == k and names.count("glPopMatrix") == k, "%s: push/pop" % what)
            rescale = [(n, a) for n, a in calls if a == "cap = GL_RESCALE_NORMAL"]
            check(rescale == [("glEnable", "cap = GL_RESCALE_NORMAL"), ("glDisable", "cap = GL_RESCALE_NORMAL")],
                  "%s: GL_RESCALE_NORMAL %s" % (what, rescale))
        if kind == "axes only":
            check(not any(n in ("glBegin", "glDrawArrays", "glDrawElements") for n in names) and enabled == [],
                  "the surface without arrays draws something: %s" % calls)

    # Culling is switched once, in the key callback, while the surface-less frames ran.
    culling = [i for i, calls in enumerate(frames) if ("glEnable", "cap = GL_CULL_FACE") in calls]
    check(len(culling) == 1 and frame_kind(after_axes(frames[culling[0]]))[0] == "axes only",
          "b enabled GL_CULL_FACE in frames %s" % culling)
    os.remove(trace)
    os.remove(trace + ".dump")


# --- drawing paths --------------------------------------------------------------------------------

# Mesa reports on standard output an extension it is told to hide but keeps inside.
MESA_NOTE = re.compile(r"^Warning: extension '\w+' cannot be disabled$")
FILLED = re.compile(r"(?:^|\.\.\. )done, (\d+) array vertices used")
# The GL calls that store vertex data in buffer objects, core and extension names alike.
UPLOADS = ("glBufferData", "glBufferDataARB", "glBufferSubData", "glBufferSubDataARB")


def tracer_env():
    """What a viewer under apitrace needs: the tracer is preloaded ahead of the sanitizer runtime."""
    if "ASAN_OPTIONS" in os.environ:
        return {}
    return {"ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}


def sample_volume(ctx):
    """The project's sample, as make_volume writes it: 128 x 128 x 96 voxels of 1 x 1 x 1.5."""
    path = os.path.join(ctx.workdir, "sample.vol")
    subprocess.run([ctx.make_volume, "sample", path], check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    return path


def begin(ctx, path, iso, env, trace=None):
    """A viewer on path at iso with the frame-rate print on, its first fill done."""
    wrapper = ("apitrace", "trace", "-o", trace) if trace else ()
    env = dict(env, **(tracer_env() if trace else {}))
    v = ctx.viewer([path, str(iso)], env=env, wrapper=wrapper)
    v.find_window()
    v.fps_expected = True
    v.keys("f")
    settle([v], 1)
    return v


def fills(v):
    """The vertex counts of the fills printed so far, one for each fill."""
    return [int(m.group(1)) for m in (FILLED.search(line) for line in v.lines()) if m]


def settle(viewers, filled):
    """Waits until each viewer has printed `filled` fills in all and drawn two more windows of
    30 frames, so that its picture shows everything sent before."""
    for v in viewers:
        wait_until(lambda: len(fills(v)) >= filled or v.proc.poll() is not None, "fill %d" % filled)
        check(len(fills(v)) == filled, "%s: %d fills, expected %d" % (v.name, len(fills(v)), filled))
        v.frames(2)
        v.consumed = len(v.lines())  # read here; quit() checks that nothing follows


def own_lines(v):
    """What the viewer printed, less the frame-rate lines and Mesa's notes."""
    return [line for line in v.lines() if not FPS_LINE.match(line) and not MESA_NOTE.match(line)]


# Steps every path takes in turn: (keys, fills they cause, picture label). They cover each
# display mode, with and without culling.
PATH_STEPS = (
    ((), 0, "surface"),
    (("b",), 0, "surface-culled"),
    (("b", "6", "e"), 1, None),  # keys read between two frames make one fill: wait for each
    (("c",), 1, "boxes"),
    (("b",), 0, "boxes-culled"),
    (("p",), 1, "points-culled"),
    (("b",), 0, "points"),
    (("s",), 1, "surface-again"),
)


def same_pictures_along(viewers, first_fills=1):
    """Takes every viewer through PATH_STEPS in step, checks that each picture matches the
    first viewer's, pixel for pixel, and returns the first viewer's pictures."""
    filled = first_fills
    pictures = []
    for keys, new_fills, label in PATH_STEPS:
        for v in viewers:
            if keys:
                v.keys(*keys)
        filled += new_fills
        settle(viewers, filled)
        if label is None:
            continue
        shots = [v.screenshot(label) for v in viewers]
        n, _ = shots[0].where(is_volume_red)
        check(n > 0.01 * 640 * 480, "%s: only %d red pixels" % (label, n))
        for v, shot in zip(viewers[1:], shots[1:]):
            check_same(shot, shots[0], "%s: %s against %s" % (label, v.name, viewers[0].name))
        pictures.append(shots[0])
    check_differ(pictures[0], pictures[1], "the surface with and without culling")
    return pictures


@case
def drawing_paths_same_pixels(ctx):
    """Buffer objects draw the very pixels of the client arrays, in every mode, with culling on
    and off, on the sample and on a volume of unequal voxel sizes."""
    _, blobs = ctx.volume()
    for path in (sample_volume(ctx), blobs):
        viewers = [begin(ctx, path, 100, PLAIN), begin(ctx, path, 100, {"ISOVIEW_LOD": "0"})]
        same_pictures_along(viewers)
        for v in viewers:
            check([line for line in own_lines(v) if line.startswith("WARNING")] == [], "%s warned" % v.name)
            v.quit()
            v.check_clean_stderr()


def offscreen_picture(ctx, path, iso, env, *options):
    """isosurf --picture's PNG of path at iso (None: no ISOVALUE), drawn with no X display."""
    out = os.path.join(ctx.workdir, "offscreen-%d.png" % len(os.listdir(ctx.workdir)))
    status, stdout, stderr = run_plain(ctx.isosurf, ["--picture", out] + list(options) + [path] +
                                       ([] if iso is None else [str(iso)]), ctx.workdir, dict(env, DISPLAY=None))
    check(status == 0, "isosurf --picture %s: status %d, %s" % (" ".join(options), status, stderr.strip()))
    picture = read_png(out)
    os.remove(out)
    return picture


# The looks and drawing paths the offscreen picture is checked in: (environment, why).
PICTURE_LOOKS = (
    ({}, "the flat surface from buffer objects"),
    ({"ISOVIEW_SURFACE": "smooth"}, "the smooth look"),
    ({"ISOVIEW_DRAW": "client"}, "the client arrays"),
)


@case
def offscreen_picture_same_pixels(ctx):
    """isosurf --picture, with no X display, draws the window's first picture pixel for pixel
    at 640x480 in every display mode, look and drawing path; and a turned eye's picture is the
    window's after a drag that turns it as far."""
    path = sample_volume(ctx)
    for env, why in PICTURE_LOOKS:
        v = begin(ctx, path, 100, env)
        filled = 1
        for mode, key in (("surface", None), ("boxes", "c"), ("points", "p")):
            if key:
                v.keys(key)
                filled += 1
            settle([v], filled)
            window = v.screenshot(mode)
            check_same(offscreen_picture(ctx, path, 100, env, "--mode", mode), window,
                       "%s, %s: the offscreen picture against the window" % (mode, why))
        v.quit()
        v.check_clean_stderr()
    # 0.25 degree a pixel: 100 right and 40 down turn the eye by 25 about z and raise it by 10.
    v = begin(ctx, path, 100, {})
    v.drag(1, (300, 200), (400, 240))
    settle([v], 1)
    check_same(offscreen_picture(ctx, path, 100, {}, "--turn", "25,10"), v.screenshot("turned"),
               "the picture turned by 25,10 against the window dragged as far")
    v.quit()
    v.check_clean_stderr()


# Window sizes the offscreen picture is checked at besides the first: (width, height, why).
PICTURE_SIZES = (
    (320, 480, "narrower: the same height and field of view"),
    (360, 640, "taller than wide"),
    (333, 101, "an odd width, rows of no multiple of four bytes"),
)


@case
def offscreen_picture_sizes(ctx):
    """At any size the offscreen picture is the window's at that size, pixel for pixel, the
    reshape rule's aspect included; a picture of one pixel, and one at the GL's limit, are
    drawn too."""
    path = sample_volume(ctx)
    v = begin(ctx, path, 100, {})
    for width, height, why in PICTURE_SIZES:
        v.resize(width, height)
        settle([v], 1)
        window = v.screenshot("%dx%d" % (width, height))
        check((window.width, window.height) == (width, height), "window is %dx%d" % (window.width, window.height))
        check_same(offscreen_picture(ctx, path, 100, {}, "--size", "%dx%d" % (width, height)), window,
                   "%dx%d, %s: the offscreen picture against the window" % (width, height, why))
    v.quit()
    v.check_clean_stderr()
    one = offscreen_picture(ctx, path, 100, {}, "--size", "1x1")
    check((one.width, one.height) == (1, 1), "the 1x1 picture is %dx%d" % (one.width, one.height))
    out = os.path.join(ctx.workdir, "limit.png")
    status, _, stderr = run_plain(ctx.isosurf, ["--picture", out, "--size", "4096x4096", path, "100"], ctx.workdir,
                                  {"DISPLAY": None})
    check(status == 0, "isosurf --picture at 4096x4096: status %d, %s" % (status, stderr.strip()))
    with open(out, "rb") as f:
        check(struct.unpack(">II", f.read(24)[16:24]) == (4096, 4096), "the picture at the limit is not 4096x4096")
    os.remove(out)


@case
def offscreen_picture_dense_surface(ctx):
    """On a surface of a million triangles, most of them smaller than a pixel or behind
    others, which the offscreen picture leaves out of what it hands GL, the picture is the
    window's, pixel for pixel, in both looks and at two sizes."""
    path = head_volume(ctx)
    for env, why in (({}, "the flat surface"), ({"ISOVIEW_SURFACE": "smooth"}, "the smooth look")):
        v = begin(ctx, path, 100, env)
        for width, height in ((640, 480), (300, 220)):
            if (width, height) != (640, 480):
                v.resize(width, height)
                settle([v], 1)
            window = v.screenshot("%dx%d" % (width, height))
            check_same(offscreen_picture(ctx, path, 100, env, "--size", "%dx%d" % (width, height)), window,
                       "%s at %dx%d: the offscreen picture against the window" % (why, width, height))
        v.quit()
        v.check_clean_stderr()


def two_labels(ctx):
    """Two balls of labels side by side, stored 1 and 2 for the values 10 and 20 of a table
    beside the volume that colours them green and magenta: lit, each keeps its hue."""
    n = 24
    data = [1 if (i - 7) ** 2 + (j - 12) ** 2 + (k - 12) ** 2 <= 25 else
            2 if (i - 17) ** 2 + (j - 12) ** 2 + (k - 12) ** 2 <= 25 else 0
            for k in range(n) for j in range(n) for i in range(n)]
    with open(os.path.join(ctx.workdir, "two.labels"), "w") as f:
        f.write('1 10 name "left" colour 0 120 0\n2 20 name "right" colour 120 0 120\n')
    header = ("isoview volume\nsource: two labels\nline 3\nline 4\ndimensions %d %d %d\nspacing 1 1 1\n"
              "type uchar\nlabels two.labels\nbytes %d\nend of header\n" % (n, n, n, n ** 3))
    return two_blobs().__class__(n, n, n, (1.0, 1.0, 1.0), data).write(os.path.join(ctx.workdir, "two.vol"), header)


def is_green(c):
    return c[0] == 0 and c[2] == 0 and 0 < c[1] < 255


def is_magenta(c):
    return c[1] == 0 and c[0] == c[2] and 0 < c[0] < 255


@case
def labels_look(ctx):
    """ISOVIEW_SURFACE=labels shows every label in its table's colour at isovalue 0; a label's
    value typed and i shows it alone; a value that is no label shows none and says so; b
    culls the closed surfaces' far sides, hiding nothing; the offscreen picture is the
    window's, on both drawing paths."""
    path = two_labels(ctx)
    for env in ({"ISOVIEW_SURFACE": "labels"}, {"ISOVIEW_SURFACE": "labels", "ISOVIEW_DRAW": "client"}):
        v = begin(ctx, path, 0, env)
        both = v.screenshot("both")
        green, magenta = both.where(is_green)[0], both.where(is_magenta)[0]
        check(green > 500 and magenta > 500, "both labels: %d green and %d magenta pixels" % (green, magenta))
        check(both.where(is_volume_red)[0] == 0, "the labels look shows no red surface")
        check_same(offscreen_picture(ctx, path, 0, env), both, "the labels look offscreen against the window")
        v.keys("b")
        v.expect("Backface culling is now enabled")
        settle([v], 1)
        check_same(v.screenshot("culled"), both, "the labels culled against not culled")
        v.keys("b", "1", "0", "i")
        v.expect("Backface culling is now disabled", "Setting isovalue to 10")
        settle([v], 2)
        alone = v.screenshot("left-alone")
        check(alone.where(is_green)[0] > 500 and alone.where(is_magenta)[0] == 0,
              "label 10 alone: %d green, %d magenta" % (alone.where(is_green)[0], alone.where(is_magenta)[0]))
        without_look = {k: value for k, value in env.items() if k != "ISOVIEW_SURFACE"}
        check_same(offscreen_picture(ctx, path, None, without_look, "--labels", "--only", "10"), alone,
                   "isosurf --picture --labels --only 10 against the window at 10")
        v.keys("1", "5", "i")
        v.expect("Setting isovalue to 15")
        settle([v], 3)
        check(any(line == "No label has the value 15: no surface is shown (0 shows every label)"
                  for line in v.lines()), "no line says that 15 is no label")
        none = v.screenshot("none")
        check(none.where(is_green)[0] == 0 and none.where(is_magenta)[0] == 0, "a value that is no label shows one")
        v.quit()
        v.check_clean_stderr()


def renumbered_labels(ctx):
    """Three balls of the labels 1000, 2000 and 3000 in a row along x, written as a MetaImage of
    16-bit voxels and converted with isoconvert --labels: stored as 1, 2 and 3, with the table
    from each stored value to its original one beside the volume."""
    check(ctx.isoconvert, "the renumbered labels need isoconvert (--isoconvert)")
    nx, ny, nz = 30, 14, 14
    centres = ((6, 1000), (15, 2000), (24, 3000))
    data = [next((value for x, value in centres if (i - x) ** 2 + (j - 7) ** 2 + (k - 7) ** 2 <= 16), 0)
            for k in range(nz) for j in range(ny) for i in range(nx)]
    scan = os.path.join(ctx.workdir, "renumbered.mha")
    with open(scan, "wb") as f:
        f.write(("ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
                 "DimSize = %d %d %d\nElementSpacing = 1 1 1\nElementType = MET_SHORT\nElementDataFile = LOCAL\n"
                 % (nx, ny, nz)).encode() + struct.pack("<%dh" % len(data), *data))
    path = os.path.join(ctx.workdir, "renumbered.vol")
    status, _, stderr = run_plain(ctx.isoconvert, [scan, path, "--labels"], ctx.workdir)
    os.remove(scan)
    check(status == 0, "isoconvert --labels: status %d, %s" % (status, stderr.strip()))
    with open(path + ".labels") as f:
        rows = [line.split()[:2] for line in f if not line.startswith("#")]
    check(rows == [["1", "1000"], ["2", "2000"], ["3", "3000"]], "the renumbered table: %s" % rows)
    return path


def is_label_pixel(c):
    """Neither the background nor an axis' unlit pure colour."""
    return c != BACKGROUND and c not in ((255, 0, 0), (0, 255, 0), (0, 0, 255))


@case
def labels_look_renumbered(ctx):
    """In a volume whose labels were renumbered, a label's original value past 255, typed and
    then i, shows that label alone, as isosurf --picture --labels --only draws it; i still sets
    the isovalue modulo 256 and says so. A value that is no label shows none and names the whole
    value typed; [ and ] pick by the isovalue again; 0 shows every label."""
    path = renumbered_labels(ctx)
    env = {"ISOVIEW_SURFACE": "labels"}
    v = begin(ctx, path, 0, env)
    every = v.screenshot("every")
    shown = every.where(is_label_pixel)[0]
    check(shown > 1500, "every label: %d label pixels" % shown)
    filled = 1
    for typed, isovalue, alone in (("2000", 208, True), ("1001", 233, False), ("3000", 184, True)):
        v.keys(*typed, "i")
        v.expect("Setting isovalue to %d" % isovalue)
        filled += 1
        settle([v], filled)
        picture = v.screenshot("typed-" + typed)
        n = picture.where(is_label_pixel)[0]
        no_label = "No label has the value %s: no surface is shown (0 shows every label)" % typed
        if alone:
            check(500 < n < 0.6 * shown, "%s alone: %d label pixels, %d of every label" % (typed, n, shown))
            check(no_label not in v.lines(), "a label said to be none: %r" % no_label)
            check_same(offscreen_picture(ctx, path, None, {}, "--labels", "--only", typed), picture,
                       "isosurf --picture --labels --only %s against the window after %s and i" % (typed, typed))
        else:
            check(n == 0, "%s is no label, yet %d label pixels are shown" % (typed, n))
            check(no_label in v.lines(), "no line says that %s is no label" % typed)
    # 3000 showed; [ steps the isovalue from 184 to 174, which picks again: no label.
    v.keys("bracketleft")
    v.expect("Setting isovalue to 174")
    filled += 1
    settle([v], filled)
    check("No label has the value 174: no surface is shown (0 shows every label)" in v.lines(),
          "after [ the isovalue 174 does not pick")
    check(v.screenshot("stepped").where(is_label_pixel)[0] == 0, "after [ a label is still shown")
    v.keys("0", "i")
    v.expect("Setting isovalue to 0")
    settle([v], filled + 1)
    check_same(v.screenshot("every-again"), every, "0 and i against the first picture of every label")
    v.quit()
    v.check_clean_stderr()


def traced_frames(trace):
    """Every call of a finished trace, and its frames; the trace and its dump are removed."""
    setup, frames = dump_trace(trace)
    os.remove(trace + ".dump")
    os.remove(trace)
    return setup + [call for frame in frames for call in frame], frames


def drawn_from_client_memory(frames):
    """The array pointers the frames drawing from the arrays set to client memory (the tracer
    copies those as blobs). GLUT's solid cube, in immediate mode, keeps its own arrays."""
    return [(n, a) for calls in frames if frame_kind(calls)[0] == "arrays"
            for n, a in calls if n in ("glVertexPointer", "glNormalPointer") and "blob(" in a]


def uploads(calls):
    """The sizes of the buffer uploads among calls that carry data."""
    return [int(re.search(r"size = (\d+)", a).group(1)) for n, a in calls if n in UPLOADS and "data = blob(" in a]


def written(calls):
    """The sizes of what was written into mapped buffers among calls (the tracer records each
    mapped range as a memcpy when it is unmapped)."""
    return [int(re.search(r"n = (\d+)", a).group(1)) for n, a in calls if n == "memcpy" and "src = blob(" in a]


@case
def buffer_uploads(ctx):
    """Under apitrace: each fill reaches the buffer objects once, in the first frame that draws
    it: the first one copied from the client arrays, every later one written into the buffers
    mapped (vertices and normals, zero normals for points too), in the buffers made for the
    first; no frame sends vertex data again or draws from client memory, and turning the arrays
    off and on again sends nothing."""
    vol, path = ctx.volume(two_blobs(16, 12, 10))
    trace = os.path.join(ctx.workdir, "buffers.trace")
    v = begin(ctx, path, 100, {"ISOVIEW_LOD": "0"}, trace)
    steps = ((("bracketright",), 1), (("p",), 1), (("9", "e"), 1), (("c",), 1), (("a",), 0), (("a",), 0),
             (("s",), 1))
    filled = 1
    for keys, new_fills in steps:
        v.keys(*keys)
        filled += new_fills
        settle([v], filled)
    counts = fills(v)
    v.quit()
    calls, frames = traced_frames(trace)

    client = drawn_from_client_memory(frames)
    check(client == [], "arrays drawn from client memory: %s" % client[:3])
    # Vertices, then normals, per fill (one piece each at these sizes): the first copied, the
    # others written in place.
    sent, expected = uploads(calls), [12 * counts[0]] * 2
    check(sent == expected, "uploads of %s bytes, expected %s (fills of %s vertices)" % (sent, expected, counts))
    mapped, expected = written(calls), [12 * n for n in counts[1:] for _ in (0, 1)]
    check(mapped == expected, "mapped writes of %s bytes, expected %s (fills of %s vertices)" % (
        mapped, expected, counts))
    # Each fill sent in the frame that first draws it, and every draw of the right size.
    drawn = []
    for number, calls_of_frame in enumerate(frames):
        if frame_kind(calls_of_frame)[0] != "arrays":
            continue
        draws = [int(re.search(r"count = (\d+)", a).group(1)) for n, a in calls_of_frame if n == "glDrawArrays"]
        up = uploads(calls_of_frame) + written(calls_of_frame)
        if up:
            check(draws and up[0] == 12 * draws[0], "frame %d uploads %s and draws %s" % (number, up, draws))
            drawn.append(draws[0])
        pointers = [a for n, a in calls_of_frame if n == "glVertexPointer"]
        check(len(pointers) == len(draws) and all("pointer = NULL" in a for a in pointers),
              "frame %d: vertex pointers %s for draws %s" % (number, pointers, draws))
    check(drawn == counts, "uploads in frames drawing %s, the fills made %s" % (drawn, counts))
    made = sum(int(re.search(r"n = (\d+)", a).group(1)) for f in frames for n, a in f if n == "glGenBuffers")
    check(made == 2, "%d buffers made: a vertex and a normal buffer, made once" % made)


@case
def buffer_fallbacks(ctx):
    """A GL without buffer objects (Mesa told it is 1.4 without GL_ARB_vertex_buffer_object)
    draws from client arrays; a GL 1.4 with the extension uses its entry points; a GL whose
    buffers have no room warns once and falls back; a GL whose buffers cannot be mapped has
    every key's fill written to the client arrays and copied, silently; all with the pixels of
    the plain path."""
    vol, path = ctx.volume()
    old_gl = {"ISOVIEW_LOD": "0", "MESA_GL_VERSION_OVERRIDE": "1.4"}
    no_buffers = dict(old_gl, MESA_EXTENSION_OVERRIDE="-GL_ARB_vertex_buffer_object")
    no_room = {"ISOVIEW_LOD": "0", "LD_PRELOAD": ctx.gl_out_of_memory}
    if "ASAN_OPTIONS" not in os.environ:  # preloaded ahead of the sanitizer runtime
        no_room["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
    traces = [os.path.join(ctx.workdir, name + ".trace") for name in ("no-buffers", "extension")]
    no_maps = dict(no_room, LD_PRELOAD=ctx.gl_maps_fail, ISOVIEW_KEY_TIMES="1")
    viewers = [begin(ctx, path, 100, PLAIN), begin(ctx, path, 100, no_buffers, traces[0]),
               begin(ctx, path, 100, old_gl, traces[1]), begin(ctx, path, 100, no_room),
               begin(ctx, path, 100, no_maps)]
    same_pictures_along(viewers)
    for v in viewers:
        v.quit()
    for v in viewers[:3] + viewers[4:]:
        check([line for line in own_lines(v) if line.startswith("WARNING")] == [], "%s warned" % v.name)
    fill_steps = [step for line in key_times(viewers[4]) for step in line.split() if step.startswith("fill")]
    check(len(fill_steps) == sum(n for _, n, _ in PATH_STEPS) and set(fill_steps) == {"fill"},
          "a GL whose maps fail: the keys' fills went to %s" % fill_steps)

    calls, frames = traced_frames(traces[0])
    names = {n for n, _ in calls}
    check(not any("Buffer" in n and not n.startswith("glX") for n in names),
          "buffer calls on a GL without them: %s" % sorted(n for n in names if "Buffer" in n))
    check(drawn_from_client_memory(frames), "no array drawn from client memory")

    calls, frames = traced_frames(traces[1])
    names = {n for n, _ in calls}
    check({"glGenBuffersARB", "glBindBufferARB", "glBufferDataARB"} <= names and
          not names & {"glGenBuffers", "glBindBuffer", "glBufferData"},
          "GL 1.4 with the extension: %s" % sorted(n for n in names if "Buffer" in n))
    check(drawn_from_client_memory(frames) == [], "GL 1.4 with the extension drew from client memory")

    lines = own_lines(viewers[3])
    warnings = [line for line in lines if line.startswith("WARNING")]
    first_fill = [i for i, line in enumerate(lines) if FILLED.search(line)][0]
    check(len(warnings) == 1 and lines[first_fill + 1] == warnings[0] and
          re.fullmatch(r"WARNING: the GL has no room for the arrays in buffer objects \(\d+\.\d MB\): "
                       r"drawing from client memory", warnings[0]),
          "a GL without room: one warning after the first fill, got %s" % warnings)
    for v in (viewers[0], viewers[3]):  # the tracer reports on standard error
        v.check_clean_stderr()


@case
def refills_of_the_same_count(ctx):
    """Refills that keep the vertex count (a surface capped by the vertex budget at every
    isovalue) reach the buffer objects: after each of three ] the buffer path shows the
    client path's pixels, and a new picture."""
    path = sample_volume(ctx)
    budget = {"ISOVIEW_VERTEX_BUDGET": "120000"}
    viewers = [begin(ctx, path, 100, dict(PLAIN, **budget)), begin(ctx, path, 100, dict({"ISOVIEW_LOD": "0"}, **budget))]
    before = viewers[1].screenshot("at-100")
    for step in range(3):
        for v in viewers:
            v.keys("bracketright")
        settle(viewers, 2 + step)
        for v in viewers:
            check(fills(v)[-1] == 120000, "%s: the fill kept %d vertices, not the budget's" % (v.name, fills(v)[-1]))
        label = "at-%d" % (110 + 10 * step)
        shots = [v.screenshot(label) for v in viewers]
        check_same(shots[1], shots[0], "%s: buffer objects against client arrays" % label)
        check_differ(before, shots[1], "%s against the isovalue before" % label, 0.001)
        before = shots[1]
    for v in viewers:
        v.quit()
        v.check_clean_stderr()


def key_times(v):
    """The ISOVIEW_KEY_TIMES lines the viewer wrote to standard error."""
    return [line for line in v.stderr().splitlines() if line.startswith("key times (ms from the key):")]


@case
def refills_past_the_buffers_capacity(ctx):
    """Keys whose fill needs more buffer stores than the fills before made (noise, whose
    surface passes one buffer piece at 40), then fewer: every fill after the first is written
    into the buffers, mapped, and shows the client path's pixels. A GL with room for the first
    surface's stores only warns once, right after the fill that asked for more, and draws that
    fill and the next from client arrays with the same pixels."""
    path = os.path.join(ctx.workdir, "noise.vol")
    subprocess.run([ctx.make_volume, "noise", "48", "48", "48", "1", "1", "1", path], check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    one_piece = 2 * 12 * 21 * 12 * 4096  # a vertex and a normal store of one piece, bytes
    room = {"ISOVIEW_LOD": "0", "LD_PRELOAD": ctx.gl_out_of_memory, "ISOVIEW_TEST_BUFFER_ROOM": str(one_piece)}
    if "ASAN_OPTIONS" not in os.environ:
        room["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
    viewers = [begin(ctx, path, 30, PLAIN), begin(ctx, path, 30, {"ISOVIEW_LOD": "0", "ISOVIEW_KEY_TIMES": "1"}),
               begin(ctx, path, 30, room)]
    before = None
    for step, key in enumerate(("bracketright", "bracketright", "bracketleft", "bracketleft")):
        for v in viewers:
            v.keys(key)
        settle(viewers, 2 + step)
        label = "step-%d" % step
        shots = [v.screenshot(label) for v in viewers]
        for v, shot in zip(viewers[1:], shots[1:]):
            check_same(shot, shots[0], "%s: %s against the client path" % (label, v.name))
        if before:
            check_differ(before, shots[0], "%s against the step before" % label, 0.001)
        before = shots[0]
    counts = fills(viewers[0])
    check(counts[0] <= 21 * 12 * 4096 < counts[1] and counts[2] > counts[1] and counts[4] == counts[0],
          "fills of %s vertices: one piece at 30, more at 40 and 50, one again at 30" % counts)
    fill_steps = [step for line in key_times(viewers[1]) for step in line.split() if step.startswith("fill")]
    check(fill_steps == ["fill-mapped"] * 4, "the keys' fills: %s" % key_times(viewers[1]))
    lines = own_lines(viewers[2])
    warnings = [i for i, line in enumerate(lines) if line.startswith("WARNING")]
    second_fill = [i for i, line in enumerate(lines) if FILLED.search(line)][1]
    check(warnings == [second_fill + 1] and re.fullmatch(
          r"WARNING: the GL has no room for the arrays in buffer objects \(\d+\.\d MB\): drawing from client memory",
          lines[warnings[0]]), "a GL with room for one surface: %s" % [lines[i] for i in warnings])
    for v in viewers:
        v.quit()
    for v in (viewers[0], viewers[2]):
        v.check_clean_stderr()


# --- still pictures --------------------------------------------------------------------------------

STILL_WARNING = "WARNING: ISOVIEW_STILL='%s' is not 'reuse' or 'redraw'; using reuse"


@case
def still_pictures_same_pixels(ctx):
    """Frames that show the kept picture again show what the plain path draws in every frame,
    pixel for pixel: from buffer objects and from client arrays, in every mode, with culling on
    and off, after each key, each left and right drag and a resize. An unknown ISOVIEW_STILL
    value gets one warning and is taken as reuse."""
    _, path = ctx.volume()
    odd = {"ISOVIEW_DRAW": "client", "ISOVIEW_LOD": "0", "ISOVIEW_STILL": "sometimes"}
    viewers = [begin(ctx, path, 100, PLAIN), begin(ctx, path, 100, {"ISOVIEW_LOD": "0"}),
               begin(ctx, path, 100, odd)]
    same_pictures_along(viewers)
    filled = 1 + sum(n for _, n, _ in PATH_STEPS)
    moves = (("orbited", lambda v: v.drag(1, (320, 240), (380, 270))),
             ("farther", lambda v: v.drag(3, (320, 200), (320, 260))),
             ("culled", lambda v: v.keys("b")),
             ("orbited-culled", lambda v: v.drag(1, (380, 270), (300, 200))),
             ("resized", lambda v: v.resize(500, 420)))
    last = None
    for label, move in moves:
        for v in viewers:
            move(v)
        settle(viewers, filled)
        shots = [v.screenshot(label) for v in viewers]
        for v, shot in zip(viewers[1:], shots[1:]):
            check_same(shot, shots[0], "%s: %s against %s" % (label, v.name, viewers[0].name))
        if last is not None and (shots[0].width, shots[0].height) == (last.width, last.height):
            check_differ(last, shots[0], "%s against the picture before" % label, 0.001)
        last = shots[0]
    for v in viewers:
        v.quit()
    for v in viewers[:2]:
        v.check_clean_stderr()
    err = viewers[2].stderr()
    check(err == STILL_WARNING % "sometimes" + "\n", "ISOVIEW_STILL=sometimes: stderr %r" % err)


def kept_frame(calls):
    """True for a frame that showed the kept picture: it clears nothing."""
    return not any(n == "glClear" for n, _ in calls)


# What sends vertex data or draws it.
SURFACE_CALLS = ("glDrawArrays", "glDrawElements", "glVertexPointer", "glNormalPointer", "glVertex3f", "glBegin",
                 "glCallList") + UPLOADS


@case
def still_frames_send_no_surface(ctx):
    """Under apitrace: once the picture is settled, each frame shows the kept picture without
    clearing or sending anything of the volume (no draw, array pointer, upload or vertex but the
    one masked point outside the view), in every mode; after each key the next frame is drawn
    in full, once; the frames are still counted and timed in windows of 30."""
    vol, path = ctx.volume(two_blobs(16, 12, 10))
    trace = os.path.join(ctx.workdir, "still.trace")
    v = begin(ctx, path, 100, {"ISOVIEW_LOD": "0"}, trace)
    steps = ((("bracketright",), 1), (("b",), 0), (("c",), 1), (("p",), 1), (("a",), 0), (("s",), 0))
    filled = 1
    for keys, new_fills in steps:
        v.keys(*keys)
        filled += new_fills
        settle([v], filled)
    v.quit()
    calls, frames = traced_frames(trace)

    kinds = "".join("k" if kept_frame(f) else "d" for f in frames)
    drawn_runs = re.findall("d+", kinds)
    # The first frame (and another if the window's mapping is reported after it), the f of
    # begin() and each key: one frame drawn in full each. On a slow start (the sanitizer build
    # on a busy machine) f can come before any frame has shown the kept picture, so the frames
    # before the first key may run together; they are three at most.
    before_keys = drawn_runs[:-len(steps)]
    check(1 <= len(before_keys) <= 3 and sum(len(r) for r in before_keys) <= 3 and
          drawn_runs[-len(steps):] == ["d"] * len(steps),
          "frames drawn in full, in runs: %s" % [len(r) for r in drawn_runs])
    kept_runs = [len(r) for r in re.findall("k+", kinds)]
    # Settled before each key and before q: two windows of 30 frames. The runs before f (after
    # the first frame, and after a late report of the window's mapping) may be short.
    settled = kept_runs[-(len(steps) + 1):]
    check(kinds.startswith("d") and len(settled) == len(steps) + 1 and all(n >= 30 for n in settled),
          "kept frames between the drawn ones: %s" % kept_runs)
    for number, f in enumerate(frames):
        if not kept_frame(f):
            continue
        sent = [(n, a) for n, a in f if n in SURFACE_CALLS and not (n == "glBegin" and a == "mode = GL_POINTS")]
        check(sent == [], "kept frame %d sends %s" % (number, sent[:4]))
        points = [a for n, a in f if n in ("glVertex2f",)]
        check(points in ([], ["x = 2, y = 2"]), "kept frame %d: vertices %s" % (number, points))
    starts, ends = [], []
    for number, f in enumerate(frames):
        names = [n for n, _ in f if not n.startswith("glX")]
        finishes = [i for i, name in enumerate(names) if name == "glFinish"]
        # The frame's picture begins with its clear, or with the masked point of a kept one.
        first = min(i for i, name in enumerate(names) if name in ("glClear", "glColorMask"))
        starts += [number for i in finishes if i < first]
        ends += [number for i in finishes if i > first]
    check(starts == list(range(0, len(frames), 30)) and ends == list(range(29, len(frames), 30)),
          "windows of 30 frames: starts at frames %s, ends at %s" % (starts[:5], ends[:5]))


@case
def quit_under_slow_gl(ctx):
    """Under a GL whose every array draw takes 4 s: q from a settled picture ends the viewer at
    once (no frame draws the surface then); q pressed while a frame draws the surface ends it
    once that frame is done, with everything printed before complete. Both end with 255."""
    vol, path = ctx.volume(two_blobs(16, 12, 10))
    env = {"LD_PRELOAD": ctx.gl_slow_frames, "ISOVIEW_TEST_DRAW_SECONDS": "4", "ISOVIEW_LOD": "0"}
    if "ASAN_OPTIONS" not in os.environ:  # preloaded ahead of the sanitizer runtime
        env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"

    def draws(v, what):
        return v.stderr().count("slow draw " + what)

    n = vol.triangles(100)
    for in_flight in (False, True):
        v = start(ctx, vol, path, 100, env=env)

        def settled():
            # No draw in flight, and none begun for a second (the window's mapping, reported
            # after the first frame, may ask for one more).
            begun = draws(v, "begins")
            time.sleep(1)
            return begun == draws(v, "begins") == draws(v, "ends") >= 1
        wait_until(settled, "a settled picture: no slow draw in flight", timeout=20)
        drawn = draws(v, "begins")
        if in_flight:
            v.keys("bracketright")
            wait_until(lambda: draws(v, "begins") > drawn, "the slow draw of the frame after ]")
        began = time.monotonic()
        v.keys("q")
        status = v.wait_exit()
        took = time.monotonic() - began
        check(status == 255, "q: exit status %s, expected 255" % status)
        if in_flight:
            check(took < 4 + 2, "q during a 4 s frame took %.2f s" % took)
            n110 = vol.triangles(110)
            v.expect("Setting isovalue to 110")
            v.expect_rebuild(3 * n110, n110)
        else:
            check(took < 2, "q from a settled picture took %.2f s: it waited for a frame" % took)
        rest = v.lines()[v.consumed:]
        check(rest == [] and v.stdout().endswith("\n"), "printed after the last fill: %s, ends %r"
              % (rest, v.stdout()[-20:]))
        check(draws(v, "begins") == drawn + in_flight and n > 0, "draws begun: %d" % draws(v, "begins"))


# --- the lighter surface ---------------------------------------------------------------------------

LIGHTER = {"ISOVIEW_LOD": "1"}  # at every moment of motion, whatever the surface's size and speed


def hold_drag(viewers, start, end):
    """Presses the left button at start in every viewer and drags to end, keeping it held."""
    for v in viewers:
        v.xdotool("mousemove", start[0], start[1], "mousedown", 1,
                  "mousemove", (start[0] + end[0]) // 2, (start[1] + end[1]) // 2, "mousemove", end[0], end[1])


def release(viewers, at):
    for v in viewers:
        v.xdotool("mousemove", at[0], at[1], "mouseup", 1)


KEY_MOMENT = 0.5  # seconds after a key's rebuild that the lighter surface is drawn


def press_and_wait_out_the_moment(viewers, key, filled):
    """Presses key in every viewer, waits for its fill (the fill count is then `filled`) and
    for the moment after it to pass, then for two more windows of frames."""
    for v in viewers:
        v.keys(key)
    for v in viewers:
        wait_until(lambda: len(fills(v)) >= filled, "fill %d" % filled)
    time.sleep(KEY_MOMENT + 0.1)  # the moment is a time, not a number of frames
    settle(viewers, filled)


@case
def lighter_surface_pictures(ctx):
    """While a button is held the lighter surface is drawn (another picture at the same camera);
    once it is up, and once the moment after a key has passed, the picture is the plain path's
    after the same drag or key, pixel for pixel, with culling off and on."""
    path = sample_volume(ctx)
    plain, lighter = begin(ctx, path, 100, PLAIN), begin(ctx, path, 100, LIGHTER)
    viewers = [plain, lighter]
    filled = 1
    for culling in (False, True):
        if culling:
            for v in viewers:
                v.keys("b")
            settle(viewers, filled)
        label = "-culled" if culling else ""
        hold_drag(viewers, (320, 240), (380, 270))
        settle(viewers, filled)
        held = [v.screenshot("held" + label) for v in viewers]
        check_lit_surface(held[1], "the lighter surface")
        check_differ(held[0], held[1], "the whole and the lighter surface at the same camera", 0.001)
        release(viewers, (380, 270))
        settle(viewers, filled)
        up = [v.screenshot("released" + label) for v in viewers]
        check_same(up[1], up[0], "after the drag%s" % label)
        check_same(up[1], held[0], "the plain path's picture held and released")
        filled += 1
        press_and_wait_out_the_moment(viewers, "bracketright", filled)
        check_same(lighter.screenshot("after-key" + label), plain.screenshot("after-key" + label),
                   "the still picture after ]%s" % label)
    for v in viewers:
        v.quit()
        v.check_clean_stderr()


@case
def labels_lighter_scene(ctx):
    """In the labels look, while a button is held the lighter scene is drawn, each label in its
    colour (another picture at the same camera); once the button is up, and once the moment
    after a key has passed, the picture is the whole scene's, pixel for pixel, on both drawing
    paths. The client arrays' run culls the far sides (b), and its lighter scene is the buffer
    objects' unculled but for a silhouette pixel or two. ISOVIEW_LOD=0 draws the whole scene held."""
    path = two_labels(ctx)
    labels = {"ISOVIEW_SURFACE": "labels"}
    unculled = None
    for draw in ({}, {"ISOVIEW_DRAW": "client"}):
        why = " (client arrays, culled)" if draw else ""
        plain, lighter = begin(ctx, path, 0, dict(PLAIN, **labels)), begin(ctx, path, 0, dict(LIGHTER, **labels, **draw))
        viewers = [plain, lighter]
        if draw:
            for v in viewers:
                v.keys("b")
                v.expect("Backface culling is now enabled")
            settle(viewers, 1)
        hold_drag(viewers, (320, 240), (380, 270))
        settle(viewers, 1)
        held = [v.screenshot("held" + why) for v in viewers]
        for picture, what in ((held[1], "the lighter scene"), (held[0], "the whole scene held, ISOVIEW_LOD=0")):
            green, magenta = picture.where(is_green)[0], picture.where(is_magenta)[0]
            check(green > 300 and magenta > 300, "%s%s: %d green, %d magenta pixels" % (what, why, green, magenta))
            check(picture.where(is_volume_red)[0] == 0, "%s%s shows a red surface" % (what, why))
        check_differ(held[0], held[1], "the whole and the lighter scene at the same camera" + why, 0.001)
        if unculled:
            # Outward-wound closed surfaces: culling hides only the far sides. A pixel or two on a
            # silhouette, where a far side meets a near one at the same depth, may change.
            d = held[1].differing(unculled)
            check(d <= 0.0005 * unculled.width * unculled.height,
                  "the lighter scene culled from client arrays against unculled from buffers: %d pixels differ" % d)
        unculled = held[1]
        release(viewers, (380, 270))
        settle(viewers, 1)
        up = [v.screenshot("released" + why) for v in viewers]
        check_same(up[1], up[0], "after the drag" + why)
        check_same(up[0], held[0], "the whole scene held and released" + why)
        press_and_wait_out_the_moment(viewers, "bracketright", 2)  # the isovalue 10: the left label alone
        check_same(lighter.screenshot("after-key" + why), plain.screenshot("after-key" + why),
                   "the still picture after ]" + why)
        for v in viewers:
            v.quit()
            v.check_clean_stderr()


@case
def lighter_surface_uploads(ctx):
    """Under apitrace, with the lighter surface drawn at a drag and after a key: each fill's
    arrays and each lighter surface reach the GL once (the key's fill written into the
    buffers, mapped), the lighter one in the first frame that draws it; no frame sends vertex
    data again or draws from client memory."""
    vol, path = ctx.volume()
    trace = os.path.join(ctx.workdir, "lighter.trace")
    v = begin(ctx, path, 100, LIGHTER, trace)
    hold_drag([v], (320, 240), (360, 260))
    settle([v], 1)
    release([v], (360, 260))
    settle([v], 1)
    press_and_wait_out_the_moment([v], "bracketright", 2)
    hold_drag([v], (360, 260), (320, 240))
    settle([v], 2)
    release([v], (320, 240))
    settle([v], 2)
    whole = fills(v)
    v.quit()
    calls, frames = traced_frames(trace)
    client = drawn_from_client_memory(frames)
    check(client == [], "arrays drawn from client memory: %s" % client[:3])

    counts = []  # the vertex counts drawn, in turn
    for calls_of_frame in frames:
        draws = [int(re.search(r"count = (\d+)", a).group(1)) for n, a in calls_of_frame if n == "glDrawArrays"]
        for d in draws:
            if not counts or counts[-1] != d:
                counts.append(d)
    lighter = [c for c in counts if c not in whole]
    check(len(set(lighter)) == 2 and all(c < w // 2 for c, w in zip(sorted(set(lighter), key=lighter.index), whole)),
          "drew %s; the whole surfaces have %s vertices" % (counts, whole))
    first, second = sorted(set(lighter), key=lighter.index)
    check(counts == [whole[0], first, whole[0], second, whole[1], second, whole[1]],
          "drew %s: the whole surface, the lighter one while held, the whole one, the lighter one after ], ..."
          % counts)
    # The second whole surface is written into the first one's buffers, mapped, by the fill.
    expected = [12 * n for n in (whole[0], whole[0], first, first, second, second)]
    sent = uploads(calls)
    check(sent == expected, "uploads of %s bytes, expected %s" % (sent, expected))
    mapped = written(calls)
    check(mapped == [12 * whole[1]] * 2, "mapped writes of %s bytes, expected the second fill's %s" % (
        mapped, [12 * whole[1]] * 2))
    for number, calls_of_frame in enumerate(frames):
        up = uploads(calls_of_frame)
        draws = [int(re.search(r"count = (\d+)", a).group(1)) for n, a in calls_of_frame if n == "glDrawArrays"]
        check(not up or up[0] == 12 * draws[0], "frame %d uploads %s and draws %s" % (number, up, draws))


# --- the first seconds ----------------------------------------------------------------------------

def head_volume(ctx):
    """make_volume's head at 100 x 120 x 100: about 1.2 M triangles at 100, a surface whose
    whole frame, upload and draw take longer than input may wait under software GL."""
    path = os.path.join(ctx.workdir, "head.vol")
    subprocess.run([ctx.make_volume, "head", "100", "120", "100", "1", "1", "1", path], check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    return path


def first_picture(v):
    """The first picture the window shows that is not black, polled from its appearance."""
    v.find_window()

    def shown():
        r = subprocess.run(["xwd", "-silent", "-id", v.window], env=v.env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        if r.returncode != 0:
            return None
        picture = parse_xwd(r.stdout)
        return picture if any(picture.pixels) else None
    return wait_until(shown, "a first picture", step=0.005)


@case
def first_seconds(ctx):
    """q sent right after the first fill's lines ends the viewer with 255 and prints nothing
    more, without waiting for the whole surface's upload and frame. Without the lighter surface
    the first picture is the settled one; with it, the settled picture is the plain path's,
    pixel for pixel, and so is the one after a key and a drag sent in the first moments."""
    path = head_volume(ctx)
    v = ctx.viewer([path, "100"])
    wait_until(lambda: len(fills(v)) == 1, "the first fill", step=0.002)
    began = time.monotonic()
    v.keys("q")
    status = v.wait_exit()
    took = time.monotonic() - began
    check(status == 255, "q after the fill: exit status %s, expected 255" % status)
    check(took < 10, "q after the fill took %.1f s" % took)
    check(v.lines()[-1].startswith("done, ") and v.stdout().endswith("\n"),
          "printed after the fill: %r" % v.stdout()[-200:])

    whole = ctx.viewer([path, "100"], env={"ISOVIEW_LOD": "0"})
    first = first_picture(whole)
    # The plain path's client arrays and whole surface; its still pictures are shown again,
    # which keeps the frames that settle() counts fast.
    plain = begin(ctx, path, 100, {"ISOVIEW_DRAW": "client", "ISOVIEW_LOD": "0"})
    default = begin(ctx, path, 100, {})
    redrawn = begin(ctx, path, 100, {"ISOVIEW_STILL": "redraw"})  # no kept picture to copy behind
    whole.fps_expected = True
    whole.keys("f")
    settle([whole], 1)
    settled = [u.screenshot("settled") for u in (plain, whole, default, redrawn)]
    check_lit_surface(settled[0], "the plain path's head")
    check_same(first, settled[1], "the first picture without the lighter surface and the settled one")
    check_same(settled[1], settled[0], "the settled picture without the lighter surface and the plain path's")
    check_same(settled[2], settled[0], "the settled picture with the lighter surface and the plain path's")
    check_same(settled[3], settled[0], "every frame drawn in full, with the lighter surface, and the plain path's")

    # ] and a drag sent right after the first fill, while the whole surface is still copied and
    # drawn behind the lighter one: served, and the settled picture is the plain path's after
    # the same key and drag.
    early = ctx.viewer([path, "100"])
    wait_until(lambda: len(fills(early)) == 1, "the first fill", step=0.002)
    early.find_window()
    for u in (early, plain):
        u.keys("bracketright")
        u.drag(1, (320, 240), (360, 250))
    early.fps_expected = True
    early.keys("f")
    settle([early, plain], 2)
    check_same(early.screenshot("early-key"), plain.screenshot("after-key"),
               "after ] and a drag in the first moments, against the plain path's")
    for u in (plain, whole, default, redrawn, early):
        u.quit()
        u.check_clean_stderr()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--isoview")
    parser.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    parser.add_argument("--make-volume")
    parser.add_argument("--gl-out-of-memory")
    parser.add_argument("--gl-slow-frames")
    parser.add_argument("--gl-maps-fail")
    parser.add_argument("--isosurf")
    parser.add_argument("--isoconvert")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    if args.case not in CASES:
        print("unknown case %r; cases: %s" % (args.case, ", ".join(CASES)), file=sys.stderr)
        return 2
    workdir = make_test_folder("e2e-" + args.case, args.workdir)
    ctx = Context(os.path.abspath(args.isoview), workdir,
                  args.make_volume and os.path.abspath(args.make_volume),
                  args.gl_out_of_memory and os.path.abspath(args.gl_out_of_memory),
                  args.gl_slow_frames and os.path.abspath(args.gl_slow_frames),
                  args.gl_maps_fail and os.path.abspath(args.gl_maps_fail),
                  args.isosurf and os.path.abspath(args.isosurf),
                  args.isoconvert and os.path.abspath(args.isoconvert))
    status = 0
    try:
        CASES[args.case](ctx)
        print("%s: passed" % args.case)
    except Failure as f:
        print("%s: FAILED: %s" % (args.case, f))
        status = 1
    except Exception:
        traceback.print_exc()
        status = 1
    finally:
        for v in ctx.viewers:
            v.close()
    if status:
        for v in ctx.viewers:
            print("--- %s: %s\n--- stdout:\n%s--- stderr:\n%s" % (v.name, " ".join(v.argv), v.stdout()[-3000:],
                                                                 v.stderr()[-3000:]))
        if args.workdir or KEEP_TEST_FILES:
            print("screenshots and logs in %s" % ctx.workdir)
        else:
            print("to keep the screenshots and logs, run again with ISOVIEW_KEEP_TEST_FILES=1")
    return status


if __name__ == "__main__":
    sys.exit(main())
