#!/usr/bin/python3
"""How close exported vertices and normals lie to the true isosurface, beside scikit-image's
marching cubes and VTK's flying edges on the same fields, in one run.

Run with Debian's interpreter: /usr/bin/python3 bench/surface_accuracy.py [--build DIR]
It needs python3-skimage and python3-vtk9 (installed when missing) and the Release build's
isosurf. Each field is a radial ramp 255 (1 - r / 48) about a centre, r in world units,
rounded to whole values: its true isosurface at isovalue 128 is the unrounded ramp at
128.5, the sphere r = 48 (1 - 128.5 / 255) = 23.81, whose normal points away from the centre
(the side at or below the isovalue). Every program is given the same voxels; scikit-image and
VTK contour them at 128.5, where the rounded values cross it as ours do. Distances are in
units of the largest voxel size; the angle is between each vertex normal and the true one.
Prints a Markdown table.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def ensure_packages():
    try:
        import skimage  # noqa: F401
        import vtk  # noqa: F401
    except ImportError:
        subprocess.run(["bash", "-c", ". '%s/scripts/deps.sh' && install_missing python3-skimage python3-vtk9" % ROOT],
                       check=True)


def ramp(n, sizes, centre, dark):
    z, y, x = np.mgrid[0:n[2], 0:n[1], 0:n[0]]
    d = np.sqrt((x * sizes[0] - centre[0]) ** 2 + (y * sizes[1] - centre[1]) ** 2 + (z * sizes[2] - centre[2]) ** 2)
    f = np.maximum(0.0, 255 * (1 - d / 48))
    return np.rint(255 - f if dark else f).astype(np.uint8)  # (nz, ny, nx), x fastest


def write_volume(path, v, sizes):
    nz, ny, nx = v.shape
    with open(path, "wb") as f:
        f.write(("isoview volume\nsource: surface_accuracy\nunsigned 8-bit voxels\nsizes\ndimensions %d %d %d\n"
                 "spacing %r %r %r\ntype uchar\nencoding raw\nbytes %d\nend of header\n"
                 % (nx, ny, nz, sizes[0], sizes[1], sizes[2], v.size)).encode())
        f.write(v.tobytes())


def read_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode()
    nv = int(header.split("element vertex ")[1].split()[0])
    floats = 6 if "property float nx" in header else 3
    rec = np.frombuffer(data, "<f4", count=floats * nv, offset=end).reshape(nv, floats).astype(np.float64)
    return rec[:, :3], (rec[:, 3:] if floats == 6 else None)


def ours(volume, workdir, iso, midpoints):
    out = os.path.join(workdir, "out.ply")
    subprocess.run([ISOSURF] + (["--midpoints"] if midpoints else []) + ["-o", out, volume, str(iso)], check=True,
                   capture_output=True)
    return read_ply(out)


def skimage_mc(v, sizes, level):
    from skimage import measure
    verts, faces, normals, _ = measure.marching_cubes(v.astype(np.float32), level=level,
                                                      spacing=(sizes[2], sizes[1], sizes[0]))
    return verts[:, ::-1].astype(np.float64), normals[:, ::-1].astype(np.float64)


def vtk_fe(v, sizes, level):
    import vtk
    from vtk.util import numpy_support
    nz, ny, nx = v.shape
    image = vtk.vtkImageData()
    image.SetDimensions(nx, ny, nz)
    image.SetSpacing(*sizes)
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(v.ravel(), deep=True, array_type=vtk.VTK_UNSIGNED_CHAR))
    fe = vtk.vtkFlyingEdges3D()
    fe.SetInputData(image)
    fe.SetValue(0, level)
    fe.ComputeNormalsOn()
    fe.Update()
    out = fe.GetOutput()
    points = numpy_support.vtk_to_numpy(out.GetPoints().GetData()).astype(np.float64)
    normals = numpy_support.vtk_to_numpy(out.GetPointData().GetNormals()).astype(np.float64)
    return points, normals


def errors(points, normals, centre, unit, outward_sign):
    d = points - np.asarray(centre)
    r = np.linalg.norm(d, axis=1)
    radius = 48 * (1 - 128.5 / 255)
    dist = np.abs(r - radius) / unit
    row = {"vertices": len(points), "mean": dist.mean(), "max": dist.max()}
    if normals is not None:
        true = d / r[:, None] * outward_sign
        n = normals / np.linalg.norm(normals, axis=1)[:, None]
        dot = np.clip(np.einsum("ij,ij->i", n, true), -1, 1)
        # Each program's own convention for the side: its normals are compared as they point.
        flipped = dot.mean() < 0
        angle = np.degrees(np.arccos(np.abs(dot) if flipped else dot))
        row.update({"angle": angle.mean(), "angle_max": angle.max(), "outward": (dot > 0).mean(), "flipped": flipped})
    return row


FIELDS = [
    ("bright ball, unit voxels, centred", (64, 64, 64), (1.0, 1.0, 1.0), 0.0, False),
    ("bright ball, unit voxels, off centre", (64, 64, 64), (1.0, 1.0, 1.0), 0.21, False),
    ("bright ball, voxels 0.8 x 1.25 x 1.5", (80, 52, 43), (0.8, 1.25, 1.5), 0.21, False),
    ("cavity, unit voxels, off centre", (64, 64, 64), (1.0, 1.0, 1.0), 0.21, True),
]


def main():
    global ISOSURF
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    ISOSURF = os.path.join(args.build, "isosurf")
    ensure_packages()
    import skimage
    import vtk
    load = os.getloadavg()[0]
    print("%s UTC; load average %.1f; scikit-image %s, VTK %s\n" % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), load,
                                                                    skimage.__version__, vtk.vtkVersion.GetVTKVersion()))
    print("| field | program | vertices | distance mean | distance max | normal error mean | max | facing the "
          "side at or below |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for why, n, sizes, off, dark in FIELDS:
            centre = [((n[a] - 1) / 2 + off * (a + 1)) * sizes[a] for a in range(3)]
            v = ramp(n, sizes, centre, dark)
            volume = os.path.join(work, "field.vol")
            write_volume(volume, v, sizes)
            unit = max(abs(s) for s in sizes)
            # The dark ramp 255 - f crosses 126.5 where f is 128.5. The side at or below is
            # away from the centre for the bright ball, toward it for the cavity.
            iso = 126 if dark else 128
            sign = -1 if dark else 1
            runs = [("isosurf -o", ours(volume, work, iso, False)),
                    ("isosurf --midpoints", ours(volume, work, iso, True)),
                    ("scikit-image marching_cubes", skimage_mc(v, sizes, iso + 0.5)),
                    ("VTK vtkFlyingEdges3D", vtk_fe(v, sizes, iso + 0.5))]
            for name, (p, nrm) in runs:
                e = errors(p, nrm, centre, unit, sign)
                if nrm is None:
                    normal = "none | | "
                else:
                    facing = 100 * (1 - e["outward"]) if e["flipped"] else 100 * e["outward"]
                    normal = "%.2f° | %.1f° | %.1f%%%s" % (e["angle"], e["angle_max"], facing,
                                                          " (turned: its normals face the side above)"
                                                          if e["flipped"] else "")
                print("| %s | %s | %d | %.4f | %.4f | %s |" % (why, name, e["vertices"], e["mean"], e["max"], normal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
