// The isoview Python module: the library's surface export, mesh writers and volume reader
// on numpy arrays, with Python's exceptions for their failures.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/parallel.h"
#include "export/surface_export.h"
#include "mesh/label_scene.h"
#include "surface/startup.h"
#include "surface/surface_vertex.h"
#include "volume/scan_space.h"
#include "volume/value_map.h"
#include "volume/value_scale.h"
#include "volume/volume.h"

namespace py = pybind11;

namespace {

// The library keeps some state process-wide (the fill threads' count, the loaded grid), so
// one call at a time does its work; the GIL is released meanwhile, and the work itself runs
// on every core.
std::mutex work_lock;

// fill_threads for the time of one call.
struct threads_for_call {
    // The count in force before the call, put back by the destructor even when the work throws.
    int saved;
    // fill_threads is process-wide, so one of these is made only while work_lock is held. A count
    // of 0 passes through, and ThreadCount then takes the cores the process may run on.
    explicit threads_for_call(int threads) : saved(fill_threads) { fill_threads = threads; }
    ~threads_for_call() { fill_threads = saved; }
};

// Sets Python's error indicator and throws the exception that carries it through the C++ frames.
// It touches Python's state, so it must be called with the GIL held: code that runs with the GIL
// released keeps its failure in a flag or string and calls this afterwards.
[[noreturn]] void Fail(PyObject *type, const std::string &message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// An OSError of the system's error e (FileNotFoundError, PermissionError, ...) about path.
[[noreturn]] void FailWithErrno(int e, const std::string &path)
{
    // Python takes the tuple as OSError's arguments, so the errno picks the subclass and the path
    // becomes the exception's filename.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(e, std::strerror(e), path).ptr());
    throw py::error_already_set();
}

// Writes the shape as Python writes a tuple: (4, 5) for two axes, (4,) with its comma for one, ()
// for none.
std::string Shape(const py::array &a)
{
    std::string s = "(";
    for (py::ssize_t k = 0; k < a.ndim(); k++)
        s += (k ? ", " : "") + std::to_string(a.shape(k));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Nine significant digits tell any two different floats apart, and the longest such text, sign and
// exponent included, fits the buffer. One third comes out as 0.333333333.
std::string Number(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Where a mesh lies in a scanner's frame: grid point p (voxel index times spacing) at
// origin + direction * p, as the volume file records it.
struct frame {
    double origin[3] = {0, 0, 0};
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major; column a: grid axis a
    std::string units = "mm";
};

// Three finite numbers from a Python sequence; ValueError naming `what` otherwise.
void ReadTriple(const py::handle &value, const char *what, double out[3])
{
    py::array_t<double> a;
    try {
        // ensure gives a null array when numpy cannot convert the value, and the catch leaves a
        // null too, so every kind of failure reaches the one test below and gets the same message.
        a = py::array_t<double, py::array::forcecast>::ensure(value);
    } catch (const py::error_already_set &) {
    }
    if (!a || a.ndim() != 1 || a.shape(0) != 3)
        Fail(PyExc_ValueError, std::string(what) + " takes three numbers, X Y Z");
    // Checked after the conversion, since nan and inf are valid doubles and would otherwise spread
    // into every coordinate computed from them.
    for (int k = 0; k < 3; k++) {
        out[k] = a.at(k);
        if (!std::isfinite(out[k]))
            Fail(PyExc_ValueError, std::string(what) + " takes finite numbers, not " + Number(out[k]));
    }
}

// A 3 x 3 matrix of finite numbers, row-major.
void ReadMatrix(const py::handle &value, double out[9])
{
    py::array_t<double> a;
    try {
        // As in ReadTriple, a failed conversion leaves a null and is reported together with a
        // wrong shape.
        a = py::array_t<double, py::array::forcecast>::ensure(value);
    } catch (const py::error_already_set &) {
    }
    if (!a || a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 3)
        Fail(PyExc_ValueError, "the matrix must be 3 x 3");
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            // at() goes by the array's own strides, so a transposed or sliced matrix is still read
            // by row and column. Row 1, column 2 lands in out[5].
            out[3 * r + c] = a.at(r, c);
            if (!std::isfinite(out[3 * r + c]))
                Fail(PyExc_ValueError, "the matrix takes finite numbers, not " + Number(out[3 * r + c]));
        }
}

py::tuple TupleOf(const double v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

// Makes a new array in numpy's default row order, which is the order of m, so nine values are
// copied straight across. Writing to the result does not change the frame it came from.
py::array_t<double> MatrixOf(const double m[9])
{
    py::array_t<double> a({3, 3});
    std::copy_n(m, 9, a.mutable_data());
    return a;
}

// A mesh and its measures, taken when first asked for: most callers want the arrays alone.
struct py_mesh {
    // The arrays RowsOf hands out point into this mesh's buffers, and they keep the owner alive
    // but not a replaced buffer. Code that changes the mesh after Python has seen it must
    // therefore keep the buffers where they are.
    mesh m;
    // False until MeasuresOfMesh has filled measures, and false again after a transform, which
    // moves the box and may change the area and volume.
    bool measured = false;
    mesh_measures measures;
    std::string note;  // the files' header line
    bool labelled = false;
    label_entry label;  // when labelled: the label whose surface it is
};

py::dict MeasuresOf(const mesh_measures &m);

// Computes the measures on the first call and answers from the stored ones afterwards. The dict is
// built anew each time, so a caller may change it without touching the stored values.
py::dict MeasuresOfMesh(py_mesh &me)
{
    if (!me.measured) {
        // The GIL is released before the lock is waited for, and the lock, declared second, is
        // dropped before the GIL is taken back. A thread thus never waits for one while holding
        // the other. Reversing the two lines could deadlock: one thread would hold work_lock and
        // want the GIL, another the GIL and want work_lock. The other functions here keep the same
        // order.
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        me.measures = MeasureMesh(me.m);
        me.measured = true;
    }
    return MeasuresOf(me.measures);
}

py::dict MeasuresOf(const mesh_measures &m)
{
    py::dict d;
    d["vertices"] = m.vertices;
    d["triangles"] = m.triangles;
    d["pieces"] = m.pieces;
    d["boundary_edges"] = m.boundary_edges;
    d["nonmanifold_edges"] = m.nonmanifold_edges;
    d["area"] = m.area;
    // An enclosed volume has a meaning only when no edge is left open. Both branches are made
    // py::object because the conditional needs a single type.
    d["volume"] = m.boundary_edges == 0 ? py::object(py::float_(m.volume)) : py::object(py::none());  // open
    d["box"] = py::make_tuple(TupleOf(m.lo), TupleOf(m.hi));
    return d;
}

// Rows of `columns` values of T held by the mesh, which the array keeps alive.
template <class T>
py::array RowsOf(const mesh_array<T> &v, int columns, py::handle owner)
{
    // Twelve floats in 3 columns make 4 rows, with strides of 12 bytes from row to row and 4 from
    // column to column.
    const py::ssize_t rows = (py::ssize_t)(v.size() / columns);
    // With no rows there is nothing to view, so the result is an array of its own. It keeps the
    // shape (0, columns), and code that picks a column works on an empty mesh too.
    if (rows == 0)
        return py::array_t<T>(std::vector<py::ssize_t>{0, columns});
    // Passing owner makes this a view and not a copy: numpy holds a reference to the Mesh object
    // for as long as the array lives.
    return py::array_t<T>({rows, (py::ssize_t)columns}, {(py::ssize_t)(columns * sizeof(T)), (py::ssize_t)sizeof(T)},
                          v.data(), owner);
}

// The value type of a numpy dtype the library reads; false for any other (bool, complex,
// object, text, float16, which the caller converts or refuses).
bool ScanTypeOf(const py::dtype &d, scan_type *type)
{
    // Kind and size are compared, not numpy's type numbers, because two C integer types of one
    // size, such as long and long long, have different numbers. Neither tells the byte order, so
    // VolumeArray settles that before it asks here.
    const char kind = d.kind();
    const py::ssize_t size = d.itemsize();
    static const struct {
        char kind;
        py::ssize_t size;
        scan_type type;
    } types[] = {{'u', 1, SCAN_UINT8}, {'i', 1, SCAN_INT8},    {'u', 2, SCAN_UINT16},  {'i', 2, SCAN_INT16},
                 {'u', 4, SCAN_UINT32}, {'i', 4, SCAN_INT32},  {'u', 8, SCAN_UINT64},  {'i', 8, SCAN_INT64},
                 {'f', 4, SCAN_FLOAT32}, {'f', 8, SCAN_FLOAT64}};
    for (const auto &t : types)
        if (t.kind == kind && t.size == size) {
            *type = t.type;
            return true;
        }
    return false;
}

// The volume argument as an array the library reads in place: 3-D, of a type it reads, in
// native byte order, each stride a whole number of values (any sign). Anything else is
// converted by numpy first, or refused.
py::array VolumeArray(const py::object &volume, scan_type *type)
{
    py::module_ np = py::module_::import("numpy");
    // An ndarray passes through without a copy, while a nested list becomes a new array.
    py::array a = np.attr("asarray")(volume);
    const char kind = a.dtype().kind();
    // Booleans, complex numbers, objects and text are turned away here, before any conversion
    // could give them a numeric meaning.
    if (kind != 'u' && kind != 'i' && kind != 'f')
        Fail(PyExc_TypeError, "volume must hold integers or floats, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 3)
        Fail(PyExc_ValueError, "volume must be a 3-D array indexed [x, y, z], not of shape " + Shape(a));
    if (a.size() == 0)
        Fail(PyExc_ValueError, "volume is empty: shape " + Shape(a));
    // float16 widens to float32 without loss. A float of more than 8 bytes is rounded to float64,
    // the widest type in ScanTypeOf's table.
    if (kind == 'f' && a.itemsize() < 4)
        a = a.attr("astype")(np.attr("float32"));
    else if (kind == 'f' && a.itemsize() > 8)
        a = a.attr("astype")(np.attr("float64"));
    // astype converts the values to the machine's byte order, so the numbers stay the same and
    // only their bytes are swapped.
    if (!a.dtype().attr("isnative").cast<bool>())
        a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
    // StepsOf divides the strides by the value size, which is exact only if this holds. A 4-byte
    // field in 6-byte records has a stride of 6, and 6 % 4 is 2, so such an array is copied. A
    // reversed axis with stride -4 passes as it is.
    bool whole_steps = a.attr("flags").attr("aligned").cast<bool>();
    for (int k = 0; k < 3; k++)
        whole_steps = whole_steps && a.strides(k) % a.itemsize() == 0;
    if (!whole_steps)
        a = np.attr("array")(a, py::arg("order") = "F");
    // Asked last, because the steps above may change the dtype: type describes the array returned,
    // not the one passed in.
    if (!ScanTypeOf(a.dtype(), type))
        Fail(PyExc_TypeError, "volume's dtype " + std::string(py::str(a.dtype())) + " is not one isoview reads");
    return a;
}

// The options isosurface() and labels() share: the voxel sizes, the frame (origin and matrix
// left as they are without one) and the threads.
void ReadSharedOptions(const py::object &spacing, const py::object &in_frame, int threads, float size[3],
                       double origin[3], double matrix[9])
{
    double sizes[3];
    ReadTriple(spacing, "spacing", sizes);
    for (int k = 0; k < 3; k++) {
        // The magnitude is tested, so a negative size is let through. The bound lies just under
        // the largest float, about 3.4028e38, so the cast below cannot overflow to infinity, and
        // the negated comparison would catch a NaN as well.
        if (sizes[k] == 0 || !(std::fabs(sizes[k]) <= 3.4e38))
            Fail(PyExc_ValueError, "spacing takes nonzero voxel sizes within the float range, not " + Number(sizes[k]));
        size[k] = (float)sizes[k];
    }
    if (threads < 0 || threads > 4096)
        Fail(PyExc_ValueError, "threads takes a whole number from 0 to 4096 (0: every core)");
    if (in_frame.is_none())
        return;
    if (!py::isinstance<frame>(in_frame))
        Fail(PyExc_TypeError, "frame takes an isoview.Frame (read_volume gives one), not " +
                                  std::string(py::str(py::type::of(in_frame).attr("__name__"))));
    // The frame is copied out while the GIL is held, so the later work does not depend on the
    // Python object.
    const frame &f = in_frame.cast<const frame &>();
    std::copy_n(f.origin, 3, origin);
    std::copy_n(f.direction, 9, matrix);
}

// The array's strides in values.
void StepsOf(const py::array &a, long long step[3])
{
    // The division is exact for what VolumeArray returns. A Fortran-ordered float32 volume of 10 x
    // 20 x 30 has strides 4, 40 and 800 bytes, so its steps are 1, 10 and 200. A reversed axis
    // keeps its minus sign.
    for (int k = 0; k < 3; k++)
        step[k] = (long long)(a.strides(k) / a.itemsize());
}

// Works in three stages: the arguments are checked with the GIL held, the surface is made with it
// released, and the outcome, kept in ok, no_range, finite and error, is turned into a Mesh or an
// exception once the GIL is back.
std::unique_ptr<py_mesh> Isosurface(const py::object &volume, double level, const py::object &spacing,
                                    bool midpoints, bool normals, bool cap, bool largest, const py::object &simplify,
                                    const py::object &in_frame, int threads)
{
    scan_type type;
    py::array a = VolumeArray(volume, &type);
    export_request request;
    float size[3];
    ReadSharedOptions(spacing, in_frame, threads, size, request.origin, request.matrix);
    if (!std::isfinite(level))
        Fail(PyExc_ValueError, "level must be a finite number, not " + Number(level));
    if (!simplify.is_none()) {
        request.simplify = simplify.cast<double>();
        // Written as a negated comparison so that a NaN is refused along with zero and negative
        // numbers.
        if (!(request.simplify > 0) || !std::isfinite(request.simplify))
            Fail(PyExc_ValueError, "simplify takes a number of voxel widths above 0, not " + Number(request.simplify));
    }
    const long long n[3] = {(long long)a.shape(0), (long long)a.shape(1), (long long)a.shape(2)};
    long long step[3];
    StepsOf(a, step);
    bool by_origin;
    // Asked before any surface work, so a grid whose placed coordinates will not do is refused at
    // once. A nonempty answer is the message itself.
    const std::string past = FindFramePastFloats("volume", n, size, cap, false, request.origin, request.matrix,
                                                 &by_origin);
    if (!past.empty())
        Fail(PyExc_ValueError, past);
    int iso = 0;
    if (type == SCAN_UINT8) {
        // The voxels of a uint8 volume are used as they are, so the level must be one of their
        // values: 127 passes, 127.5 does not. For other types iso stays 0 here and is set from the
        // mapped level below.
        if (level != std::floor(level) || level < 0 || level > 255)
            Fail(PyExc_ValueError, "level must be a whole number from 0 to 255 for a uint8 volume, not " +
                                       Number(level));
        iso = (int)level;
    }

    // Made on the heap at once, because request.keep will point at its mesh. Returning the pointer
    // then hands the same object to Python without copying the mesh.
    auto result = std::make_unique<py_mesh>();
    std::string error;
    bool ok = false, no_range = false, finite = true;
    double lo = 0, hi = 0;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        // Declared after the lock, so it is destroyed first: fill_threads is put back while the
        // lock is still held, and no other call sees this call's count.
        threads_for_call set_threads(threads);
        std::unique_ptr<unsigned char[]> bytes;
        // Points into the caller's buffer. The reference held by a keeps that memory alive while
        // the GIL is released.
        const unsigned char *data = (const unsigned char *)a.data();
        long long byte_step[3] = {step[0], step[1], step[2]};
        if (type != SCAN_UINT8) {
            const value_block block = {a.data(), type, {n[0], n[1], n[2]}, {step[0], step[1], step[2]}};
            finite = BlockValueRange(block, &lo, &hi);
            // The map isoconvert records for these values, and the level in its bytes as
            // isosurf --value places it.
            value_scale map;
            // Values from -1000 to 1550 give an offset of -1000 and a step of 2550 / 255 = 10
            // units per byte, so the 256 bytes span the whole range.
            map.offset = lo;
            map.step = (hi - lo) / 255;
            const double at = ByteLevelOf(map, level);
            // A volume of one value has hi equal to lo and a step of 0, so at may not be a number.
            // The negated comparisons count a NaN as out of range.
            no_range = !finite || !(hi > lo) || !(at >= 0 && at <= 255);
            if (!no_range) {
                // Laid out in the array's own order, so that both are read in storage order.
                int order[3] = {0, 1, 2};
                // Sorts the axes by the size of their steps, fastest first. The sign is ignored,
                // since a reversed axis is still close together in memory.
                std::sort(order, order + 3, [&](int p, int q) { return std::llabs(step[p]) < std::llabs(step[q]); });
                long long dense = 1;
                // For a C-ordered 10 x 20 x 30 volume the steps are 600, 30 and 1, the order is z,
                // y, x, and the bytes get the same steps: 1 for z, 30 for y, 600 for x. At the end
                // dense is the number of voxels. The new steps are positive even where the array's
                // are not.
                for (int k : order)
                    byte_step[k] = dense, dense *= n[k];
                // If this allocation fails, the bad_alloc leaves the block, the destructors
                // restore the thread count, the lock and the GIL, and pybind11 raises MemoryError.
                bytes.reset(new unsigned char[(size_t)dense]);
                MapBlockToBytes(block, lo, hi, bytes.get(), byte_step);
                data = bytes.get();
                // The mapped level may fall between two bytes, so it is carried as a whole
                // isovalue and a crossing. A uint8 volume leaves the request's crossing at its
                // default.
                const surface_level placed = SurfaceLevelAt(at);
                iso = placed.isovalue;
                request.crossing = placed.crossing;
            }
        }
        if (!no_range) {
            // The grid refers to data and does not own it, so bytes has to outlive ExportSurface.
            // Both are in this block for that reason.
            request.grid = {data, n[0], n[1], n[2], byte_step[0], byte_step[1], byte_step[2], (unsigned char)iso,
                            cap ? (unsigned)CAP_ALL : 0u};
            std::copy_n(size, 3, request.size);
            request.largest = largest;
            request.placement.midpoints = midpoints;
            request.placement.normals = normals;
            // The mesh is delivered into the result. Measuring is switched off because
            // MeasuresOfMesh does it when a caller first asks.
            request.keep = &result->m;
            request.measure = false;
            export_result exported;
            ok = ExportSurface(request, &exported, &error);
        }
    }
    // Comes before the broader test below: here the values do have a range and only the level
    // misses it. Values 0 to 1 with a level of 3 end here, while a constant volume goes on to the
    // next message.
    if (no_range && finite && lo < hi)
        Fail(PyExc_ValueError, "level " + Number(level) + " is outside the volume's values, " + Number(lo) + " to " +
                                   Number(hi));
    if (no_range)
        Fail(PyExc_ValueError, "the volume holds " + (finite ? "the one value " + Number(lo) : "no finite value") +
                                   ": no level separates its voxels");
    if (!ok)
        Fail(PyExc_MemoryError, error);
    char note[96];
    if (type == SCAN_UINT8)
        snprintf(note, sizeof note, "isoview surface at isovalue %d", iso);
    else
        snprintf(note, sizeof note, "isoview surface at level %.9g", level);
    result->note = note;
    return result;
}

void SaveMesh(const py_mesh &self, const py::object &path)
{
    // fspath takes a str or a path object and raises TypeError for other types. The name is copied
    // to a C++ string now, since Python objects may not be touched once the GIL is released.
    const std::string name = py::str(py::module_::import("os").attr("fspath")(path));
    mesh_format format;
    if (!FindMeshFormat(name.c_str(), &format))
        Fail(PyExc_ValueError, "'" + name + "': the file's name must end in one of " + mesh_extensions);
    std::string error;
    bool ok;
    int e;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        // Cleared so that an error left by some earlier call is not blamed for this one.
        errno = 0;
        ok = WriteMesh(name.c_str(), format, self.m, self.note.c_str(), &error);
        // Read straight after the write, since releasing the lock and taking the GIL back may
        // change errno.
        e = errno;
    }
    // Only the word in the message tells a lack of memory apart, so the wording of WriteMesh's
    // errors matters here. The test comes before the errno one because a failed allocation may set
    // errno too and would then be raised as an OSError.
    if (!ok && error.find("memory") != std::string::npos)
        Fail(PyExc_MemoryError, error);
    if (!ok && e != 0) {
        // The errno still selects the OSError subclass, but the library's own message takes the
        // place of the system's text.
        PyErr_SetObject(PyExc_OSError, py::make_tuple(e, error, name).ptr());
        throw py::error_already_set();
    }
    if (!ok)
        Fail(PyExc_OSError, error);
}

// Takes either a Frame or a matrix with an optional origin. It returns the mesh it was given, so
// transforms can be chained: m.transform(a).transform(b) applies a first.
py_mesh &TransformPyMesh(py_mesh &self, const py::object &to, const py::object &origin)
{
    double o[3] = {0, 0, 0}, matrix[9];
    if (py::isinstance<frame>(to)) {
        if (!origin.is_none())
            Fail(PyExc_ValueError, "a frame holds its own origin: give a frame, or a matrix and an origin");
        const frame &f = to.cast<const frame &>();
        std::copy_n(f.origin, 3, o);
        std::copy_n(f.direction, 9, matrix);
    } else {
        // Unlike Frame's constructor, this does not refuse a matrix that scales: a mesh may be
        // stretched in place.
        ReadMatrix(to, matrix);
        if (!origin.is_none())
            ReadTriple(origin, "origin", o);
    }
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        TransformMesh(self.m, o, matrix);
        // Cleared under the same lock as the move, so the next request measures the moved mesh.
        self.measured = false;
    }
    return self;
}

py::dict Labels(const py::object &volume, const py::object &spacing, const py::object &only, bool smooth,
              bool normals, const py::object &in_frame, int threads)
{
    scan_type type;
    py::array a = VolumeArray(volume, &type);
    // VolumeArray lets floats through for isosurface(), so they are refused here.
    if (a.dtype().kind() == 'f')
        Fail(PyExc_TypeError, "a label volume holds integers, not " + std::string(py::str(a.dtype())));
    if (type != SCAN_UINT8) {
        // Label values are stored values, 0..255, as isoconvert --labels stores an atlas's.
        value_block block = {a.data(), type, {(long long)a.shape(0), (long long)a.shape(1), (long long)a.shape(2)}, {}};
        StepsOf(a, block.step);
        double lo, hi;
        {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> hold(work_lock);
            // The result is not needed: integers are always finite and VolumeArray has refused an
            // empty volume, so lo and hi are set.
            BlockValueRange(block, &lo, &hi);
        }
        // This must come before the conversion to uint8, which wraps without an error: 256 would
        // become 0, no label, and -1 would become 255.
        if (lo < 0 || hi > 255)
            Fail(PyExc_ValueError, "label values run from " + Number(lo) + " to " + Number(hi) +
                                       ": they must be 0 (no label) to 255; isoconvert --labels numbers an atlas's labels so");
        a = a.attr("astype")(py::module_::import("numpy").attr("uint8"));
    }
    // The label pass reads the volume x fastest, without gaps.
    a = py::module_::import("numpy").attr("asfortranarray")(a);
    float size[3];
    double origin[3] = {0, 0, 0}, matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ReadSharedOptions(spacing, in_frame, threads, size, origin, matrix);
    // wanted answers by label value for the scene builder, while asked keeps the caller's order
    // for the warnings at the end.
    bool wanted[256] = {};
    std::vector<int> asked;
    if (!only.is_none()) {
        for (const py::handle &v : only) {
            // Read as a double so that numpy integers and 3.0 are taken while 2.5 is refused. A
            // NaN is refused too, as it differs from its own floor. 0 is out because it marks
            // voxels without a label.
            const double d = py::cast<double>(v);
            if (d != std::floor(d) || d < 1 || d > 255)
                Fail(PyExc_ValueError, "only takes label values from 1 to 255, not " + Number(d));
            wanted[(int)d] = true;
            asked.push_back((int)d);
        }
        // An empty list has to be refused, because an empty asked is passed on below as a null
        // table, which stands for every label.
        if (asked.empty())
            Fail(PyExc_ValueError, "only names no label: give None for every label");
    }
    const long long n[3] = {(long long)a.shape(0), (long long)a.shape(1), (long long)a.shape(2)};
    bool by_origin;
    const std::string past = FindFramePastFloats("volume", n, size, true, false, origin, matrix, &by_origin);
    if (!past.empty())  // (the labels are closed at the grid's faces)
        Fail(PyExc_ValueError, past);

    label_scene scene;
    std::string error;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        threads_for_call set_threads(threads);
        // Python's exceptions cannot be raised with the GIL released, so both failures are kept as
        // text and raised after the block. A length_error arises, for example, where MakeKeyGrid
        // or WeldKeys meets a grid or corner count beyond its integer range.
        try {
            scene = BuildLabelScene((const unsigned char *)a.data(), n[0], n[1], n[2], size, label_table(),
                                    asked.empty() ? nullptr : wanted, smooth ? label_smoothing_iterations : 0);
            // Placing is a separate step after building; without a frame it gets the identity
            // matrix and a zero origin set above.
            PlaceLabelScene(scene, origin, matrix);
        } catch (const std::bad_alloc &) {
            error = "not enough memory for the label surfaces";
        } catch (const std::length_error &e) {
            error = std::string("the label surfaces cannot be made: ") + e.what();
        }
    }
    if (!error.empty())
        Fail(PyExc_MemoryError, error);
    py::dict meshes;
    for (scene_label &l : scene.labels) {
        auto me = std::make_unique<py_mesh>();
        // The surface is moved out of the scene, so its arrays are not held twice. The scene's
        // label entry is still used below for the name and value.
        me->m = std::move(l.surface);
        // BuildLabelScene is not told whether normals are wanted, so they are dropped here. The
        // property then gives None for them.
        if (!normals)
            me->m.normals = mesh_array<float>();
        me->labelled = true;
        me->label = l.label;
        me->note = "isoview label surface of " + l.label.name;
        // Casting the unique_ptr passes ownership to Python, and the dict's reference keeps the
        // mesh alive.
        meshes[py::int_(l.label.value)] = py::cast(std::move(me));
    }
    // A label without voxels is only warned of, so the other meshes still come back. Asking for 3
    // and 9 where no voxel is 9 gives a dict with the key 3 alone.
    for (int v : asked)
        if (!meshes.contains(py::int_(v)))
            PyErr_WarnEx(PyExc_UserWarning, ("label " + std::to_string(v) + " has no voxels").c_str(), 1);
    return meshes;
}

// Reads through the library's process-wide volume and takes its buffer over, so the numpy array
// needs no copy. Python objects are built only after the GIL is back.
py::tuple ReadVolume(const py::object &path)
{
    const std::string name = py::str(py::module_::import("os").attr("fspath")(path));
    std::string error;
    bool ok, framed = false;
    unsigned char *voxels = nullptr;
    long long n[3] = {0, 0, 0};
    double sizes[3] = {0, 0, 0};
    frame f;
    scan_space space;
    std::string space_error;
    {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> hold(work_lock);
        ok = TryReadVolume(name.c_str(), &error);
        if (ok) {
            voxels = volume;  // the array's now: freed with it
            // Leaves the buffer with a single owner, so a later read cannot free it while the
            // array uses it. The sizes are copied under the same lock, before another call can
            // replace them.
            volume = nullptr;
            n[0] = nx, n[1] = ny, n[2] = nz;
            sizes[0] = sizex, sizes[1] = sizey, sizes[2] = sizez;
            // A false result has two meanings, told apart by space_error: empty when there is
            // simply no frame, which gives None quietly, and nonempty when there is one that
            // cannot be used, which gives None with a warning.
            framed = ParseScanSpace(name.c_str(), volume_free_lines, &space, &space_error);
        }
    }
    if (!ok) {
        // A nonzero errno means the system could not give the file, hence OSError. With zero the
        // content is at fault, hence ValueError with the reader's message.
        const int e = VolumeFailureErrno(name.c_str());
        if (e)
            FailWithErrno(e, name);
        Fail(PyExc_ValueError, error);
    }
    // Made before the array, so the buffer is freed even if building the array throws. For a 10 x
    // 20 x 30 file the strides below are 1, 10 and 200 bytes, so voxel [x, y, z] is at x + 10 y +
    // 200 z.
    py::capsule owner(voxels, [](void *p) { free(p); });
    // Indexed [x, y, z] over the file's storage, x fastest: Fortran order, no copy.
    py::array_t<unsigned char> a({(py::ssize_t)n[0], (py::ssize_t)n[1], (py::ssize_t)n[2]},
                                 {(py::ssize_t)1, (py::ssize_t)n[0], (py::ssize_t)(n[0] * n[1])}, voxels, owner);
    py::object scanner = py::none();
    if (framed) {
        std::copy_n(space.origin, 3, f.origin);
        std::copy_n(space.direction, 9, f.direction);
        f.units = space.units;
        scanner = py::cast(f);
    } else if (!space_error.empty()) {
        PyErr_WarnEx(PyExc_UserWarning, (space_error + ": the volume's frame is not known").c_str(), 1);
    }
    return py::make_tuple(a, TupleOf(sizes), scanner);
}

} // namespace

// Binds the functions above. pybind11 turns the error_already_set thrown by Fail back into the
// Python exception it carries, and a std::bad_alloc into MemoryError, so no catch is needed at
// this boundary.
PYBIND11_MODULE(isoview, m)
{
    m.doc() = "Isosurfaces of 3-D numpy arrays by marching tetrahedra, their measures and mesh files "
              "(STL, PLY, OBJ, glTF binary), and the reader of isoview's volume files.";

    // There are no setters, and the direction comes out as a copy, so a Frame does not change once
    // made.
    py::class_<frame>(m, "Frame", "Where a grid lies in a scanner's LPS frame: grid point p (voxel index times "
                                  "spacing) lies at origin + direction @ p.")
        .def(py::init([](const py::object &origin, const py::object &direction, const std::string &units) {
                 frame f;
                 ReadTriple(origin, "origin", f.origin);
                 ReadMatrix(direction, f.direction);
                 bool scales;
                 const std::string fault = FindDirectionFault(f.direction, &scales);
                 // Only a direction that scales is refused, since the voxel sizes are given
                 // separately as the spacing and would otherwise be applied twice.
                 if (scales)
                     Fail(PyExc_ValueError, "direction " + fault + ": a frame turns the grid, the spacing scales it");
                 f.units = units;
                 return f;
             }),
             py::arg("origin"), py::arg("direction"), py::arg("units") = "mm",
             "Frame(origin, direction, units='mm'): origin is three numbers, direction a 3 x 3 matrix whose "
             "column a is grid axis a's direction.")
        .def_property_readonly("origin", [](const frame &f) { return TupleOf(f.origin); },
                               "Where voxel (0, 0, 0) lies, in the frame's units.")
        .def_property_readonly("direction", [](const frame &f) { return MatrixOf(f.direction); },
                               "The 3 x 3 direction matrix (a copy); column a is grid axis a's direction.")
        .def_readonly("units", &frame::units, "The units of the spacing and the origin, one word (\"mm\").")
        .def("ras", [](const frame &f) {
                 // RAS is LPS with x and y negated: the first two rows.
                 frame r = f;
                 // Elements 0 to 5 of the row-major matrix are the x and y rows. An origin of (10,
                 // -5, 3) becomes (-10, 5, 3). The change is made on a copy, and applying ras
                 // twice gives the first frame again.
                 r.origin[0] = -r.origin[0], r.origin[1] = -r.origin[1];
                 for (int k = 0; k < 6; k++)
                     r.direction[k] = -r.direction[k];
                 return r;
             },
             "The same place in the RAS frame (x toward the right, y anterior), as nibabel's affines give it.")
        .def("__repr__", [](const frame &f) {
            std::string s = "Frame(origin=(" + Number(f.origin[0]) + ", " + Number(f.origin[1]) + ", " +
                            Number(f.origin[2]) + "), direction=[";
            for (int k = 0; k < 9; k++)
                s += (k ? ", " : "") + Number(f.direction[k]);
            return s + "], units='" + f.units + "')";
        });

    py::class_<py_mesh>(m, "Mesh", "A welded triangle mesh: each triangle's normal (right hand) points from "
                                   "the side above the level to the side at or below it.")
        .def_property_readonly("vertices", [](py::object self) {
                                   // The getter takes the Python object and not a py_mesh
                                   // reference, because RowsOf needs that object as the owner that
                                   // keeps the buffer alive.
                                   return RowsOf(self.cast<py_mesh &>().m.positions, 3, self);
                               },
                               "float32 array, V x 3: the vertices in world units (a view of the mesh's own).")
        .def_property_readonly("faces", [](py::object self) { return RowsOf(self.cast<py_mesh &>().m.indices, 3, self); },
                               "uint32 array, F x 3: each triangle's three vertex indices.")
        .def_property_readonly("normals", [](py::object self) -> py::object {
                                   const py_mesh &me = self.cast<py_mesh &>();
                                   // Missing normals mean None only when there are vertices. An
                                   // empty mesh has none to lack, so it gives a 0 x 3 array like
                                   // its vertices.
                                   if (me.m.normals.empty() && me.m.VertexCount() > 0)
                                       return py::none();
                                   return RowsOf(me.m.normals, 3, self);
                               },
                               "float32 array, V x 3, of unit vertex normals from the volume's gradient; None when "
                               "asked for none.")
        .def_property_readonly("measures", &MeasuresOfMesh,
                               "dict of what isosurf's measures line gives: vertices, triangles, pieces, "
                               "boundary_edges, nonmanifold_edges, area, volume (None when the surface is open) "
                               "and box ((x0, y0, z0), (x1, y1, z1)); taken when first read.")
        .def("save", &SaveMesh, py::arg("path"),
             "save(path): writes the mesh in the format its name ends in: .stl (binary), .ply (binary), .obj or "
             ".glb. The file appears whole or not at all. Raises ValueError for another name, OSError when the "
             "file cannot be written.")
        .def("transform", &TransformPyMesh, py::arg("to"), py::arg("origin") = py::none(),
             py::return_value_policy::reference_internal,
             "transform(frame) or transform(matrix, origin=(0, 0, 0)): moves every vertex p to origin + matrix @ p, "
             "in place (the arrays already taken see it), turning the normals and, where the matrix mirrors, "
             "reversing every triangle's winding. Returns the mesh.")
        .def_property_readonly("label", [](const py_mesh &me) -> py::object {
                                   // The flag decides and not the entry's value, because an
                                   // isosurface's mesh has a label entry too, one that was not
                                   // filled in.
                                   return me.labelled ? py::object(py::int_(me.label.value)) : py::object(py::none());
                               },
                               "The label value whose surface it is (labels() gives such meshes); None otherwise.")
        .def_property_readonly("name", [](const py_mesh &me) -> py::object {
                                   return me.labelled ? py::object(py::str(me.label.name)) : py::object(py::none());
                               },
                               "The label's name (\"label V\" when no table names it); None for an isosurface.")
        .def_property_readonly("colour", [](const py_mesh &me) -> py::object {
                                   if (!me.labelled)
                                       return py::none();
                                   return py::make_tuple(me.label.rgb[0], me.label.rgb[1], me.label.rgb[2]);
                               },
                               "The label's colour, (r, g, b) 0..255, as isosurf --labels writes it; None for an "
                               "isosurface.")
        .def("__repr__", [](const py_mesh &me) {
            return "<isoview.Mesh: " + std::to_string(me.m.VertexCount()) + " vertices, " +
                   std::to_string(me.m.TriangleCount()) + " triangles>";
        });

    // pybind11 matches these names to Isosurface's parameters by position, so a new parameter must
    // be added at the same place in both. The keyword frame is in_frame there. Options after
    // spacing must be named by the caller.
    m.def("isosurface", &Isosurface, py::arg("volume"), py::arg("level"), py::arg("spacing") = py::make_tuple(1, 1, 1),
          py::kw_only(), py::arg("midpoints") = false, py::arg("normals") = true, py::arg("cap") = false,
          py::arg("largest") = false, py::arg("simplify") = py::none(), py::arg("frame") = py::none(),
          py::arg("threads") = 0,
          "isosurface(volume, level, spacing=(1, 1, 1), *, midpoints=False, normals=True, cap=False, largest=False,\n"
          "           simplify=None, frame=None, threads=0) -> Mesh\n\n"
          "The surface between the voxels at or below level and those above it, as `isosurf -o` exports it.\n"
          "volume is a 3-D array indexed [x, y, z] (as nibabel gives it; pass a [z, y, x] stack as stack.T).\n"
          "A uint8 volume is read in place, in any order, and level is a whole number 0..255. Any other\n"
          "integer or float volume is mapped to 0..255 over its range of finite values, as isoconvert maps a\n"
          "scan, and level, in its own units, is placed as `isosurf --value` places it. spacing: the voxel sizes. midpoints: vertices at their edges' midpoints. normals: vertex\n"
          "normals from the gradient. cap: close the surface at the volume's faces. largest: keep the largest\n"
          "piece. simplify: reduce the mesh within that many voxel widths. frame: an isoview.Frame to place\n"
          "the mesh in. threads: 0 for every core. The GIL is released while the surface is made.\n"
          "Raises TypeError for a dtype isoview does not read, ValueError for a bad shape, level or option,\n"
          "MemoryError when the mesh cannot be had.");

    // The names follow Labels's parameters in order, as above. There is no cap option because
    // label surfaces are closed at the grid's faces in any case.
    m.def("labels", &Labels, py::arg("volume"), py::arg("spacing") = py::make_tuple(1, 1, 1), py::kw_only(),
          py::arg("only") = py::none(), py::arg("smooth") = true, py::arg("normals") = true,
          py::arg("frame") = py::none(), py::arg("threads") = 0,
          "labels(volume, spacing=(1, 1, 1), *, only=None, smooth=True, normals=True, frame=None, threads=0)\n"
          "    -> dict of label value to Mesh\n\n"
          "Every label's closed surface, as `isosurf --labels` makes them, in one pass: volume is a 3-D array\n"
          "of integer labels 0 (none) to 255 indexed [x, y, z]; where two labels touch, their meshes hold the\n"
          "same triangles wound opposite ways, each wound outward from its label. only: the label values to\n"
          "keep (a label with no voxels is warned of). smooth=False: the surfaces at the edges' midpoints,\n"
          "not smoothed (--no-smooth). normals, frame and threads as for isosurface(). Each mesh has its\n"
          "label, name and colour. Raises TypeError for a float volume, ValueError for labels outside 0..255\n"
          "or a bad option, MemoryError when the meshes cannot be had.");

    m.def("read_volume", &ReadVolume, py::arg("path"),
          "read_volume(path) -> (volume, spacing, frame)\n\n"
          "Reads an isoview volume file: volume is a uint8 array indexed [x, y, z] over the file's voxels\n"
          "(Fortran order, no copy), spacing the voxel sizes, frame the scanner's Frame the file records\n"
          "(isoconvert writes it) or None. Raises OSError with the system's reason when the file cannot be\n"
          "read, ValueError when it is not a volume file.");
}
