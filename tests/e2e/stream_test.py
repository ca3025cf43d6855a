"""isosurf --stream end to end: the streamed mesh against the in-memory export.

Each case streams a small volume in slabs chosen to put the seams where faults would show
(odd and even slices, slabs of one cell layer, a short last slab, sub-slabs split by a small
memory bound) and compares the files with `isosurf -o` on the whole grid: the same set of
triangles as position triples, each wound the same way (only the order of the triangles and
of the vertices may differ), and the same welded vertex count. The PLY and STL files are read
here with numpy, independently of the writers.

Case groups: `seams` (both builds), `big` (a sparse volume past 2^32 voxels, within its
memory bound measured with /usr/bin/time -v), `mpi` (2 and 3 ranks under mpirun) and
`progress` (the progress lines read through a pipe as they come, and the output size told
before the walk); the last three run in the Release build only.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys

import numpy as np

import e2e_support


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def run(command, status=0, **kwargs):
    p = subprocess.run(command, capture_output=True, text=True, **kwargs)
    check(p.returncode == status, "%s: exit status %d, expected %d\nstdout: %s\nstderr: %s"
          % (" ".join(command), p.returncode, status, p.stdout, p.stderr))
    return p


# ---------------------------------------------------------------------------------------------
# Mesh files, read here
# ---------------------------------------------------------------------------------------------

def read_ply(path, with_normals=False):
    """(vertices (V, 3) float32, faces (T, 3) uint32) of a binary little-endian PLY, and with
    with_normals its vertex normals (V, 3), or None when it has none."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    check(header.startswith("ply\nformat binary_little_endian 1.0\n"), "%s: not binary PLY" % path)
    nv = int(re.search(r"element vertex (\d+)", header).group(1))
    nt = int(re.search(r"element face (\d+)", header).group(1))
    has_normals = "property float nz\n" in header
    floats = 6 if has_normals else 3
    check(len(data) == end + 4 * floats * nv + 13 * nt, "%s: %d bytes for %d vertices and %d faces"
          % (path, len(data), nv, nt))
    records = np.frombuffer(data, dtype="<f4", count=floats * nv, offset=end).reshape(nv, floats)
    faces = np.frombuffer(data, dtype=np.dtype([("n", "u1"), ("i", "<u4", 3)]), count=nt,
                          offset=end + 4 * floats * nv)
    check(bool(np.all(faces["n"] == 3)), "%s: a face without three corners" % path)
    check(nt == 0 or int(faces["i"].max()) < nv, "%s: an index past the vertices" % path)
    if with_normals:
        return records[:, :3], faces["i"], records[:, 3:] if has_normals else None
    return records[:, :3], faces["i"]


def read_stl(path):
    """Triangles (T, 3, 3) float32 of a binary STL, its facet normals (T, 3)."""
    with open(path, "rb") as f:
        data = f.read()
    nt = int(np.frombuffer(data, dtype="<u4", count=1, offset=80)[0])
    check(len(data) == 84 + 50 * nt, "%s: %d bytes for %d triangles" % (path, len(data), nt))
    records = np.frombuffer(data, dtype=np.dtype([("n", "<f4", 3), ("v", "<f4", (3, 3)), ("a", "<u2")]),
                            count=nt, offset=84)
    return records["v"], records["n"]


def canonical(triangles):
    """The set of triangles as a sorted array: each rotated (keeping its winding) to start at
    its smallest corner, then the rows sorted."""
    t = np.ascontiguousarray(triangles, dtype=np.float32).reshape(-1, 3, 3)
    if len(t) == 0:
        return t.reshape(0, 9)
    # The smallest corner of each triangle, lexicographically by x, then y, then z.
    keys = t.view(np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4")])).reshape(-1, 3)
    first = np.argmin(np.argsort(np.argsort(keys, axis=1, order=["x", "y", "z"]), axis=1), axis=1)
    rows = np.arange(len(t))[:, None]
    rotated = t[rows, (first[:, None] + np.arange(3)) % 3].reshape(-1, 9)
    return rotated[np.lexsort(rotated.T[::-1])]


def ply_mesh(path):
    vertices, faces = read_ply(path)
    unique = len(np.unique(vertices, axis=0))
    check(unique == len(vertices), "%s: %d vertices, %d distinct positions: not welded"
          % (path, len(vertices), unique))
    return canonical(vertices[faces]), len(vertices)


def normals_by_position(path):
    """The file's (position, normal) rows sorted by position, as raw float bits; None without
    normals."""
    vertices, _, normals = read_ply(path, with_normals=True)
    if normals is None:
        return None
    rows = np.ascontiguousarray(np.hstack([vertices, normals])).view("<u4")
    return rows[np.lexsort(rows[:, :3].T[::-1])]


def same_triangles(a, b, what):
    check(a.shape == b.shape, "%s: %d triangles against %d" % (what, len(a), len(b)))
    if not np.array_equal(a, b):
        differ = np.nonzero(np.any(a != b, axis=1))[0]
        raise Failure("%s: %d triangles differ, the first %s against %s" % (what, len(differ), a[differ[0]],
                                                                           b[differ[0]]))


# ---------------------------------------------------------------------------------------------
# Volumes
# ---------------------------------------------------------------------------------------------

HEADER = ("isoview volume\nsource: stream test\nunsigned 8-bit voxels, x fastest, then y, then z\n"
          "voxel sizes in the units of the source\ndimensions %d %d %d\nspacing %s %s %s\n"
          "type uchar\nencoding raw\nbytes %d\nend of header\n")


def header_bytes(nx, ny, nz, sizes):
    return (HEADER % (nx, ny, nz, sizes[0], sizes[1], sizes[2], nx * ny * nz)).encode()


def write_volume(path, voxels, sizes=(1, 1, 1)):
    """voxels: a (nz, ny, nx) uint8 array."""
    nz, ny, nx = voxels.shape
    with open(path, "wb") as f:
        f.write(header_bytes(nx, ny, nz, sizes))
        f.write(np.ascontiguousarray(voxels, dtype=np.uint8).tobytes())


def ball(radius, value=200):
    """A bright ball in a cube of side 2 ceil(radius) + 3, voxel centres at integers."""
    r = int(np.ceil(radius)) + 1
    z, y, x = np.mgrid[-r:r + 1, -r:r + 1, -r:r + 1]
    return np.where(x * x + y * y + z * z <= radius * radius, value, 0).astype(np.uint8)


# ---------------------------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------------------------

# The vertices at their edges' midpoints without normals: the files as the stream wrote them
# before it placed vertices on the surface.
MIDPOINTS = ["--midpoints", "--no-normals"]


def stream(tools, args, status=0):
    return run([tools.isosurf, "--stream", "--no-progress"] + args, status)


def compare_with_export(tools, d, why, volume, iso, slab_slices, extra, memory=None, fmt="ply"):
    ref = "%s/ref.%s" % (d, fmt)
    out = "%s/streamed.%s" % (d, fmt)
    run([tools.isosurf] + extra + ["-o", ref, volume, str(iso)])
    args = extra + ["-o", out, volume, str(iso)]
    if slab_slices:
        args = ["--slab-slices", str(slab_slices)] + args
    if memory:
        args = ["--memory", memory] + args
    p = stream(tools, args)
    if fmt == "ply":
        ref_set, ref_vertices = ply_mesh(ref)
        got_set, got_vertices = ply_mesh(out)
        check(got_vertices == ref_vertices, "%s: %d welded vertices, the export has %d"
              % (why, got_vertices, ref_vertices))
        check(" vertices=%d " % ref_vertices in p.stdout, "%s: the printed measures: %s" % (why, p.stdout))
        ref_normals, got_normals = normals_by_position(ref), normals_by_position(out)
        check((ref_normals is None) == ("--no-normals" in extra), "%s: normals in the export: %s"
              % (why, ref_normals is not None))
        check((ref_normals is None and got_normals is None) or
              (got_normals is not None and np.array_equal(ref_normals, got_normals)),
              "%s: the streamed normals are not the export's, bit for bit" % why)
    else:
        ref_set, got_set = canonical(read_stl(ref)[0]), canonical(read_stl(out)[0])
    same_triangles(got_set, ref_set, why)
    check(" triangles=%d " % len(ref_set) in p.stdout, "%s: the printed measures: %s" % (why, p.stdout))
    return p


def seam_cases(tools, d):
    blobs = d + "/blobs.vol"
    run([tools.make_volume, "blobs", "40", "36", "30", "1", "0.75", "1.5", blobs])
    noise = d + "/noise.vol"
    run([tools.make_volume, "noise", "24", "20", "64", "1.25", "1", "0.8", noise])
    big_noise = d + "/big-noise.vol"
    run([tools.make_volume, "noise", "64", "64", "64", "1", "1", "1", big_noise])
    one_slice = d + "/one-slice.vol"
    write_volume(one_slice, np.pad(ball(3)[3:4], ((0, 0), (2, 2), (2, 2))))
    mirrored = d + "/mirrored.vol"
    lumpy = np.pad(ball(4.5), 2) // 2
    lumpy += np.random.default_rng(5).integers(0, 60, lumpy.shape, dtype=np.uint8)
    write_volume(mirrored, lumpy, sizes=(1, -1, 2))
    # Voxels of 0 and 200 at random: many vertices, on the seams too, between two alike
    # voxels, whose gradient vanishes and whose normal comes from the triangles around them.
    plateaus = d + "/plateaus.vol"
    write_volume(plateaus, (np.random.default_rng(7).integers(0, 2, (12, 10, 10)) * 200).astype(np.uint8))
    cap = ["--cap"]
    # why, volume, isovalue, slices a slab, options of both runs, memory, format
    table = [
        ("one slab: the whole grid", blobs, 100, 0, [], None, "ply"),
        ("seams at even slices (slabs of 5)", blobs, 100, 5, [], None, "ply"),
        ("seams at odd and even slices (slabs of 4)", blobs, 100, 4, [], None, "ply"),
        ("slabs of one cell layer", blobs, 100, 2, [], None, "ply"),
        ("a last slab shorter than the rest (slabs of 8 over 30 slices)", blobs, 60, 8, [], None, "ply"),
        ("capped: closed at the grid's faces, Z only on the first and last slab", blobs, 60, 7, cap, None, "ply"),
        ("shifted by an origin", blobs, 100, 4, ["--origin", "-10.5", "3.25", "1e3"], None, "ply"),
        ("STL, seams at odd slices", blobs, 160, 6, [], None, "stl"),
        ("STL capped, slabs of one cell layer", blobs, 100, 2, cap, None, "stl"),
        ("noise, unequal voxel sizes: the densest surface across seams", noise, 128, 3, [], None, "ply"),
        ("noise capped", noise, 90, 9, cap, None, "ply"),
        ("a grid of one slice, capped: one slab, both z faces closed", one_slice, 100, 0, cap, None, "ply"),
        ("voxel sizes that mirror space: the winding turns", mirrored, 60, 4, cap, None, "ply"),
        ("plateaus: seam vertices without a gradient, slabs of one cell layer", plateaus, 100, 2, [], None, "ply"),
        ("plateaus capped, slabs of 3", plateaus, 100, 3, cap, None, "ply"),
        ("a surface too big for the memory bound: each slab walked as thinner sub-slabs", big_noise, 128, 0, [],
         "80M", "ply"),
    ]
    for why, volume, iso, slab, extra, memory, fmt in table:
        compare_with_export(tools, d, why + ", at midpoints", volume, iso, slab, MIDPOINTS + extra, memory, fmt)
        print("ok: %s, at midpoints" % why)
    # On the surface, with gradient normals that read a slice beyond each slab: the same
    # positions and normals on both sides of every seam.
    for why, volume, iso, slab, extra, memory, fmt in table:
        compare_with_export(tools, d, why + ", on the surface", volume, iso, slab, extra, memory, fmt)
        print("ok: %s, on the surface" % why)

    # Threads and ranks change nothing: the same slabs give the same bytes.
    stream(tools, MIDPOINTS + ["--slab-slices", "4", "--threads", "1", "-o", d + "/t1.ply", blobs, "100"])
    stream(tools, MIDPOINTS + ["--slab-slices", "4", "--threads", "5", "-o", d + "/t5.ply", blobs, "100"])
    check(open(d + "/t1.ply", "rb").read() == open(d + "/t5.ply", "rb").read(), "threads changed the file")
    print("ok: the thread count changes nothing")

    # Measures only: the same line without a file.
    p = stream(tools, ["--slab-slices", "4", blobs, "100"])
    ref_set, ref_vertices = ply_mesh(d + "/t1.ply")
    check(re.search(r"^measures: vertices=%d triangles=%d area=" % (ref_vertices, len(ref_set)), p.stdout, re.M),
          "measures without -o: %s" % p.stdout)
    print("ok: measures without a file")

    # Refused before any work: a bound that cannot hold two slices, options that need the
    # whole mesh, formats that cannot be streamed.
    wide = d + "/wide.vol"
    with open(wide, "wb") as f:
        f.write(header_bytes(4096, 4096, 3, (1, 1, 1)))
        f.truncate(f.tell() + 4096 * 4096 * 3)
    before = sorted(os.listdir(d))
    p = stream(tools, ["--memory", "64M", "-o", d + "/wide.ply", wide, "100"], 1)
    check(re.search(r"isosurf: --memory 67108864 bytes cannot hold two slices of 4096 x 4096 voxels and their "
                    r"scratch: at least \d+ bytes are needed\n$", p.stderr), "small bound: %s" % p.stderr)
    check(sorted(os.listdir(d)) == before, "the refused run left files: %s" % sorted(set(os.listdir(d)) - set(before)))
    for why, args, message in [
        ("--largest", ["--largest", "-o", d + "/x.ply"], "--stream does not take --largest"),
        ("--simplify", ["--simplify", "0.5", "-o", d + "/x.ply"], "--stream does not take --simplify"),
        ("GLB", ["-o", d + "/x.glb"], "--stream writes binary PLY (.ply) or STL (.stl), not '%s/x.glb'" % d),
        ("OBJ", ["-o", d + "/x.obj"], "--stream writes binary PLY (.ply) or STL (.stl), not '%s/x.obj'" % d),
        ("a memory size that is no size", ["--memory", "lots"], "--memory takes a size"),
    ]:
        p = stream(tools, args + [blobs, "100"], 2)
        check(p.stdout == "" and p.stderr.startswith("isosurf: " + message), "%s: %s" % (why, p.stderr))
        check(not os.path.exists(d + "/x.ply"), "%s: wrote a file" % why)
    print("ok: refusals before any work")

    # A disk that fills while the slabs are walked (a file size limit here): the output's
    # write fails with the system's reason, and nothing is left behind.
    full = d + "/full"
    os.makedirs(full, exist_ok=True)

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
    for fmt in ("ply", "stl"):
        p = run([tools.isosurf, "--stream", "--no-progress", "--slab-slices", "5", "-o", full + "/x." + fmt, blobs,
                 "100"], 1, preexec_fn=small_files)
        check(p.stderr == "isosurf: Could not write file '%s/x.%s': File too large\n" % (full, fmt),
              "a full disk: %s" % p.stderr)
        check(os.listdir(full) == [], "a full disk left files: %s" % os.listdir(full))
    print("ok: a disk that fills during the walk")

    # A missing volume: the reader's message and the reason, as without --stream.
    p = stream(tools, [d + "/missing.vol", "100"], 255)
    check(p.stderr == "read_volume(): Could not open file '%s/missing.vol' for reading!\n"
                      "isosurf: '%s/missing.vol': No such file or directory\n" % (d, d), p.stderr)
    print("ok: a missing volume")


# ---------------------------------------------------------------------------------------------
# Past 2^32 voxels: a sparse file
# ---------------------------------------------------------------------------------------------

def big_case(tools, d):
    """2048 x 1024 x 2100 voxels (4.5 G, past 2^32), all holes but a few balls placed across
    slab boundaries: it costs a few KB of disk. Its surface is the balls' surfaces, each
    equal to the export of the same ball alone in a small grid, moved to where it lies."""
    nx, ny, nz, slab = 2048, 1024, 2100, 64
    step = slab - 1
    memory = 320 << 20
    path = d + "/sparse.vol"
    header = header_bytes(nx, ny, nz, (1, 1, 1))
    shape = ball(3.3)
    side = shape.shape[0]
    # Lowest corners: across the first seams, at an odd and an even seam, at the grid's x and
    # y ends, in the last slab (shorter than the rest), and past 4 GB of offset.
    corners = [(5, 7, step - side // 2), (nx - side - 1, 3, 5 * step - 2), (900, ny - side - 1, 6 * step - 4),
               (1000, 500, 31 * step + 1), (2000, 1000, nz - side - 1), (17, 600, 2050)]
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + nx * ny * nz)
        for x0, y0, z0 in corners:
            for k in range(side):
                for j in range(side):
                    f.seek(len(header) + ((z0 + k) * ny + (y0 + j)) * nx + x0)
                    f.write(shape[k, j].tobytes())
    check(os.stat(path).st_blocks * 512 < (64 << 20), "the sparse file takes disk")
    alone = d + "/ball.vol"
    write_volume(alone, shape)
    run([tools.isosurf] + MIDPOINTS + ["-o", d + "/ball.ply", alone, "100"])
    vertices, faces = read_ply(d + "/ball.ply")
    expected = np.concatenate([vertices[faces] + np.array(c, dtype=np.float32) for c in corners])
    out = d + "/sparse.ply"
    p = run(["/usr/bin/time", "-v", tools.isosurf, "--stream", "--memory", str(memory), "--slab-slices", str(slab)] +
            MIDPOINTS + ["-o", out, path, "100"])
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1)) * 1024
    check(rss <= memory, "peak memory %d bytes, over the bound of %d" % (rss, memory))
    got, got_vertices = ply_mesh(out)
    same_triangles(got, canonical(expected), "the sparse volume's balls")
    check(got_vertices == len(corners) * len(vertices), "welded vertices: %d" % got_vertices)
    check(re.search(r"^write: slices %d/%d \(100\.0%%\), \d+ M voxels/s$" % (nz, nz), p.stderr, re.M),
          "the progress line: %s" % p.stderr)
    print("ok: %d voxels streamed in %d MB of the %d MB bound, %d balls exact"
          % (nx * ny * nz, rss >> 20, memory >> 20, len(corners)))
    progress_on_a_terminal(tools, d)


def progress_on_a_terminal(tools, d):
    """On a terminal the progress line is rewritten in place as the slabs are walked: the
    count pass, then the walk that writes, each a phase whose slices rise from one rewrite to
    the next and end at the total, so that its percentage only moves forward."""
    import pty
    volume, slab, depth = d + "/progress.vol", 3, 1536
    run([tools.make_volume, "blobs", "256", "256", str(depth), "1", "1", "1", volume])
    master, slave = pty.openpty()
    p = subprocess.Popen([tools.isosurf, "--stream", "--threads", "1", "--slab-slices", str(slab), "-o",
                          d + "/progress.ply", volume, "100"], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closes with the program
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    check(p.wait(timeout=300) == 0, "isosurf --stream on a terminal failed")
    phases = {}
    for phase, a, b in re.findall(rb"(count|write): slices (\d+)/(\d+) \(", text):
        phases.setdefault(phase, []).append((int(a), int(b)))
    check(list(phases) == [b"count", b"write"], "not a count phase, then a write phase: %r" % text[-300:])
    for phase, counts in phases.items():
        done = [a for a, _ in counts]
        check(len(counts) >= 2 and all(t == depth for _, t in counts) and done == sorted(done) and
              done[-1] == depth, "%s: progress counts %s do not rise to %d" % (phase.decode(), done, depth))
    done = [a for a, _ in phases[b"write"]]
    check(max(done[:-1]) > 2 * slab, "the progress line counts a slab, not the slices done: %s" % done)
    counts = phases[b"count"] + phases[b"write"]
    print("ok: %d progress rewrites on a terminal, rising to %d" % (len(counts), depth))


def progress_case(tools, d):
    """With stderr a pipe, the first progress line comes within 1 s of the start and a line
    of its own follows every period, the slices counted rising to the total; then a volume
    whose surface passes 1 GB is told before the walk (here before the refusal of an output
    in a missing folder, so nothing is written)."""
    import select
    import time
    volume, depth = d + "/progress.vol", 1536
    run([tools.make_volume, "blobs", "256", "256", str(depth), "1", "1", "1", volume])
    started = time.monotonic()
    p = subprocess.Popen([tools.isosurf, "--stream", "--threads", "1", "--slab-slices", "3", "--measure", volume,
                          "100"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    arrivals, text = [], b""
    while True:
        select.select([p.stderr], [], [])
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            break
        text += chunk
        while len(arrivals) < text.count(b"\n"):
            arrivals.append(time.monotonic() - started)
    check(p.wait(timeout=300) == 0, "isosurf --stream with stderr a pipe failed: %s" % text[-300:])
    lines = text.decode().splitlines()
    counts = [re.match(r"slices (\d+)/(\d+) \(", l) for l in lines]
    check(lines and all(counts), "not progress lines only: %r" % lines[:5])
    check(arrivals[0] < 1.0, "the first progress line came after %.2f s" % arrivals[0])
    check(not any("\r" in l or "\033" in l for l in lines), "a terminal's rewrite in a pipe: %r" % lines[:3])
    done = [int(m.group(1)) for m in counts]
    check(all(int(m.group(2)) == depth for m in counts) and done == sorted(done) and done[0] == 0 and
          done[-1] == depth, "progress counts %s do not rise from 0 to %d" % (done, depth))
    # The first and the last, and where the run lasted past a period, the ticker's between.
    check(len(lines) >= (3 if arrivals[-1] - arrivals[0] > 2 else 2),
          "%d progress lines in a run of %.1f s" % (len(lines), arrivals[-1]))
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    print("ok: %d progress lines through a pipe, the first after %.2f s, gaps up to %.2f s, rising to %d"
          % (len(lines), arrivals[0], max(gaps), depth))

    # Alternating voxels: about 12 triangles a cell, 1024 x 1024 x 9 voxels (9 MB) for some
    # 19 bytes a triangle of PLY: past 1 GB. The estimate comes before the output is opened
    # in its folder, which does not exist.
    nx, ny, nz = 1024, 1024, 9
    k, j, i = np.indices((nz, ny, nx))
    dense = d + "/dense.vol"
    write_volume(dense, np.where((i + j + k) % 2 == 0, 255, 0))
    missing = d + "/no-such-folder/dense.ply"
    p = run([tools.isosurf, "--stream", "--no-progress", "-o", missing, dense, "128"], status=1)
    m = re.search(r"^expected output: about (\d+\.\d) GB in %s \(about (\d+) triangles, estimated from "
                  r"(\d+) of the (\d+) layers of cells\)$" % re.escape(missing), p.stderr, re.M)
    check(m, "no estimate line before the refusal: %s" % p.stderr)
    gb, triangles, layers, all_layers = float(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4))
    check(gb > 1 and all_layers == nz - 1 and 1 <= layers <= all_layers, "the estimate: %s" % m.group(0))
    check(p.stderr.startswith("expected output") and len(p.stderr.splitlines()) >= 2,
          "not the estimate first, then the refusal: %s" % p.stderr)
    print("ok: %.1f GB told before the walk, %d triangles from %d of %d layers" % (gb, triangles, layers, all_layers))


# ---------------------------------------------------------------------------------------------
# MPI
# ---------------------------------------------------------------------------------------------

def measures_of(stdout):
    """The printed measures of a stream: what follows the bytes on the wrote line."""
    m = re.search(r"^wrote .* bytes, (vertices=.*)$", stdout, re.M)
    check(m is not None, "no wrote line: %s" % stdout)
    return m.group(1)


def mpi_case(tools, d):
    mpirun = shutil.which("mpirun")
    check(mpirun is not None, "mpirun is not installed (./test.sh installs OpenMPI)")
    blobs = d + "/mpi-blobs.vol"
    run([tools.make_volume, "blobs", "48", "40", "61", "1", "1", "1.5", blobs])
    launch = [mpirun, "--oversubscribe"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
    # OpenMPI's hardware probe opens X displays :0 to :9 for their GPUs, and Xlib ends the
    # launch when one of them (another test's Xvfb) goes away meanwhile: no GPU probe.
    quiet_probe = dict(os.environ, HWLOC_COMPONENTS="-gl")
    mpi_failure_cases(tools, d, launch, quiet_probe)
    for fmt, cap, placement in [("ply", False, MIDPOINTS), ("stl", True, MIDPOINTS), ("ply", True, [])]:
        extra = placement + (["--cap"] if cap else [])
        one = "%s/one.%s" % (d, fmt)
        measures = measures_of(stream(tools, ["--slab-slices", "5"] + extra + ["-o", one, blobs, "100"]).stdout)
        for ranks in (2, 3):
            out = "%s/ranks%d.%s" % (d, ranks, fmt)
            p = run(launch + ["-n", str(ranks), tools.isosurf, "--stream", "--no-progress", "--slab-slices", "5"] +
                    extra + ["-o", out, blobs, "100"], env=quiet_probe)
            check("ranks=%d " % ranks in p.stdout, "the summary names the ranks: %s" % p.stdout)
            check(open(out, "rb").read() == open(one, "rb").read(),
                  "%d ranks wrote a different %s than one process" % (ranks, fmt))
            # The sums are added up sub-slab by sub-slab in slice order on any number of ranks.
            check(measures_of(p.stdout) == measures, "%d ranks measured %s, one process %s"
                  % (ranks, measures_of(p.stdout), measures))
            print("ok: %d ranks, %s%s%s: the one-process file byte for byte" % (ranks, fmt, " capped" if cap else "",
                                                                             " at midpoints" if placement else ""))


def run_ranks(command, env, seconds=120):
    """mpirun's CompletedProcess; a Failure when the ranks are still running after `seconds`
    (a rank waiting for good), which are then ended with their launcher."""
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise Failure("%s: still running after %d s" % (" ".join(command), seconds))
    return subprocess.CompletedProcess(command, p.returncode, out, err)


def mpi_failure_cases(tools, d, launch, env):
    """Ranks given different files (mpirun's colon-separated programs): when one rank fails,
    all stop at once with its message and leave no output; a warning of any rank is shown;
    ranks that read different volumes say so."""
    good = d + "/fail-good.vol"
    run([tools.make_volume, "blobs", "48", "40", "61", "1", "1", "1.5", good])
    other_sizes = d + "/fail-sizes.vol"
    run([tools.make_volume, "blobs", "48", "40", "61", "1", "1", "1", other_sizes])
    # The same header's length and the same size, other voxels: told apart at the seam only.
    other_voxels = d + "/fail-voxels.vol"
    run([tools.make_volume, "noise", "48", "40", "61", "1", "1", "1.5", other_voxels])
    data = open(good, "rb").read()
    # Cut within the last slabs, which rank 1 of 2 walks: rank 0's voxels are all there.
    short = d + "/fail-short.vol"
    open(short, "wb").write(data[:len(data) - 48 * 40 * 3])
    missing = d + "/fail-missing.vol"
    header_only = d + "/fail-header.vol"
    open(header_only, "wb").write(data[:data.index(b"1.5") + 3])
    folder = d + "/fail-out"
    os.mkdir(folder)
    out = folder + "/mesh.ply"
    # (why, rank 0's volume, rank 1's volume, exit status, what stderr or stdout holds)
    cases = [
        ("rank 1 cannot open its file", good, missing, 255,
         ["rank 1: read_volume(): Could not open file '%s' for reading!" % missing,
          "isosurf: rank 1: '%s': No such file or directory" % missing]),
        ("rank 0 cannot open its file", missing, good, 255,
         ["read_volume(): Could not open file '%s' for reading!" % missing]),
        ("the ranks' voxel sizes differ", good, other_sizes, 1,
         ["isosurf: the ranks read different volumes: rank 1 read '%s' (48 x 40 x 61 voxels of 1 x 1 x 1, " % other_sizes,
          "rank 0 '%s' (48 x 40 x 61 voxels of 1 x 1 x 1.5, " % good]),
        ("the ranks' files differ in length", good, header_only, 1,
         ["isosurf: the ranks read different volumes: rank 1 read '%s'" % header_only]),
        ("the ranks' files differ in their voxels alone", good, other_voxels, 1,
         ["isosurf: the two sides of the seam at slice 28 hold different vertices: the volume read differently there"]),
        ("short data on rank 1 alone", short, short, 0, ["WARNING: not all data could be read!"]),
    ]
    for why, first, second, status, said in cases:
        for f in os.listdir(folder):
            os.unlink(os.path.join(folder, f))
        each = ["--stream", "--no-progress", "--slab-slices", "5", "-o", out]
        command = (launch + ["-n", "1", tools.isosurf] + each + [first, "100", ":"] +
                   ["-n", "1", tools.isosurf] + each + [second, "100"])
        p = run_ranks(command, env)
        check(p.returncode == status, "%s: exit status %d, expected %d\nstdout: %s\nstderr: %s" % (why, p.returncode, status, p.stdout, p.stderr))
        for line in said:
            check(line in p.stdout + p.stderr, "%s: no '%s' in\nstdout: %s\nstderr: %s" % (why, line, p.stdout, p.stderr))
        # Told once, by one rank.
        check((p.stdout + p.stderr).count(said[0]) == 1, "%s: told more than once: %s" % (why, p.stderr))
        left = sorted(os.listdir(folder))
        check(left == (["mesh.ply"] if status == 0 else []), "%s: left %s" % (why, left))
        print("ok: ranks: %s" % why)

    # Ranks given different options that shape the output: refused on every rank before any
    # work, the first difference named, exit status 2; ranks of different --memory take the
    # same slabs and write the one-process file.
    base = ["--stream", "--no-progress", "-o", out]
    option_cases = [
        ("the isovalue and --cap differ", base + [good, "100"], base + ["--cap", good, "120"],
         "isosurf: the ranks were given different options: rank 1 has `isovalue 120`, rank 0 `isovalue 100`"),
        ("--cap differs", base + [good, "100"], base + ["--cap", good, "100"],
         "rank 1 has `--cap`, rank 0 `no --cap`"),
        ("the output's name differs", base + [good, "100"], ["--stream", "--no-progress", "-o", folder + "/b.ply",
                                                             good, "100"],
         "rank 1 has `-o %s/b.ply`, rank 0 `-o %s`" % (folder, out)),
        ("the format differs", base + [good, "100"], ["--stream", "--no-progress", "-o", out[:-4] + ".stl", good,
                                                      "100"], "rank 1 has `-o %s`" % (out[:-4] + ".stl")),
        ("--origin differs", base + [good, "100"], base + ["--origin", "1", "2", "3", good, "100"],
         "rank 1 has `origin 1 2 3, direction 1 0 0 0 1 0 0 0 1`, rank 0 `origin 0 0 0, direction"),
        ("--no-normals differs", base + [good, "100"], base + ["--no-normals", good, "100"],
         "rank 1 has `--no-normals`, rank 0 `normals`"),
        ("--midpoints differs", base + [good, "100"], base + ["--midpoints", good, "100"],
         "rank 1 has `--midpoints`, rank 0 `no --midpoints`"),
    ]
    for why, first, second, said in option_cases:
        for f in os.listdir(folder):
            os.unlink(os.path.join(folder, f))
        p = run_ranks(launch + ["-n", "1", tools.isosurf] + first + [":", "-n", "1", tools.isosurf] + second, env)
        check(p.returncode == 2, "%s: exit status %d, expected 2\nstderr: %s" % (why, p.returncode, p.stderr))
        check(said in p.stderr and p.stderr.count("the ranks were given different options") == 1,
              "%s: no '%s' once in\nstderr: %s" % (why, said, p.stderr))
        check(os.listdir(folder) == [], "%s: left %s" % (why, os.listdir(folder)))
        print("ok: ranks: %s" % why)
    # 512 x 512 x 100 voxels, a ball in their middle: 80M holds slabs of fewer slices than 1G.
    wide = d + "/fail-wide.vol"
    voxels = np.zeros((100, 512, 512), np.uint8)
    voxels[30:69, 236:275, 236:275] = ball(18)
    write_volume(wide, voxels)
    one = folder + "/one.ply"
    p = run([tools.isosurf, "--stream", "--no-progress", "--memory", "80M", "-o", one, wide, "100"])
    check("slabs=1 " not in p.stdout, "80M took the whole volume in one slab: %s" % p.stdout)
    p = run_ranks(launch + ["-n", "1", tools.isosurf] + base + ["--memory", "80M", wide, "100", ":", "-n", "1",
                                                               tools.isosurf] + base + ["--memory", "1G", wide, "100"],
                  env)
    check(p.returncode == 0 and open(out, "rb").read() == open(one, "rb").read(),
          "ranks of 60M and 1G: exit status %d, the one-process file: %s\nstderr: %s"
          % (p.returncode, open(out, "rb").read() == open(one, "rb").read(), p.stderr))
    print("ok: ranks of different --memory write the one-process file")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isosurf", required=True)
    parser.add_argument("--make-volume", required=True)
    parser.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    parser.add_argument("group", choices=["seams", "big", "mpi", "progress"])
    tools = parser.parse_args()
    d = e2e_support.make_test_folder("stream-" + tools.group, tools.workdir)
    try:
        {"seams": seam_cases, "big": big_case, "mpi": mpi_case, "progress": progress_case}[tools.group](tools, d)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
