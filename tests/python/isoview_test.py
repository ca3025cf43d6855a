"""The isoview Python module against the tools it wraps: its meshes are isosurf's export of the
same voxels, vertex for vertex; every dtype is mapped as isoconvert maps it; bad arrays and
options raise Python's exceptions. Run by CTest with pytest; ISOSURF and ISOCONVERT (empty when
it is not built) name the tools, PYTHONPATH the module's folder."""
import os
import re
import shutil
import subprocess
import tempfile
import threading

import numpy as np
import pytest

import isoview

ISOSURF = os.environ["ISOSURF"]
ISOCONVERT = os.environ.get("ISOCONVERT", "")


@pytest.fixture(scope="module")
def folder():
    path = tempfile.mkdtemp(prefix="isoview-test-python-", dir=os.environ.get("TMPDIR") or "/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def write_volume(path, voxels, spacing=(1, 1, 1), frame_lines=("line 3", "line 4")):
    """A volume file of a uint8 array indexed [x, y, z]."""
    nx, ny, nz = voxels.shape
    with open(path, "wb") as f:
        f.write(("line 1\nline 2\n%s\n%s\ndimensions %d %d %d\nspacing %r %r %r\nline 7\nline 8\nline 9\n"
                 "line 10\n" % (*frame_lines, nx, ny, nz, *spacing)).encode())
        f.write(np.asfortranarray(voxels).tobytes(order="F"))


def read_ply(path):
    """(vertices, faces, normals or None) of a binary little-endian PLY."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii")
    nv = int(re.search(r"element vertex (\d+)", header).group(1))
    nt = int(re.search(r"element face (\d+)", header).group(1))
    floats = 6 if "property float nz\n" in header else 3
    records = np.frombuffer(data, dtype="<f4", count=floats * nv, offset=end).reshape(nv, floats)
    faces = np.frombuffer(data, dtype=np.dtype([("n", "u1"), ("i", "<u4", 3)]), count=nt, offset=end + 4 * floats * nv)
    return records[:, :3], faces["i"], records[:, 3:] if floats == 6 else None


def isosurf_export(folder, voxels, level, spacing, options, frame_lines=("line 3", "line 4")):
    """isosurf -o's PLY of the voxels, and the measures its wrote line gives."""
    vol, ply = os.path.join(folder, "in.vol"), os.path.join(folder, "out.ply")
    write_volume(vol, voxels, spacing, frame_lines)
    p = subprocess.run([ISOSURF, vol, str(level), "-o", ply] + options, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    wrote = [line for line in p.stdout.splitlines() if line.startswith("wrote ")][0]
    measures = dict(item.split("=") for item in wrote.split(" bytes, ")[1].split())
    mesh = read_ply(ply)
    os.remove(vol)
    os.remove(ply)
    return mesh, measures


def printed(measures):
    """The module's measures as isosurf prints them."""
    m = dict(measures)
    lo, hi = m.pop("box")
    text = {k: "%.9g" % v if isinstance(v, float) else str(v) for k, v in m.items()}
    text["volume"] = "open" if m["volume"] is None else text["volume"]
    text["box"] = ",".join("%.9g" % v for v in lo) + ":" + ",".join("%.9g" % v for v in hi)
    return text


def blobs(n=24, seed=7):
    """Two overlapping balls, one cut by the x = 0 face, and noise: several pieces, an open edge."""
    x, y, z = np.mgrid[0:n, 0:n + 3, 0:n - 2].astype(np.float64)
    d1 = np.sqrt((x - 9.3) ** 2 + (y - 10.1) ** 2 + (z - 8.7) ** 2)
    d2 = np.sqrt((x - 0.5) ** 2 + (y - 16.2) ** 2 + (z - 12.4) ** 2)
    v = 200 * np.exp(-(d1 / 7) ** 2) + 180 * np.exp(-(d2 / 5) ** 2)
    v += np.random.default_rng(seed).uniform(0, 30, v.shape)
    return np.clip(v, 0, 255).astype(np.uint8)


EXPORT_CASES = [
    # (why, keyword arguments, isosurf's options, spacing, how the array is laid out)
    ("the plain export, C order", {}, [], (1, 1, 1), "C"),
    ("Fortran order, as nibabel and read_volume give arrays", {}, [], (1, 1, 1), "F"),
    ("a strided, reversed view, read in place", {}, [], (1, 1, 1), "view"),
    ("voxel sizes of their own, one negative (a mirror)", {}, [], (0.7, -1.25, 2.5), "F"),
    ("vertices at their edges' midpoints", {"midpoints": True}, ["--midpoints"], (1, 1, 1), "C"),
    ("no normals", {"normals": False}, ["--no-normals"], (1, 1, 1), "F"),
    ("closed at the volume's faces", {"cap": True}, ["--cap"], (1, 1, 1), "C"),
    ("the largest piece", {"largest": True}, ["--largest"], (1, 1, 1), "F"),
    ("simplified within half a voxel", {"simplify": 0.5}, ["--simplify", "0.5"], (1, 1, 1), "F"),
    ("one thread", {"threads": 1}, ["--threads", "1"], (1, 1, 1), "C"),
]


@pytest.mark.parametrize("why,kwargs,options,spacing,layout", EXPORT_CASES, ids=[c[0] for c in EXPORT_CASES])
def test_equals_isosurf_export(folder, why, kwargs, options, spacing, layout):
    v = blobs()
    if layout == "view":
        v = np.ascontiguousarray(np.random.default_rng(1).integers(0, 40, (50, 30, 24), dtype=np.uint8))
        v[4:40, 3:27, 2:22] = blobs(36)[:, :24, :20][::-1]
        array = v[::2, :, ::-1]
        v = np.array(array)
    else:
        array = np.asfortranarray(v) if layout == "F" else np.ascontiguousarray(v)
    (vertices, faces, normals), measures = isosurf_export(folder, v, 90, spacing, options)
    m = isoview.isosurface(array, 90, spacing, **kwargs)
    assert m.vertices.dtype == np.float32 and m.faces.dtype == np.uint32
    assert np.array_equal(m.vertices, vertices)
    assert np.array_equal(m.faces, faces)
    if normals is None:
        assert m.normals is None
    else:
        assert np.array_equal(m.normals, normals)
    assert printed(m.measures) == measures


def test_saved_files_are_the_mesh(folder):
    m = isoview.isosurface(blobs(), 90)
    for name in ("m.ply", "m.stl", "m.obj", "m.glb"):
        path = os.path.join(folder, name)
        m.save(path)
        assert os.path.getsize(path) > 0
        if name == "m.ply":
            vertices, faces, normals = read_ply(path)
            assert np.array_equal(vertices, m.vertices) and np.array_equal(faces, m.faces)
            assert np.array_equal(normals, m.normals)
        os.remove(path)


TURNED = ("origin -90.5 126.25 -72 units mm", "direction -1 0 0 0 0 1 0 -1 0")


def test_read_volume_gives_the_file_in_place(folder):
    v = blobs()
    path = os.path.join(folder, "r.vol")
    write_volume(path, v, (0.5, 1, 2), TURNED)
    array, spacing, frame = isoview.read_volume(path)
    os.remove(path)
    assert array.dtype == np.uint8 and array.shape == v.shape and np.array_equal(array, v)
    assert array.flags.f_contiguous and not array.flags.owndata
    assert spacing == (0.5, 1, 2)
    assert frame.origin == (-90.5, 126.25, -72) and frame.units == "mm"
    assert np.array_equal(frame.direction, [[-1, 0, 0], [0, 0, 1], [0, -1, 0]])
    write_volume(path, v)
    assert isoview.read_volume(path)[2] is None
    os.remove(path)


@pytest.mark.parametrize("frame_option", ["", "--ras"])
def test_frame_as_isosurf_places_it(folder, frame_option):
    v = blobs()
    path = os.path.join(folder, "f.vol")
    write_volume(path, v, (0.5, 1, 2), TURNED)
    frame = isoview.read_volume(path)[2]
    os.remove(path)
    frame = frame.ras() if frame_option else frame
    (vertices, faces, normals), measures = isosurf_export(folder, v, 90, (0.5, 1, 2),
                                                          [frame_option] if frame_option else [], TURNED)
    m = isoview.isosurface(v, 90, (0.5, 1, 2), frame=frame)
    assert np.array_equal(m.vertices, vertices) and np.array_equal(m.faces, faces)
    assert np.array_equal(m.normals, normals)
    assert printed(m.measures) == measures
    # Moved after it is made, each position is rounded twice: within a rounding of the above.
    moved = isoview.isosurface(v, 90, (0.5, 1, 2)).transform(frame)
    assert np.array_equal(moved.faces, faces)
    assert np.allclose(moved.vertices, vertices, atol=1e-4) and np.allclose(moved.normals, normals, atol=1e-6)
    turned = isoview.isosurface(v, 90, (0.5, 1, 2)).transform(frame.direction, frame.origin)
    assert np.array_equal(turned.vertices, moved.vertices) and np.array_equal(turned.faces, moved.faces)


def field(shape=(30, 26, 22)):
    x, y, z = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    return np.cos(2.1 * x) * np.cos(1.7 * y + 0.3) * np.cos(1.3 * z - 0.2)  # -1..1, smooth


def mapped_bytes(values):
    """isoconvert's map of values to 0..255 over their finite range: halves up, NaN to 0."""
    finite = values[np.isfinite(values)]
    lo, hi = float(finite.min()), float(finite.max())
    t = (values.astype(np.float64) - lo) * 255.0 / (hi - lo)
    b = np.where(t >= 0.5, np.where(t >= 254.5, 255, np.floor(t + 0.5)), 0)
    return np.nan_to_num(b).astype(np.uint8)


DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32", "float64"]


@pytest.mark.parametrize("dtype", DTYPES)
def test_each_dtype_as_isoconvert_and_isosurf_value_make_it(folder, dtype):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    f = field()
    if info is None:
        values = (f * 1500 + 200).astype(dtype)
    else:
        span = min(int(info.max) - int(info.min), 60000)
        values = (int(info.min) + (f + 1) / 2 * span).astype(dtype)
    if dtype == "uint8":
        (vertices, faces, normals), _ = isosurf_export(folder, values, 120, (1, 1, 1), [])
        level = 120
    else:
        if not ISOCONVERT:
            pytest.skip("isoconvert is not built")
        import nibabel
        finite = values.astype(np.float64)
        level = float(finite.min() + 0.37 * (finite.max() - finite.min()))
        # float16 has no NIfTI type: its values, each a float32, are the same scan.
        stored = values.astype(np.float32) if dtype == "float16" else values
        nii, vol, ply = (os.path.join(folder, name) for name in ("d.nii", "d.vol", "d.ply"))
        nibabel.save(nibabel.Nifti1Image(stored, np.eye(4), dtype=stored.dtype), nii)
        p = subprocess.run([ISOCONVERT, nii, vol], capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr
        assert np.array_equal(isoview.read_volume(vol)[0], mapped_bytes(values))
        p = subprocess.run([ISOSURF, "--grid", "--value", repr(level), vol, "-o", ply], capture_output=True, text=True,
                           timeout=300)
        assert p.returncode == 0, p.stderr
        vertices, faces, normals = read_ply(ply)
        for path in (nii, vol, ply):
            os.remove(path)
    m = isoview.isosurface(values, level)
    assert m.measures["triangles"] > 0
    assert np.array_equal(m.vertices, vertices) and np.array_equal(m.faces, faces)
    assert np.array_equal(m.normals, normals)


def test_nan_maps_to_zero():
    values = field().astype(np.float32) * 1000
    values[3, 4, 5] = np.nan
    m = isoview.isosurface(values, 100.0)
    values[3, 4, 5] = np.nanmin(values)  # 0 after the map
    assert np.array_equal(m.vertices, isoview.isosurface(values, 100.0).vertices)


def test_int16_level_reads_back_at_its_vertices():
    """A CT-like volume in Hounsfield units: sampled back in the array (trilinear), the vertices
    read the level."""
    x, y, z = np.meshgrid(*[np.arange(n) * s for n, s in zip((60, 50, 40), (0.8, 0.8, 1.5))], indexing="ij")
    r = np.sqrt((x - 24) ** 2 + (y - 20) ** 2 + (z - 30) ** 2)
    ct = np.clip(-1000 + 2300 * np.exp(-(r / 14) ** 2), -1024, 3071)
    ct[0, 0, 0], ct[1, 0, 0] = -1024, 3071
    ct = np.rint(ct).astype(np.int16)
    m = isoview.isosurface(ct, 300, (0.8, 0.8, 1.5))
    p = m.vertices.astype(np.float64) / (0.8, 0.8, 1.5)
    i = np.clip(np.floor(p).astype(int), 0, np.array(ct.shape) - 2)
    t = p - i
    read = 0
    for corner in np.ndindex(2, 2, 2):
        w = np.prod(np.where(corner, t, 1 - t), axis=1)
        read = read + w * ct[i[:, 0] + corner[0], i[:, 1] + corner[1], i[:, 2] + corner[2]]
    assert abs(np.median(read) - 300) <= 2


def atlas(n=20):
    """Four labels (1, 2, 7, 200) of blobs touching each other, with junctions of three and four."""
    x, y, z = np.mgrid[0:n, 0:n + 2, 0:n - 3].astype(np.float64)
    a = np.zeros(x.shape, np.uint8)
    a[(x - 7) ** 2 + (y - 8) ** 2 + (z - 7) ** 2 < 30] = 1
    a[(x - 12) ** 2 + (y - 10) ** 2 + (z - 8) ** 2 < 28] = 2
    a[(x > 9) & (y < 9) & (z > 4) & (z < 13)] = 7
    a[(x - 4) ** 2 + (y - 15) ** 2 < 10] = 200  # a rod through the z faces: closed there
    return a


LABEL_CASES = [
    # (why, keyword arguments, isosurf's options)
    ("every label, smoothed", {}, []),
    ("unsmoothed", {"smooth": False}, ["--no-smooth"]),
    ("only two of them", {"only": [2, 200]}, ["--only", "2,200"]),
]


@pytest.mark.parametrize("why,kwargs,options", LABEL_CASES, ids=[c[0] for c in LABEL_CASES])
def test_labels_equal_isosurf_labels(folder, why, kwargs, options):
    a = atlas()
    vol = os.path.join(folder, "atlas.vol")
    write_volume(vol, a, (0.9, 1, 1.2))
    pattern = os.path.join(folder, "label-{value}.ply")
    p = subprocess.run([ISOSURF, "--labels", "-o", pattern, vol] + options, capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    os.remove(vol)
    meshes = isoview.labels(np.ascontiguousarray(a.astype(np.int16)), (0.9, 1, 1.2), **kwargs)
    alone = isoview.labels(a, (0.9, 1, 1.2), threads=1, **kwargs)
    assert sorted(meshes) == (sorted(kwargs["only"]) if "only" in kwargs else [1, 2, 7, 200])
    for value, m in meshes.items():
        path = pattern.replace("{value}", str(value))
        vertices, faces, normals = read_ply(path)
        os.remove(path)
        assert m.label == value and m.name == "label %d" % value and len(m.colour) == 3
        assert np.array_equal(m.vertices, vertices) and np.array_equal(m.faces, faces)
        assert np.array_equal(m.normals, normals)
        assert np.array_equal(alone[value].vertices, vertices) and np.array_equal(alone[value].faces, faces)
        assert m.measures["boundary_edges"] == 0 and m.measures["nonmanifold_edges"] == 0
    assert not os.listdir(folder)


def test_threads_of_python_share_the_library():
    v = blobs()
    alone = isoview.isosurface(v, 90)
    results = [None] * 4

    def work(k):
        results[k] = isoview.isosurface(v, 90, threads=k + 1)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r.vertices, alone.vertices) and np.array_equal(r.faces, alone.faces)


U8 = np.zeros((4, 4, 4), np.uint8)
I16 = np.arange(64, dtype=np.int16).reshape(4, 4, 4)
ERROR_CASES = [
    # (why, the call, the exception, words of its message)
    ("a 2-D array", lambda: isoview.isosurface(np.zeros((4, 4), np.uint8), 1), ValueError, "3-D"),
    ("a 4-D array", lambda: isoview.isosurface(np.zeros((2, 2, 2, 2), np.uint8), 1), ValueError, "3-D"),
    ("an empty array", lambda: isoview.isosurface(np.zeros((0, 4, 4), np.uint8), 1), ValueError, "empty"),
    ("a NaN level", lambda: isoview.isosurface(U8, float("nan")), ValueError, "finite"),
    ("an infinite level", lambda: isoview.isosurface(I16, float("inf")), ValueError, "finite"),
    ("a uint8 level past 255", lambda: isoview.isosurface(U8, 256), ValueError, "0 to 255"),
    ("a uint8 level between whole numbers", lambda: isoview.isosurface(U8, 80.5), ValueError, "whole number"),
    ("a level outside the values", lambda: isoview.isosurface(I16, 500), ValueError, "outside"),
    ("a level past the largest value", lambda: isoview.isosurface(I16, 63.01), ValueError, "outside"),
    ("no finite value", lambda: isoview.isosurface(np.full((3, 3, 3), np.nan), 0), ValueError, "no finite"),
    ("one value only", lambda: isoview.isosurface(np.full((3, 3, 3), 7, np.int16), 7), ValueError, "one value"),
    ("booleans", lambda: isoview.isosurface(np.zeros((3, 3, 3), bool), 0), TypeError, "integers or floats"),
    ("complex numbers", lambda: isoview.isosurface(np.zeros((3, 3, 3), complex), 0), TypeError, "integers or floats"),
    ("text", lambda: isoview.isosurface([[["a"]]], 0), TypeError, "integers or floats"),
    ("an unknown option", lambda: isoview.isosurface(U8, 1, smooth=True), TypeError, "arguments"),
    ("an option given by place", lambda: isoview.isosurface(U8, 1, (1, 1, 1), True), TypeError, "arguments"),
    ("two voxel sizes", lambda: isoview.isosurface(U8, 1, (1, 1)), ValueError, "three numbers"),
    ("a voxel size of 0", lambda: isoview.isosurface(U8, 1, (1, 0, 1)), ValueError, "nonzero"),
    ("a NaN voxel size", lambda: isoview.isosurface(U8, 1, (1, float("nan"), 1)), ValueError, "finite"),
    ("voxel sizes that put the mesh past the float range", lambda: isoview.isosurface(U8, 1, (3e38, 1, 1)),
     ValueError, "float range"),
    ("a frame whose direction scales", lambda: isoview.Frame((0, 0, 0), 2 * np.eye(3)), ValueError, "length 2"),
    ("simplify of 0", lambda: isoview.isosurface(U8, 1, simplify=0), ValueError, "above 0"),
    ("negative threads", lambda: isoview.isosurface(U8, 1, threads=-1), ValueError, "0 to 4096"),
    ("a frame that is no Frame", lambda: isoview.isosurface(U8, 1, frame=np.eye(3)), TypeError, "Frame"),
    ("float labels", lambda: isoview.labels(np.zeros((3, 3, 3), np.float32)), TypeError, "integers"),
    ("a label past 255", lambda: isoview.labels(np.full((3, 3, 3), 256, np.int16)), ValueError, "0 (no label) to 255"),
    ("a negative label", lambda: isoview.labels(np.full((3, 3, 3), -1, np.int8)), ValueError, "0 (no label) to 255"),
    ("only label 0", lambda: isoview.labels(U8, only=[0]), ValueError, "1 to 255"),
    ("only no label", lambda: isoview.labels(U8, only=[]), ValueError, "names no label"),
    ("labels of a 2-D array", lambda: isoview.labels(np.zeros((3, 3), np.uint8)), ValueError, "3-D"),
    ("a surface past memory (a broadcast volume of 2^56 voxels)",
     lambda: isoview.isosurface(np.broadcast_to(np.uint8(0), (2 ** 20, 2 ** 20, 2 ** 16)), 0), MemoryError, "memory"),
    ("a 2 x 2 matrix", lambda: isoview.isosurface(blobs(), 90).transform(np.eye(2)), ValueError, "3 x 3"),
    ("a file name of no mesh format", lambda: isoview.isosurface(blobs(), 90).save("m.txt"), ValueError, ".stl"),
    ("a folder that is not there", lambda: isoview.isosurface(blobs(), 90).save("/nonexistent/m.ply"),
     FileNotFoundError, "/nonexistent/m.ply"),
    ("a volume file that is not there", lambda: isoview.read_volume("/nonexistent.vol"), FileNotFoundError,
     "/nonexistent.vol"),
    ("a folder as a volume file", lambda: isoview.read_volume("/"), IsADirectoryError, "Is a directory"),
]


@pytest.mark.parametrize("why,call,error,words", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors(why, call, error, words):
    if error is MemoryError and os.environ.get("ISOVIEW_SANITIZE"):
        pytest.skip("under AddressSanitizer a `new` past memory aborts the process")
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_not_a_volume_file(folder):
    path = os.path.join(folder, "scan.nii.gz")
    with open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\x00" + bytes(60))
    with pytest.raises(ValueError) as raised:
        isoview.read_volume(path)
    os.remove(path)
    assert "gzip" in str(raised.value)


def test_every_function_documented():
    for f in (isoview.isosurface, isoview.read_volume, isoview.Mesh.save, isoview.Mesh.transform, isoview.Frame.ras):
        assert f.__doc__ and len(f.__doc__) > 80
