#!/usr/bin/env python3
"""isosurf --labels end to end: the glTF scene checked by the Khronos validator and read back
here (a node, a named mesh and a coloured material a label; every mesh closed, neighbours'
triangles shared exactly and wound opposite ways, none in three meshes), one STL a label
checked by admesh, OBJ with its material, the scanner's frame, and the refusals.

Usage: labels_test.py --isosurf ISOSURF --node-modules DIR [--workdir DIR]
"""
import argparse
import collections
import json
import os
import re
import struct
import subprocess
import sys

import numpy as np

import e2e_support

failures = []


def check(ok, why):
    if not ok:
        failures.append(why)
        print("FAIL: " + why)
    return ok


def write_volume(path, dims, sizes, voxels, frame_lines=("line 3", "line 4"), labels_line="line 8"):
    nx, ny, nz = dims
    with open(path, "wb") as f:
        f.write(("line 1\nline 2\n%s\n%s\ndimensions %d %d %d\nspacing %r %r %r\n"
                 "line 7\n%s\nline 9\nline 10\n" % (*frame_lines, nx, ny, nz, *sizes, labels_line)).encode())
        f.write(np.asarray(voxels, np.uint8).tobytes())


def octant_ball(n, r_in, r_out):
    """Eight octant labels 1..8 in a ball, inside a shell labelled 9; x fastest."""
    c = (n - 1) / 2
    z, y, x = np.mgrid[0:n, 0:n, 0:n]
    d = np.sqrt((x - c) ** 2 + (y - c) ** 2 + (z - c) ** 2)
    v = np.where(d <= r_out, 9, 0)
    octant = 1 + (x > c) + 2 * (y > c) + 4 * (z > c)
    return np.where(d <= r_in, octant, v).astype(np.uint8)


def run(args):
    p = subprocess.run([ISOSURF] + args, capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


LABEL_LINE = re.compile(r'^label value=(-?\d+) name="(.*)" triangles=(\d+) pieces=(\d+) boundary_edges=(\d+) '
                        r'nonmanifold_edges=(\d+) area=(\S+) volume=(\S+)$')


def label_lines(out):
    rows = {}
    for line in out.splitlines():
        m = LABEL_LINE.match(line)
        if m:
            rows[int(m.group(1))] = {"name": m.group(2), "triangles": int(m.group(3)), "pieces": int(m.group(4)),
                                     "boundary_edges": int(m.group(5)), "nonmanifold_edges": int(m.group(6)),
                                     "volume": float(m.group(8))}
    return rows


def read_glb(path):
    data = open(path, "rb").read()
    magic, _, length = struct.unpack_from("<4sII", data, 0)
    assert magic == b"glTF" and length == len(data)
    json_length, _ = struct.unpack_from("<II", data, 12)
    gltf = json.loads(data[20:20 + json_length])
    binary = data[20 + json_length + 8:]

    def accessor(i, dtype, width):
        a = gltf["accessors"][i]
        view = gltf["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        return np.frombuffer(binary, dtype=dtype, count=a["count"] * width, offset=start).reshape(-1, width)

    meshes = {}
    for node in gltf["nodes"][1:]:
        prim = gltf["meshes"][node["mesh"]]["primitives"][0]
        pos = accessor(prim["attributes"]["POSITION"], "<f4", 3)
        # 16-bit indices for a mesh of at most 65536 vertices, else 32-bit
        short = gltf["accessors"][prim["indices"]]["componentType"] == 5123
        check(short == (len(pos) <= 65536), "%s: %d vertices with %s-bit indices" % (
            node["name"], len(pos), 16 if short else 32))
        idx = accessor(prim["indices"], "<u2" if short else "<u4", 1).reshape(-1, 3).astype(np.int64)
        colour = gltf["materials"][prim["material"]]["pbrMetallicRoughness"]["baseColorFactor"]
        meshes[node["name"]] = (pos, idx, colour)
    return gltf, meshes


def validate_glb(path):
    issues, why = e2e_support.validate_glb(path, NODE_MODULES)
    check(issues is not None, "validator on %s: %s" % (path, why))
    return issues


def placed_triangles(pos, idx):
    """Each triangle as its three corners' positions, turned to start at its smallest corner."""
    out = []
    for t in idx:
        corners = [tuple(pos[v]) for v in t]
        k = corners.index(min(corners))
        out.append(tuple(corners[k:] + corners[:k]))
    return out


def reversed_triangle(t):
    a, b, c = t
    return (a, c, b)


def check_scene(why, meshes, rows):
    """Every mesh closed and wound one way; every triangle in at most two meshes, a shared
    one wound opposite ways in the two."""
    owners = collections.defaultdict(list)
    for name, (pos, idx, _) in meshes.items():
        edges = collections.Counter()
        for a, b, c in idx:
            edges.update(((a, b), (b, c), (c, a)))
        check(all(edges[(b, a)] == n == 1 for (a, b), n in edges.items()),
              why + ": %s is not closed and manifold" % name)
        for t in placed_triangles(pos, idx):
            owners[t].append(name)
    for t, names in owners.items():
        check(len(names) == 1, why + ": a triangle twice the same way, in %s" % names)
        back = owners.get(reversed_triangle(t), [])
        check(len(back) <= 1 and names[0] not in back, why + ": a triangle of %s reversed in %s" % (names, back))
    shared = sum(1 for t in owners if reversed_triangle(t) in owners)
    check(shared > 0, why + ": no triangle shared by two labels")
    for value, row in rows.items():
        check(row["boundary_edges"] == 0 and row["nonmanifold_edges"] == 0 and row["volume"] > 0,
              why + ": label %d measures %s" % (value, row))
        check(row["name"] in meshes and len(meshes[row["name"]][1]) == row["triangles"],
              why + ": label %d's mesh is not its measures line's" % value)


def main():
    global ISOSURF, NODE_MODULES
    parser = argparse.ArgumentParser()
    parser.add_argument("--isosurf", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    ISOSURF, NODE_MODULES = args.isosurf, args.node_modules
    if not os.path.isdir(os.path.join(NODE_MODULES, "gltf-validator")):
        print("FAIL: the glTF validator is not in %s (./test.sh installs it)" % NODE_MODULES)
        return 1
    work = e2e_support.make_test_folder("labels", args.workdir)

    n = 16
    ball = os.path.join(work, "ball.vol")
    write_volume(ball, (n, n, n), (1.0, 1.25, 0.8), octant_ball(n, 4.6, 6.8))
    mosaic = os.path.join(work, "mosaic.vol")
    rng = np.random.default_rng(7)
    write_volume(mosaic, (6, 5, 4), (1.0, 1.0, 1.0), rng.integers(0, 5, 6 * 5 * 4))  # every label touches the faces

    # The scene: validated, one named, coloured node a label, closed meshes sharing triangles.
    for why, volume, options, labels in (("octant ball", ball, [], 9), ("mosaic", mosaic, [], 4),
                                         ("octant ball unsmoothed", ball, ["--no-smooth"], 9),
                                         ("octant ball, two labels", ball, ["--only", "3,9"], 2),
                                         ("octant ball simplified", ball, ["--simplify", "0.5"], 9),
                                         ("octant ball, less smoothed", ball, ["--smooth", "5"], 9)):
        scene = os.path.join(work, "scene.glb")
        code, out, err = run(["--labels", "-o", scene] + options + [volume])
        if not check(code == 0, "%s: exit %d: %s" % (why, code, err)):
            continue
        issues = validate_glb(scene)
        if issues is not None:
            check(issues["numErrors"] == 0 and issues["numWarnings"] == 0, "%s: validator: %s" % (why, issues))
        gltf, meshes = read_glb(scene)
        rows = label_lines(out)
        check(len(meshes) == len(rows) == labels, "%s: %d meshes, %d measures lines" % (why, len(meshes), len(rows)))
        check(sorted(meshes) == sorted("label %d" % v for v in rows), "%s: node names %s" % (why, sorted(meshes)))
        colours = [tuple(c) for _, _, c in meshes.values()]
        check(len(set(colours)) == len(colours), "%s: two labels of one colour: %s" % (why, colours))
        check_scene(why, meshes, rows)
        total = [line for line in out.splitlines() if line.startswith("total ")]
        check(len(total) == 1 and ("triangles=%d " % sum(r["triangles"] for r in rows.values())) in total[0],
              "%s: total line %s" % (why, total))
        os.remove(scene)

    # One STL a label, by value: admesh finds each closed and wound outward.
    folder = os.path.join(work, "stl")
    os.makedirs(folder)
    code, out, err = run(["--labels", "-o", os.path.join(folder, "{value}.stl"), ball])
    rows = label_lines(out)
    check(code == 0 and sorted(os.listdir(folder)) == sorted("%d.stl" % v for v in rows),
          "STL files: exit %d, %s: %s" % (code, os.listdir(folder), err))
    for value, row in rows.items():
        stats = e2e_support.admesh(os.path.join(folder, "%d.stl" % value))
        check(stats["Number of facets"] == row["triangles"] and stats["Backwards edges"] == 0 and
              stats["Normals fixed"] == 0 and stats["Number of parts"] == row["pieces"],
              "label %d's STL: admesh %s, measures %s" % (value, stats, row))
    e2e_support.remove_tree(folder)

    # OBJ by name: a material file beside each, with its colour.
    folder = os.path.join(work, "obj")
    os.makedirs(folder)
    code, out, err = run(["--labels", "--only", "1", "-o", os.path.join(folder, "{name}.obj"), ball])
    check(code == 0 and sorted(os.listdir(folder)) == ["label_1.mtl", "label_1.obj"],
          "OBJ files: exit %d, %s: %s" % (code, os.listdir(folder), err))
    if code == 0:
        obj = open(os.path.join(folder, "label_1.obj")).read()
        mtl = open(os.path.join(folder, "label_1.mtl")).read()
        check("mtllib label_1.mtl\nusemtl label_1\n" in obj and "newmtl label_1\nKd " in mtl, "OBJ material: %s" % mtl)
    e2e_support.remove_tree(folder)

    # The scanner's frame: the scene as the grid's, turned and moved; --grid keeps the grid's.
    framed = os.path.join(work, "framed.vol")
    write_volume(framed, (n, n, n), (1.0, 1.25, 0.8), octant_ball(n, 4.6, 6.8),
                 ("origin 10 -20 30 units mm", "direction -1 0 0 0 -1 0 0 0 1"))
    placed = {}
    for frame in ("--grid", "--lps", "--ras"):
        scene = os.path.join(work, "framed.glb")
        code, _, err = run(["--labels", "--only", "5", "-o", scene] + ([frame] if frame != "--lps" else []) + [framed])
        if check(code == 0, "%s: exit %d: %s" % (frame, code, err)):
            placed[frame] = read_glb(scene)[1]["label 5"]
            os.remove(scene)
    if len(placed) == 3:
        grid = placed["--grid"][0].astype(np.float64)
        lps = placed["--lps"][0].astype(np.float64)
        ras = placed["--ras"][0].astype(np.float64)
        expect = np.stack([10 - grid[:, 0], -20 - grid[:, 1], 30 + grid[:, 2]], axis=1)
        check(np.allclose(lps, expect, atol=1e-4), "the scanner's frame: not origin + direction * grid")
        check(np.allclose(ras, lps * [-1, -1, 1], atol=1e-4), "RAS: not LPS with x and y negated")
        check(np.array_equal(placed["--grid"][1], placed["--lps"][1]), "the frame changed the triangles")

    # A recorded label table: the scene's names and colours from it, each label's file named by
    # its name made safe; two names that make one file name refused before anything is written.
    named = os.path.join(work, "named.vol")
    table = os.path.join(work, "named.vol.labels")
    with open(table, "w") as f:
        f.write("# isoview label table: STORED VALUE [name \"NAME\"] [colour R G B]\n"
                "1 1001 name \"Left/Right thing\" colour 255 0 0\n2 1002 name \"b\" colour 0 255 0\n"
                "3 1003 name \"c\" colour 0 0 255\n")
    write_volume(named, (6, 5, 4), (1.0, 1.0, 1.0), np.minimum(rng.integers(0, 5, 6 * 5 * 4), 3),
                 labels_line="labels named.vol.labels")
    scene = os.path.join(work, "named.glb")
    code, out, err = run(["--labels", "-o", scene, named])
    if check(code == 0, "named: exit %d: %s" % (code, err)):
        _, meshes = read_glb(scene)
        check(sorted(meshes) == ["Left/Right thing", "b", "c"] and meshes["c"][2] == [0, 0, 1, 1],
              "named: nodes %s" % {k: v[2] for k, v in meshes.items()})
        check(sorted(label_lines(out)) == [1001, 1002, 1003], "named: measures by value %s" % label_lines(out))
        os.remove(scene)
    folder = os.path.join(work, "named")
    os.makedirs(folder)
    code, out, err = run(["--labels", "--only", "1001", "-o", os.path.join(folder, "{name}-{value}.ply"), named])
    check(code == 0 and os.listdir(folder) == ["Left_Right_thing-1001.ply"], "named files: %s %s" % (os.listdir(folder), err))
    e2e_support.remove_tree(folder)
    with open(table, "w") as f:
        f.write("1 1 name \"a b\"\n2 2 name \"a_b\"\n")
    os.makedirs(folder)
    code, out, err = run(["--labels", "-o", os.path.join(folder, "{name}.ply"), named])
    check(code == 1 and "two labels would both be written to" in err and os.listdir(folder) == [],
          "one file name for two labels: exit %d, %r, %s" % (code, err, os.listdir(folder)))
    e2e_support.remove_tree(folder)
    os.remove(table)
    os.remove(named)

    # Refusals: the command line, exit 2, naming the clash; a label the volume lacks, exit 1.
    refusals = (
        ("an isovalue", ["--labels", ball, "100"], 2, "--labels takes VOLUME alone"),
        ("--stream", ["--labels", "--stream", "-o", "x.ply", ball], 2, "--labels does not take --stream"),
        ("--largest", ["--labels", "--largest", "-o", "x.glb", ball], 2, "--labels does not take --largest"),
        ("--midpoints", ["--labels", "--midpoints", "-o", "x.glb", ball], 2, "--labels does not take --midpoints"),
        ("--memory", ["--labels", "--memory", "1G", ball], 2, "--labels does not take --memory"),
        ("--mode", ["--labels", "--mode", "points", ball], 2, "--labels does not take --mode"),
        ("one file for all labels not a scene", ["--labels", "-o", "x.ply", ball], 2, "one .glb scene"),
        ("--only not numbers", ["--labels", "--only", "3,x", ball], 2, "--only takes label values"),
        ("--only alone", ["--only", "3", ball, "100"], 2, "--only works only with --labels"),
        ("--no-smooth alone", ["--no-smooth", ball, "100"], 2, "--no-smooth works only with --labels"),
        ("--smooth alone", ["--smooth", "5", ball, "100"], 2, "--smooth works only with --labels"),
        ("--smooth past its range", ["--labels", "--smooth", "1001", ball], 2, "--smooth takes a whole number"),
        ("--only a value no label has", ["--labels", "--only", "3,300", ball], 1, "no label of"),
    )
    for why, argv, status, message in refusals:
        code, out, err = run(argv)
        check(code == status and message in err, "%s: exit %d, %r" % (why, code, err))
    check(sorted(os.listdir(work)) == ["ball.vol", "framed.vol", "mosaic.vol"], "files left: %s" % os.listdir(work))

    if failures:
        print("%d failures" % len(failures))
        return 1
    print("labels e2e: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
