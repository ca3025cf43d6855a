"""Meshes in the scanner's frame, checked against nibabel's reading of the NIfTI affine.

A NIfTI whose affine turns and mirrors the grid is written with nibabel, converted by
isoconvert and exported by isosurf in grid coordinates (--grid), in RAS (--ras) and in LPS (the
default), in memory and with --stream. The same mesh comes out in each frame, vertex for
vertex: the --grid vertex p is voxel index p / size, which nibabel's affine places in RAS; the
--ras vertex must lie there within 1e-3 mm, the default one at the same point with x and y
negated. The normals turn with the affine and the winding still agrees with them.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

import nibabel
import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Failure, check, make_test_folder  # noqa: E402

SIZES = (1.25, 1.0, 1.5)
SHAPE = (20, 16, 12)


def read_ply(path):
    """A binary little-endian PLY as isosurf writes it: (positions, normals or None, faces)."""
    with open(path, "rb") as f:
        blob = f.read()
    end = blob.index(b"end_header\n") + len(b"end_header\n")
    header = blob[:end].decode().split("\n")
    vertices = faces = 0
    properties = []
    for line in header:
        words = line.split()
        if words[:2] == ["element", "vertex"]:
            vertices = int(words[2])
        elif words[:2] == ["element", "face"]:
            faces = int(words[2])
        elif words[:2] == ["property", "float"]:
            properties.append(words[2])
    width = len(properties)
    values = numpy.frombuffer(blob, dtype="<f4", count=vertices * width, offset=end).reshape(vertices, width)
    at = end + 4 * vertices * width
    rows = numpy.frombuffer(blob, dtype=numpy.dtype([("n", "u1"), ("v", "<u4", 3)]), count=faces, offset=at)
    check(numpy.all(rows["n"] == 3), "%s: a face that is not a triangle" % path)
    normals = values[:, 3:6].astype(numpy.float64) if width == 6 else None
    return values[:, 0:3].astype(numpy.float64), normals, rows["v"].astype(numpy.int64)


def turned_affine():
    """Voxel index to RAS: a turn of 30 degrees about z and 20 about x, x mirrored, the voxel
    sizes, and an origin off every axis."""
    a, b = numpy.radians(30), numpy.radians(20)
    rz = numpy.array([[numpy.cos(a), -numpy.sin(a), 0], [numpy.sin(a), numpy.cos(a), 0], [0, 0, 1]])
    rx = numpy.array([[1, 0, 0], [0, numpy.cos(b), -numpy.sin(b)], [0, numpy.sin(b), numpy.cos(b)]])
    r = rz @ rx @ numpy.diag([-1.0, 1.0, 1.0])
    affine = numpy.eye(4)
    affine[:3, :3] = r @ numpy.diag(SIZES)
    affine[:3, 3] = (12.5, -40.25, 7.75)
    return affine


def write_scan(path, affine):
    """An off-centre ball and a smaller one, so that no turn maps the surface onto itself."""
    i, j, k = numpy.meshgrid(*(numpy.arange(n) for n in SHAPE), indexing="ij")
    d1 = numpy.sqrt(((i - 7) * SIZES[0]) ** 2 + ((j - 8) * SIZES[1]) ** 2 + ((k - 6) * SIZES[2]) ** 2)
    d2 = numpy.sqrt(((i - 14) * SIZES[0]) ** 2 + ((j - 5) * SIZES[1]) ** 2 + ((k - 5) * SIZES[2]) ** 2)
    f = numpy.maximum(1 - d1 / 8.0, 1 - d2 / 4.5)
    data = numpy.clip(255 * f, 0, 255).astype(numpy.uint8)
    image = nibabel.Nifti1Image(data, affine)
    image.set_sform(affine, code=1)
    image.set_qform(affine, code=1)
    nibabel.save(image, path)


def run(args, what):
    # OpenMPI's hardware probe opens X displays for their GPUs, and ends the launch when one
    # (another test's Xvfb) goes away meanwhile: no GPU probe.
    env = dict(os.environ, HWLOC_COMPONENTS="-gl")
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, env=env)
    check(p.returncode == 0, "%s: status %d, stderr %s" % (what, p.returncode, p.stderr.decode(errors="replace")))
    check(b"WARNING" not in p.stderr, "%s warned: %s" % (what, p.stderr.decode(errors="replace")))
    return p.stdout.decode()


def check_winding(positions, normals, faces, what):
    """Every triangle's right-hand normal on the side its vertices' normals point to."""
    p0, p1, p2 = positions[faces[:, 0]], positions[faces[:, 1]], positions[faces[:, 2]]
    face = numpy.cross(p1 - p0, p2 - p0)
    mean = normals[faces[:, 0]] + normals[faces[:, 1]] + normals[faces[:, 2]]
    agree = numpy.einsum("ij,ij->i", face, mean) > 0
    check(agree.mean() > 0.99, "%s: %.1f%% of the triangles wound against their normals" %
          (what, 100 * (1 - agree.mean())))


def compare_frames(folder, isosurf, volume, affine, extra, label):
    """The --grid, --ras and default exports of one run kind (in memory, --stream, under
    mpirun); isosurf is the command as a list."""
    meshes = {}
    for frame in ("--grid", "--ras", None):
        name = "".join(ch if ch.isalnum() else "-" for ch in label).strip("-")
        out = os.path.join(folder, "%s-%s.ply" % (name, (frame or "lps").strip("-")))
        run(isosurf + extra + ([frame] if frame else []) + [volume, "128", "-o", out],
            "isosurf %s %s" % (label, frame or "(LPS)"))
        meshes[frame] = read_ply(out)
    grid, grid_normals, grid_faces = meshes["--grid"]
    check(len(grid) > 100, "%s: only %d vertices" % (label, len(grid)))
    index = grid / numpy.array(SIZES)
    expected_ras = (affine @ numpy.c_[index, numpy.ones(len(index))].T).T[:, :3]
    expected_lps = expected_ras * numpy.array([-1.0, -1.0, 1.0])
    turn = affine[:3, :3] / numpy.array(SIZES)  # grid directions to RAS, a mirroring rotation
    for frame, expected, flip in (("--ras", expected_ras, (1.0, 1.0, 1.0)), (None, expected_lps, (-1.0, -1.0, 1.0))):
        what = "%s %s" % (label, frame or "(LPS)")
        positions, normals, faces = meshes[frame]
        check(positions.shape == grid.shape, "%s: %d vertices, the grid export %d" % (what, len(positions), len(grid)))
        worst = numpy.abs(positions - expected).max()
        check(worst <= 1e-3, "%s: a vertex %.6f mm from where nibabel's affine puts it" % (what, worst))
        if normals is not None and grid_normals is not None:
            want = (turn @ grid_normals.T).T * numpy.array(flip)
            check(numpy.abs(normals - want).max() < 1e-4, "%s: the normals did not turn with the affine" % what)
            check_winding(positions, normals, faces, what)
            # The mirror reversed each triangle: the same corners, the last two swapped.
            check(numpy.array_equal(faces, grid_faces[:, [0, 2, 1]]), "%s: the winding was not reversed" % what)
    check_winding(grid, grid_normals, grid_faces, label + " --grid")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isosurf", required=True)
    parser.add_argument("--isoconvert", required=True)
    parser.add_argument("--isosurf-mpi", help="also under mpirun with 2 ranks")
    parser.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    a = parser.parse_args()
    folder = make_test_folder("scanner-space", a.workdir)
    try:
        affine = turned_affine()
        check(numpy.linalg.det(affine[:3, :3]) < 0, "the test's affine must mirror")
        scan = os.path.join(folder, "turned.nii")
        write_scan(scan, affine)
        # nibabel's own reading of the file, not the matrix the test meant to write.
        affine = nibabel.load(scan).affine
        volume = os.path.join(folder, "turned.vol")
        run([a.isoconvert, scan, volume], "isoconvert")
        with open(volume, "rb") as f:
            lines = f.read(2048).split(b"\n")
        check(lines[2].startswith(b"origin ") and lines[3].startswith(b"direction "),
              "the volume file's third and fourth lines: %r, %r" % (lines[2], lines[3]))
        check(all(len(line) <= 253 for line in lines[:4]), "a header line past 253 characters")
        compare_frames(folder, [a.isosurf], volume, affine, [], "in memory")
        compare_frames(folder, [a.isosurf], volume, affine, ["--stream"], "--stream")
        if a.isosurf_mpi:
            mpirun = shutil.which("mpirun")
            check(mpirun is not None, "mpirun is not installed (./test.sh installs OpenMPI)")
            launch = [mpirun, "--oversubscribe"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
            compare_frames(folder, launch + ["-np", "2", a.isosurf_mpi], volume, affine,
                           ["--stream", "--slab-slices", "4"], "mpirun -np 2 --stream")
        # --origin takes the recorded origin's place; the direction still applies.
        out = os.path.join(folder, "moved.ply")
        run([a.isosurf, "--origin", "1", "2", "3", volume, "128", "-o", out], "isosurf --origin")
        moved = read_ply(out)[0]
        lps = read_ply(os.path.join(folder, "in-memory-lps.ply"))[0]
        recorded = affine[:3, 3] * numpy.array([-1.0, -1.0, 1.0])
        shift = numpy.abs(moved - (lps - recorded + numpy.array([1.0, 2.0, 3.0]))).max()
        check(shift <= 1e-3, "--origin 1 2 3: a vertex %.6f mm from the recorded frame moved there" % shift)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS: meshes in the scanner's frame agree with nibabel's affine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
