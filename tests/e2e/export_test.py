#!/usr/bin/env python3
"""isosurf's mesh exports end to end: every format read back by a reader written elsewhere
(meshio for PLY and OBJ, admesh for STL, the Khronos validator for GLB) or by this file's own
(STL and GLB layouts), compared with the surface the viewer's rule gives, computed here cell
by cell; winding, caps, pieces, simplification, origins, and files that cannot be written.

Usage: export_test.py --isosurf ISOSURF --make-volume MAKE_VOLUME --node-modules DIR --workdir DIR
"""
import argparse
import itertools
import json
import math
import os
import re
import resource
import signal
import struct
import subprocess
import sys

import numpy as np
import meshio

import e2e_support

failures = []


def check(ok, why):
    if not ok:
        failures.append(why)
        print("FAIL: " + why)
    return ok


# ---------------------------------------------------------------------------------------
# Volumes and runs

def write_volume(path, dims, sizes, voxels):
    nx, ny, nz = dims
    assert len(voxels) == nx * ny * nz
    with open(path, "wb") as f:
        f.write(("line 1\nline 2\nline 3\nline 4\ndimensions %d %d %d\nspacing %r %r %r\n"
                 "line 7\nline 8\nline 9\nline 10\n" % (nx, ny, nz, *sizes)).encode())
        f.write(bytes(voxels))


def ball(n, r, inside, outside, centre=None):
    c = centre or ((n - 1) / 2 + 0.13,) * 3
    z, y, x = np.mgrid[0:n, 0:n, 0:n]
    d = np.sqrt((x - c[0]) ** 2 + (y - c[1]) ** 2 + (z - c[2]) ** 2)
    return np.where(d <= r, inside, outside).astype(np.uint8).ravel()  # x fastest


def run(args):
    p = subprocess.run([ISOSURF] + args, capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


# ---------------------------------------------------------------------------------------
# The viewer's surface, computed here from its rule: six tetrahedra around each cell's
# diagonal 0-7, a 16-case table, vertices at edge midpoints in 32-bit floats.

TETRAHEDRA = [(0, 1, 3, 7), (0, 2, 6, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 4, 5, 7), (0, 4, 6, 7)]
CASES = {1: [(0, 1, 0, 2, 0, 3)], 2: [(1, 0, 1, 3, 1, 2)], 3: [(0, 3, 0, 2, 1, 3), (1, 3, 0, 2, 1, 2)],
         4: [(2, 0, 2, 1, 2, 3)], 5: [(0, 1, 2, 3, 0, 3), (0, 1, 1, 2, 2, 3)],
         6: [(0, 1, 2, 3, 1, 3), (0, 1, 0, 2, 2, 3)], 7: [(3, 0, 3, 2, 3, 1)]}


def viewer_triangles(dims, sizes, voxels, iso):
    """Sorted list of triangles, each as its three corners sorted (so up to winding)."""
    nx, ny, nz = dims
    v = np.asarray(voxels).reshape(nz, ny, nx)
    f32 = np.float32
    half = f32(0.5)
    s = [f32(a) for a in sizes]
    out = []
    for x in range(nx - 1):
        for y in range(ny - 1):
            for z in range(nz - 1):
                corner = [(x + (c & 1), y + ((c >> 1) & 1), z + (c >> 2)) for c in range(8)]
                below = [v[p[2], p[1], p[0]] <= iso for p in corner]
                for t in TETRAHEDRA:
                    index = sum(1 << k for k in range(4) if below[t[k]])
                    for tri in CASES.get(min(index, 15 - index), []):
                        pts = []
                        for k in range(3):
                            a, b = corner[t[tri[2 * k]]], corner[t[tri[2 * k + 1]]]
                            pts.append(tuple(float((f32(a[i]) * half + f32(b[i]) * half) * s[i]) for i in range(3)))
                        out.append(tuple(sorted(pts)))
    out.sort()
    return out


def unwound(points, triangles):
    pts = np.asarray(points, dtype=np.float32)
    out = [tuple(sorted(tuple(float(c) for c in pts[i]) for i in t)) for t in np.asarray(triangles)]
    out.sort()
    return out


# ---------------------------------------------------------------------------------------
# Readers

def read_meshio(path):
    m = meshio.read(path)
    tris = [c.data for c in m.cells if c.type == "triangle"]
    tris = np.concatenate(tris) if tris else np.zeros((0, 3), dtype=np.int64)
    return np.asarray(m.points, dtype=np.float32), tris


def read_stl(path):
    """Positions per triangle and the stored normals: the binary layout read directly."""
    data = open(path, "rb").read()
    (count,) = struct.unpack_from("<I", data, 80)
    check(len(data) == 84 + 50 * count, "%s: %d bytes for %d triangles" % (path, len(data), count))
    records = np.frombuffer(data, dtype=np.dtype([("n", "<f4", 3), ("p", "<f4", (3, 3)), ("a", "<u2")]),
                            count=count, offset=84)
    return records["p"], records["n"], records["a"]


def read_glb(path):
    """The one mesh's positions and indices, through the container, JSON and accessors."""
    data = open(path, "rb").read()
    magic, version, length = struct.unpack_from("<4sII", data, 0)
    check(magic == b"glTF" and version == 2 and length == len(data), "%s: GLB header" % path)
    chunks, at = {}, 12
    while at < len(data):
        size, kind = struct.unpack_from("<I4s", data, at)
        chunks[kind] = data[at + 8:at + 8 + size]
        at += 8 + size
    gltf = json.loads(chunks[b"JSON"])
    if not gltf.get("meshes"):
        return np.zeros((0, 3), np.float32), np.zeros((0, 3), np.int64), gltf
    binary = chunks[b"BIN\0"]

    def accessor(i, dtype, width):
        a = gltf["accessors"][i]
        view = gltf["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        return np.frombuffer(binary, dtype=dtype, count=a["count"] * width, offset=start).reshape(-1, width), a

    prim = gltf["meshes"][0]["primitives"][0]
    check(prim.get("mode", 4) == 4, "%s: not triangles" % path)
    pos, pa = accessor(prim["attributes"]["POSITION"], "<f4", 3)
    idx, _ = accessor(prim["indices"], "<u4", 1)
    check(pa["min"] == [float(v) for v in pos.min(axis=0)] and pa["max"] == [float(v) for v in pos.max(axis=0)],
          "%s: POSITION bounds" % path)
    return pos, idx.reshape(-1, 3).astype(np.int64), gltf


def validate_glb(path):
    issues, why = e2e_support.validate_glb(path, NODE_MODULES)
    check(issues is not None, "validator on %s: %s" % (path, why))
    return issues


def admesh(path):
    return e2e_support.admesh(path)


# ---------------------------------------------------------------------------------------
# The measures, computed here

def find(parent, v):
    """v's set in a union-find forest, its root the set's smallest member."""
    while parent[v] != v:
        parent[v] = parent[parent[v]]
        v = parent[v]
    return v


def unite(parent, a, b):
    ra, rb = find(parent, a), find(parent, b)
    if ra != rb:
        parent[max(ra, rb)] = min(ra, rb)


def measures(points, tris):
    pts = np.asarray(points, dtype=np.float64)
    tris = np.asarray(tris, dtype=np.int64).reshape(-1, 3)
    a, b, c = pts[tris[:, 0]], pts[tris[:, 1]], pts[tris[:, 2]]
    cross = np.cross(b - a, c - a)
    centre = (pts.min(axis=0) + pts.max(axis=0)) / 2 if len(pts) else np.zeros(3)
    volume = float(np.einsum("ij,ij->i", a - centre, np.cross(b - centre, c - centre)).sum() / 6)
    edges = {}
    for t in tris:
        for k in range(3):
            e = (int(t[k]), int(t[(k + 1) % 3]))
            edges[e] = edges.get(e, 0) + 1
    open_edges = sum(n for e, n in edges.items() if (e[1], e[0]) not in edges)
    # An edge in more than two triangles, or in two running the same way.
    nonmanifold = sum(1 for (a, b), n in edges.items()
                      if (a < b or (b, a) not in edges) and (n > 1 or edges.get((b, a), 0) > 1))
    corners = [tuple(sorted(int(v) for v in t)) for t in tris]
    degenerate = sum(1 for c in corners if len(set(c)) < 3)
    repeated = len(corners) - len(set(corners))
    parent = list(range(len(pts)))
    for t in tris:
        for k in (1, 2):
            unite(parent, int(t[0]), int(t[k]))
    pieces = len({find(parent, int(v)) for v in tris.ravel()})
    # Pieces as a reader that joins facets by shared edges counts them: more than by vertices
    # where pieces meet at a vertex alone.
    facet = list(range(len(tris)))
    first_facet = {}
    for i, t in enumerate(tris):
        for k in range(3):
            e = tuple(sorted((int(t[k]), int(t[(k + 1) % 3]))))
            unite(facet, i, first_facet.setdefault(e, i))
    edge_pieces = len({find(facet, i) for i in range(len(tris))})
    return {"vertices": len(pts), "triangles": len(tris), "pieces": pieces, "edge_pieces": edge_pieces,
            "boundary_edges": open_edges,
            "nonmanifold_edges": nonmanifold, "degenerate": degenerate, "repeated": repeated,
            "area": float(np.linalg.norm(cross, axis=1).sum() / 2), "volume": volume,
            "lo": [float(v) for v in (pts.min(axis=0) if len(pts) else [0, 0, 0])],
            "hi": [float(v) for v in (pts.max(axis=0) if len(pts) else [0, 0, 0])]}


def parse_measures(line):
    m = re.search(r"vertices=(\d+) triangles=(\d+) pieces=(\d+) boundary_edges=(\d+) nonmanifold_edges=(\d+) "
                  r"area=(\S+) volume=(\S+) box=(\S+),(\S+),(\S+):(\S+),(\S+),(\S+)$", line)
    if not m:
        return None
    g = m.groups()
    return {"vertices": int(g[0]), "triangles": int(g[1]), "pieces": int(g[2]), "boundary_edges": int(g[3]),
            "nonmanifold_edges": int(g[4]), "area": float(g[5]), "volume": None if g[6] == "open" else float(g[6]),
            "lo": [float(v) for v in g[7:10]], "hi": [float(v) for v in g[10:13]]}


def close(a, b, rel=1e-6):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def moved_once(got, plain, shift):
    """Whether float32 values `got` can be positions moved by `shift` and rounded once, where
    `plain` are the same positions rounded unmoved: the exact position is within half a float
    step of plain, and got within half a step of it moved."""
    got = np.asarray(got, dtype=np.float32).astype(np.float64)
    plain = np.asarray(plain, dtype=np.float32)
    slack = (np.spacing(np.abs(plain)).astype(np.float64) + np.spacing(np.abs(got.astype(np.float32))).astype(np.float64)) / 2
    return bool(np.all(np.abs(got - (plain.astype(np.float64) + shift)) <= slack))


def expect_measures(printed, computed, why):
    if not check(printed is not None, why + ": no measures on the line"):
        return
    for key in ("vertices", "triangles", "pieces", "boundary_edges", "nonmanifold_edges"):
        check(printed[key] == computed[key], "%s: %s printed %s, computed %s" % (why, key, printed[key], computed[key]))
    check(close(printed["area"], computed["area"]), "%s: area %s, computed %s" % (why, printed["area"], computed["area"]))
    if computed["boundary_edges"] == 0:
        check(printed["volume"] is not None and close(printed["volume"], computed["volume"]),
              "%s: volume %s, computed %s" % (why, printed["volume"], computed["volume"]))
    else:
        check(printed["volume"] is None, "%s: an open surface printed volume %s" % (why, printed["volume"]))
    f32 = lambda v: [np.float32(x) for x in v]  # printed to 9 digits: the same floats
    check(f32(printed["lo"]) == f32(computed["lo"]) and f32(printed["hi"]) == f32(computed["hi"]),
          "%s: box %s %s, computed %s %s" % (why, printed["lo"], printed["hi"], computed["lo"], computed["hi"]))


# ---------------------------------------------------------------------------------------
# The cases

def export(volume, iso, path, *options):
    """Runs an export; returns the wrote line's measures (None on failure)."""
    rc, out, err = run(list(options) + ["-o", path, volume, str(iso)])
    lines = out.splitlines()
    if not check(rc == 0 and len(lines) >= 2, "export %s %s: rc=%d %s" % (path, options, rc, err)):
        return None
    check(lines[-1].startswith("mode=surface "), "%s: the summary is not last: %s" % (path, lines[-1]))
    wrote = lines[-2]
    size = os.path.getsize(path)
    check(wrote.startswith("wrote %s: " % path) and (", %d bytes, " % size) in wrote,
          "%s: wrote line '%s' (file of %d bytes)" % (path, wrote, size))
    kind = path.rsplit(".", 1)[1]
    check(wrote.startswith("wrote %s: %s, " % (path, FORMATS[kind])), "%s: format not named: %s" % (path, wrote))
    return parse_measures(wrote)


FORMATS = {"stl": "STL binary", "ply": "PLY binary little-endian", "obj": "OBJ", "glb": "glTF binary"}


def read_any(path):
    """Positions and triangles of a file in any format, welded by position for STL."""
    kind = path.rsplit(".", 1)[1]
    if kind in ("ply", "obj"):
        return read_meshio(path)
    if kind == "glb":
        pos, idx, _ = read_glb(path)
        return pos, idx
    p, _, _ = read_stl(path)
    flat = p.reshape(-1, 3)
    unique, inverse = np.unique(flat, axis=0, return_inverse=True)
    return unique.astype(np.float32), inverse.reshape(-1, 3)


# The vertices at their edges' midpoints without normals: the viewer's surface, welded and
# wound, in the files the export wrote before it placed vertices on the surface.
MIDPOINTS = ("--midpoints", "--no-normals")


def read_normals(path):
    """The vertex normals of a PLY, OBJ or GLB file as (V, 3) float32, read from its layout
    here; None when it holds none."""
    kind = path.rsplit(".", 1)[1]
    data = open(path, "rb").read()
    if kind == "ply":
        end = data.index(b"end_header\n") + len(b"end_header\n")
        header = data[:end].decode("ascii")
        if "property float nx\nproperty float ny\nproperty float nz\n" not in header:
            return None
        nv = int(re.search(r"element vertex (\d+)", header).group(1))
        return np.frombuffer(data, dtype="<f4", count=6 * nv, offset=end).reshape(nv, 6)[:, 3:]
    if kind == "obj":
        lines = data.decode().splitlines()
        normals = [[float(w) for w in l.split()[1:4]] for l in lines if l.startswith("vn ")]
        faces = [l for l in lines if l.startswith("f ")]
        if not normals:
            return None
        # Each corner names its own vertex's normal: "f a//a b//b c//c".
        check(all(all(c.split("//")[0] == c.split("//")[1] for c in f.split()[1:]) for f in faces),
              path + ": faces do not pair each vertex with its normal")
        return np.asarray(normals, dtype=np.float32)
    _, _, gltf = read_glb(path)
    if not gltf.get("meshes") or "NORMAL" not in gltf["meshes"][0]["primitives"][0]["attributes"]:
        return None
    at, chunks = 12, {}
    while at < len(data):
        size, name = struct.unpack_from("<I4s", data, at)
        chunks[name] = data[at + 8:at + 8 + size]
        at += 8 + size
    a = gltf["accessors"][gltf["meshes"][0]["primitives"][0]["attributes"]["NORMAL"]]
    view = gltf["bufferViews"][a["bufferView"]]
    return np.frombuffer(chunks[b"BIN\0"], dtype="<f4", count=3 * a["count"],
                         offset=view.get("byteOffset", 0) + a.get("byteOffset", 0)).reshape(-1, 3)


def check_on_surface(why, points, tris, normals, mid_points, mid_tris, sizes):
    """The default export against the --midpoints one: the same triangles, vertices and
    winding, each vertex moved along its own edge (at most half of it on every axis), unit
    normals on the side the winding faces."""
    if not check(np.array_equal(tris, mid_tris) and len(points) == len(mid_points),
                 why + ": not the midpoint export's triangles"):
        return
    half = np.abs(np.asarray(sizes, dtype=np.float64)) / 2 * (1 + 1e-5)
    check(bool(np.all(np.abs(points.astype(np.float64) - mid_points) <= half)), why + ": a vertex off its edge")
    check(bool(np.any(points != mid_points)) or len(points) == 0, why + ": no vertex moved")
    if not check(normals is not None and normals.shape == points.shape, why + ": no vertex normals"):
        return
    length = np.linalg.norm(normals.astype(np.float64), axis=1)
    check(bool(np.all(np.abs(length - 1) < 1e-5)), why + ": normals of length %s" % length[np.abs(length - 1) >= 1e-5][:3])
    p = points.astype(np.float64)
    face = np.cross(p[tris[:, 1]] - p[tris[:, 0]], p[tris[:, 2]] - p[tris[:, 0]])
    corners = normals[tris].sum(axis=1)
    agree = np.einsum("ij,ij->i", face, corners) > 0
    check(agree.mean() >= 0.99, why + ": %.1f%% of the triangles face the way their normals do" % (100 * agree.mean()))


def every_format(work, name, dims, sizes, voxels, iso, closed, sign, options=()):
    """Writes the volume, exports each format at the midpoints and, by default, on the
    surface with normals, and checks each against the viewer's rule and the other."""
    volume = os.path.join(work, name + ".vol")
    write_volume(volume, dims, sizes, voxels)
    reference = None if "--cap" in options else viewer_triangles(dims, sizes, voxels, iso)
    for kind in FORMATS:
        at_midpoints = None
        for smooth in (False, True):
            why = "%s.%s%s%s" % (name, kind, "".join(" " + o for o in options), "" if smooth else " --midpoints")
            path = os.path.join(work, "%s%s.%s" % (name, "" if smooth else "-midpoints", kind))
            printed = export(volume, iso, path, *(tuple(options) + (() if smooth else MIDPOINTS)))
            if printed is None:
                continue
            points, tris = read_any(path)
            if smooth and kind != "stl" and at_midpoints is not None:
                check_on_surface(why, points, tris, read_normals(path), at_midpoints[0], at_midpoints[1], sizes)
            if not smooth:
                at_midpoints = (points, tris)
                if kind != "stl":
                    check(read_normals(path) is None, why + ": normals with --no-normals")
            if reference is not None and not smooth:
                check(unwound(points, tris) == reference, why + ": not the viewer's triangles")
            computed = measures(points, tris)
            expect_measures(printed, computed, why)
            # Welded: one vertex a position, about half as many as triangles on a closed surface.
            if kind != "stl":
                check(len(np.unique(points, axis=0)) == len(points), why + ": two vertices at one position")
            if closed:
                check(computed["boundary_edges"] == 0, why + ": %d unmatched edges" % computed["boundary_edges"])
                check(computed["vertices"] < 0.6 * computed["triangles"], why + ": not welded")
                check(computed["volume"] * sign > 0, why + ": volume %g has the wrong sign" % computed["volume"])
            if kind == "stl":
                p, n, attributes = read_stl(path)
                p = p.astype(np.float64)  # as the writer takes the cross product
                cross = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
                length = np.linalg.norm(cross, axis=1, keepdims=True)
                check(np.allclose(n, cross / np.where(length > 0, length, 1), atol=1e-6),
                      why + ": normals off the winding")
                check(not attributes.any(), why + ": attribute words")
                stats = admesh(path)
                check(stats["Number of facets"] == computed["triangles"], why + ": admesh facets %s" % stats)
                if closed:
                    # admesh turns a part that faces inward around (it takes every part for a solid):
                    # the cavity, all of it, and nothing else.
                    reversed_expected = computed["triangles"] if sign < 0 else 0
                    check(stats["Facets reversed"] == reversed_expected and stats["Backwards edges"] == 0 and
                          stats["Normals fixed"] == 0, why + ": admesh fixed the winding: %s" % stats)
                    check(stats["Number of parts"] == computed["pieces"], why + ": admesh parts %s" % stats)
            if kind == "glb":
                issues = validate_glb(path)
                check(issues is not None and issues["numErrors"] == 0 and issues["numWarnings"] == 0,
                      why + ": validator %s" % issues)
                check_glb_frame(path, why)
    return volume


def check_glb_frame(path, why):
    """The scene's one root node takes the mesh's millimetres, z up, to glTF's metres, +Y up:
    (x, y, z) to (x, z, -y) / 1000, with the mesh in its one child."""
    _, _, gltf = read_glb(path)
    if not gltf.get("meshes"):
        return
    roots = gltf["scenes"][gltf.get("scene", 0)]["nodes"]
    if not check(len(roots) == 1, why + ": scene roots %s" % roots):
        return
    root = gltf["nodes"][roots[0]]
    m = np.array(root.get("matrix", [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]), np.float64).reshape(4, 4).T
    for lps, gl in (((1, 0, 0), (0.001, 0, 0)), ((0, 1, 0), (0, 0, -0.001)), ((0, 0, 1), (0, 0.001, 0))):
        check(np.allclose(m @ np.array(lps + (0,)), np.array(gl + (0,)), atol=1e-12),
              why + ": the root node takes %s to %s, not %s" % (lps, (m @ np.array(lps + (0,)))[:3], gl))
    children = root.get("children", [])
    check(len(children) == 1 and gltf["nodes"][children[0]].get("mesh") == 0, why + ": the mesh is not the root's child")


def main():
    global ISOSURF, NODE_MODULES
    parser = argparse.ArgumentParser()
    parser.add_argument("--isosurf", required=True)
    parser.add_argument("--make-volume", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    args = parser.parse_args()
    ISOSURF, NODE_MODULES = args.isosurf, args.node_modules
    if not os.path.isdir(os.path.join(NODE_MODULES, "gltf-validator")):
        print("FAIL: the glTF validator is not in %s (./test.sh installs it)" % NODE_MODULES)
        return 1
    work = e2e_support.make_test_folder("export", args.workdir)

    n = 18
    bright = ball(n, 5.2, 200, 10)
    # A bright ball faces outward: closed, positive volume; anisotropic and mirrored voxels too.
    every_format(work, "ball", (n, n, n), (1.0, 1.25, 0.8), bright, 100, closed=True, sign=1)
    every_format(work, "mirrored", (n, n, n), (-1.0, 1.0, 1.0), bright, 100, closed=True, sign=1)
    # A dark ball in a bright grid is a cavity, facing inward; capped, the grid less the ball.
    dark = ball(n, 5.2, 10, 200)
    every_format(work, "cavity", (n, n, n), (1.0, 1.0, 1.0), dark, 100, closed=True, sign=-1)
    capped = every_format(work, "capped", (n, n, n), (1.0, 1.0, 1.0), dark, 100, closed=True, sign=1,
                          options=("--cap",))
    printed = export(capped, 100, os.path.join(work, "capped.ply"), "--cap")
    if printed:
        grid, hole = float(n) ** 3, 4 / 3 * math.pi * 5.2 ** 3
        check(printed["pieces"] == 2 and printed["volume"] is not None and
              0.9 * (grid - hole) < printed["volume"] < grid - 0.9 * hole,
              "capped cavity: %s" % printed)
    # A real field with unequal voxel sizes, open where it meets the grid; --cap closes it.
    blobs = os.path.join(work, "blobs.vol")
    subprocess.run([args.make_volume, "blobs", "24", "22", "18", "1", "1", "1.5", blobs], check=True,
                   capture_output=True)
    with open(blobs, "rb") as f:
        raw = f.read()
    voxels = np.frombuffer(raw[len(raw) - 24 * 22 * 18:], dtype=np.uint8)
    every_format(work, "blobs", (24, 22, 18), (1.0, 1.0, 1.5), voxels, 60, closed=False, sign=1)
    every_format(work, "blobs_capped", (24, 22, 18), (1.0, 1.0, 1.5), voxels, 60, closed=True, sign=1,
                 options=("--cap",))

    # A plane across the whole grid: open, until capped.
    slab_dims = (10, 9, 8)
    slab = [200 if z < 3 else 0 for z in range(8) for _ in range(90)]
    slab_volume = os.path.join(work, "slab.vol")
    write_volume(slab_volume, slab_dims, (1.0, 1.0, 1.0), slab)
    open_slab = export(slab_volume, 100, os.path.join(work, "slab.ply"))
    closed_slab = export(slab_volume, 100, os.path.join(work, "slab_capped.ply"), "--cap")
    check(open_slab and open_slab["boundary_edges"] > 0 and open_slab["volume"] is None, "slab: %s" % open_slab)
    check(closed_slab and closed_slab["boundary_edges"] == 0 and closed_slab["pieces"] == 1, "capped slab: %s" % closed_slab)

    # --largest: two balls and a speck; the big ball stays.
    two = np.maximum(ball(24, 6.5, 200, 0, (15.2, 15.1, 14.9)), ball(24, 3.2, 200, 0, (5.1, 5.2, 5.3)))
    two[(2 + 24 * (20 + 24 * 20))] = 200
    two_volume = os.path.join(work, "two.vol")
    write_volume(two_volume, (24, 24, 24), (1.0, 1.0, 1.0), two)
    rc, out, err = run(["--largest", "-o", os.path.join(work, "largest.ply"), two_volume, "100"])
    check(rc == 0 and re.search(r"^largest piece: kept 1 of 3 pieces, \d+\.\d\d% of the area", out, re.M),
          "largest: %s %s" % (out, err))
    points, tris = read_meshio(os.path.join(work, "largest.ply"))
    kept = measures(points, tris)
    check(kept["pieces"] == 1 and kept["lo"][0] > 7, "largest kept %s" % kept)
    # Equal pieces: the one the walk meets first (x outermost) stays, on any thread count.
    # One ball has the lower x, the other the lower z, so storage order would pick the other.
    n = 24
    z, y, x = np.mgrid[0:n, 0:n, 0:n]
    tie = np.zeros((n, n, n), dtype=np.uint8)
    for cx, cz in ((5, 17), (17, 5)):
        tie[(abs(x - cx) <= 2) & (abs(y - 11) <= 2) & (abs(z - cz) <= 2)] = 200
    tie_volume = os.path.join(work, "tie.vol")
    write_volume(tie_volume, (n, n, n), (1.0, 1.0, 1.0), tie.ravel())
    for threads in ("1", "3", "0"):
        path = os.path.join(work, "tie.ply")
        # At the midpoints the two areas are equal to the last bit; placed on the surface,
        # their positions round differently.
        rc, out, err = run(["--threads", threads, "--largest"] + list(MIDPOINTS) + ["-o", path, tie_volume, "100"])
        check(rc == 0 and "largest piece: kept 1 of 2 pieces, 50.00% of the area" in out,
              "tie, %s threads: %s %s" % (threads, out, err))
        points, tris = read_meshio(path)
        check(len(points) > 0 and points[:, 0].max() < 12 and points[:, 2].min() > 12,
              "tie, %s threads: kept the piece at x %s..%s" % (threads, points[:, 0].min(), points[:, 0].max()))

    # --simplify: fewer triangles, still closed, and the measured bound met.
    big = os.path.join(work, "big.vol")
    write_volume(big, (30, 30, 30), (1.0, 1.0, 1.0), ball(30, 11.3, 200, 0))
    rc, out, err = run(["--simplify", "0.5", "-o", os.path.join(work, "simplified.obj"), big, "100"])
    m = re.search(r"^simplified: (\d+) -> (\d+) triangles .* measured on (\d+) points of the reduced surface: "
                  r"([\d.]+)% within 0.5,", out, re.M)
    if check(rc == 0 and m, "simplify: %s %s" % (out, err)):
        check(int(m.group(2)) < int(m.group(1)) / 2 and float(m.group(4)) >= 99.9, "simplify: " + m.group(0))
        points, tris = read_meshio(os.path.join(work, "simplified.obj"))
        s = measures(points, tris)
        check(s["triangles"] == int(m.group(2)) and s["boundary_edges"] == 0 and s["volume"] > 0, "simplified %s" % s)

    # Nothing to reduce: a speck of one voxel at a tight bound, and no surface at all, say so
    # (no distance of a removed vertex when none was removed, no bound missed by rounding).
    speck = os.path.join(work, "speck.vol")
    voxels = np.zeros(125, np.uint8)
    voxels[2 + 2 * 5 + 2 * 25] = 200
    write_volume(speck, (5, 5, 5), (1.0, 1.0, 1.0), voxels)
    for why, iso, expected in (("a speck at 0.05", "100", "simplified: nothing could be removed within 0.05 voxel "
                                "widths; the full mesh of 24 triangles is kept\n"),
                               ("no surface", "250", "simplified: there is no surface to reduce\n")):
        rc, out, err = run(["--simplify", "0.05", "--measure", speck, iso])
        check(rc == 0 and expected in out and "removed vertex" not in out and "instead" not in out,
              "simplify %s: %s %s" % (why, out, err))

    # Simplified meshes stay whole: on a scan-like head and on blobs at a bound wider than the
    # grid, every piece of the full surface is kept, closed, manifold, with no degenerate or
    # repeated triangle, and the line describes the mesh written.
    for kind, dims, iso, options in (("head", (40, 44, 36), 100, ("--simplify", "1")),
                                     ("head", (40, 44, 36), 100, ("--cap", "--largest", "--simplify", "1")),
                                     ("blobs", (32, 32, 32), 100, ("--simplify", "50"))):
        why = "%s %s" % (kind, " ".join(options))
        volume = os.path.join(work, "whole_%s.vol" % kind)
        subprocess.run([args.make_volume, kind] + [str(d) for d in dims] + ["1", "1", "1", volume], check=True,
                       capture_output=True)
        shaping = [o for o in options[:-2]]
        full = export(volume, iso, os.path.join(work, "whole_full.ply"), *shaping)
        path = os.path.join(work, "whole.ply")
        rc, out, err = run(list(options) + ["-o", path, volume, str(iso)])
        if not check(rc == 0 and full, "%s: %s %s" % (why, out, err)):
            continue
        points, tris = read_meshio(path)
        s = measures(points, tris)
        line = [l for l in out.splitlines() if l.startswith("wrote ")]
        expect_measures(parse_measures(line[0]) if line else None, s, why)
        check(s["triangles"] > 0 and s["pieces"] == s["edge_pieces"] == full["pieces"] and
              s["boundary_edges"] == full["boundary_edges"] == 0
              and s["nonmanifold_edges"] == 0 and s["degenerate"] == 0 and s["repeated"] == 0 and s["volume"] > 0,
              "%s: %s, full %s" % (why, s, full))
        m = re.search(r"^simplified: (\d+) -> (\d+) triangles", out, re.M)
        kept_full = "the full mesh is written instead" in out
        check(m and int(m.group(2)) <= int(m.group(1)) and
              (s["triangles"] == int(m.group(1)) if kept_full else s["triangles"] == int(m.group(2))),
              "%s: %s" % (why, out))

    # --origin moves the box by exactly the origin; --measure prints without writing.
    base = export(big, 100, os.path.join(work, "base.ply"))
    moved = export(big, 100, os.path.join(work, "moved.ply"), "--origin", "-90.5", "120", "0.25")
    if base and moved:
        shift = [-90.5, 120, 0.25]
        # Each position moved in double from the unrounded vertex and rounded once; the box
        # printed to 9 digits, a float's.
        check(all(moved_once(moved["lo"][a], base["lo"][a], shift[a]) for a in range(3)),
              "origin: %s from %s" % (moved["lo"], base["lo"]))
        check(moved["volume"] is not None and close(moved["volume"], base["volume"], 1e-5), "origin changed the volume")
    # An origin along one axis alone moves every vertex along that axis only, in memory and
    # in the stream: no axis may depend on another being non-zero. At the midpoints (the
    # viewer's float positions, moved) by exactly the origin; on the surface the unmoved axes
    # are exactly the plain export's, and the moved one rounded once from the exact position.
    for stream, midpoints in itertools.product(([], ["--stream", "--no-progress"]), ([], ["--midpoints"])):
        label = ("stream" if stream else "in memory") + (" at midpoints" if midpoints else "")
        plain_path = os.path.join(work, "origin-none.ply")
        rc, out, err = run(stream + midpoints + ["-o", plain_path, big, "100"])
        if not check(rc == 0, "origin rows %s: plain export failed: %s" % (label, err)):
            continue
        plain, plain_tris = read_meshio(plain_path)
        for shift in ([7.5, 0, 0], [0, -3.25, 0], [0, 0, 11], [0, 0, -0.5]):
            path = os.path.join(work, "origin-one-axis.ply")
            rc, out, err = run(stream + midpoints + ["--origin"] + ["%r" % v for v in shift] + ["-o", path, big, "100"])
            if not check(rc == 0, "origin %s %s: rc=%d %s" % (shift, label, rc, err)):
                continue
            points, tris = read_meshio(path)
            expected = plain.astype(np.float64) + np.array(shift)
            axis = int(np.flatnonzero(shift)[0])
            same = points.shape == plain.shape and np.array_equal(tris, plain_tris)
            if midpoints:
                same = same and np.array_equal(points, expected.astype(np.float32))
            else:
                same = (same and np.array_equal(np.delete(points, axis, 1), np.delete(plain, axis, 1)) and
                        moved_once(points[:, axis], plain[:, axis], shift[axis]))
            check(same, "origin %s %s: vertices not moved by the origin alone" % (shift, label))
    rc, out, err = run(["--measure", big, "100"])
    lines = out.splitlines()
    check(rc == 0 and len(lines) >= 2 and lines[-2].startswith("measures: vertices=") and
          parse_measures(lines[-2]) == base, "measure: %s %s" % (lines[-2:], base))

    # No surface at all: every format still a valid, empty file.
    for kind in FORMATS:
        path = os.path.join(work, "empty." + kind)
        printed = export(big, 255, path)
        check(printed and printed["triangles"] == 0 and printed["vertices"] == 0, "empty %s: %s" % (kind, printed))
        if kind == "glb":
            issues = validate_glb(path)
            check(issues is not None and issues["numErrors"] == 0, "empty glb: %s" % issues)
        elif kind != "stl":
            points, tris = read_any(path)
            check(len(tris) == 0, "empty %s read %d triangles" % (kind, len(tris)))

    # Names and places that cannot be written: refused before any work, or the system's
    # reason and no file left behind.
    rc, out, err = run(["-o", os.path.join(work, "x.vtk"), big, "100"])
    check(rc == 2 and out == "" and ".stl, .ply, .obj, .glb" in err and err.endswith("; see isosurf --help\n"), "unknown format: %d %r" % (rc, err))
    for option in (["--cap"], ["--largest"], ["--simplify", "1"], ["--origin", "1", "2", "3"]):
        rc, out, err = run(option + [big, "100"])
        check(rc == 2 and out == "" and "needs -o or --measure" in err, "%s alone: %d %r" % (option, rc, err))
    for bad in (["--simplify", "0"], ["--simplify", "x"], ["--origin", "1", "nan", "3"]):
        rc, out, err = run(bad + ["--measure", big, "100"])
        check(rc == 2 and out == "", "%s: %d %r" % (bad, rc, err))
    missing = os.path.join(work, "no-such-dir", "x.ply")
    rc, out, err = run(["-o", missing, big, "100"])
    check(rc == 1 and err == "isosurf: Could not open file '%s' for writing: No such file or directory\n" % missing,
          "missing folder: %d %r" % (rc, err))
    rc, out, err = run(["-o", "/sys/isosurf-test.stl", big, "100"])
    check(rc == 1 and "'/sys/isosurf-test.stl'" in err and not os.path.exists("/sys/isosurf-test.stl"),
          "read-only place: %d %r" % (rc, err))
    full = os.path.join(work, "full")
    os.makedirs(full)

    def small_disk():  # a full disk, as a file-size limit; the write fails with the system's reason
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    p = subprocess.run([ISOSURF, "-o", os.path.join(full, "big.glb"), big, "100"], capture_output=True, text=True,
                       preexec_fn=small_disk)
    check(p.returncode == 1 and p.stderr == "isosurf: Could not write file '%s': File too large\n" %
          os.path.join(full, "big.glb") and os.listdir(full) == [], "full disk: %d %r %s" %
          (p.returncode, p.stderr, os.listdir(full)))

    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all export checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
