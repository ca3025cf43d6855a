// The fills built the plain way: points and boxes voxel by voxel, the isosurface cell by cell
// with get_cell and generate_cell_triangles; and the byte-exact comparison with the arrays.
#include "reference/reference_fill.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "surface/arrays.h"
#include "surface/marching_tetrahedra.h"
#include "volume/volume.h"

namespace {

// Builds the expected geometry with simple sequential loops and compares it with the global arrays
// byte for byte. reference_fill reads the current grid, isovalue and epsilon and returns a Mesh;
// append_to_arrays feeds that to the arrays vertex by vertex, copy_and_scribble_arrays takes what
// they kept and spoils the storage, and arrays_equal checks a later fill against the copy. Vertex
// order and float rounding are part of the result, so the loops and expressions cannot be
// rearranged freely.
void add_vertex(Mesh &m, vec3 p, vec3 n)
{
    m.v.insert(m.v.end(), {p.x, p.y, p.z});
    m.n.insert(m.n.end(), {n.x, n.y, n.z});
}

void reference_voxels(Mesh &m, bool boxes)
{
    // Corner bits 1 maxx, 2 maxy, 4 maxz; each face with its outward normal.
    static const int corners[24] = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
    // Entry f belongs to corners 4f to 4f + 3. For c = 9 the corner is 1, so the vertex is at (max
    // x, min y, min z) of the voxel, and 9 / 4 = 2 picks the -y normal.
    static const vec3 face_normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                if (abs((int)volume[idx] - (int)isovalue) > (int)epsilon)
                    continue;
                if (!boxes) {
                    // i + 0.5 is a double, so the centre is worked out in double and rounded to
                    // float once, unlike the box corners below.
                    add_vertex(m, v3_create((float)((i + 0.5) * sizex), (float)((j + 0.5) * sizey),
                                            (float)((k + 0.5) * sizez)),
                               v3_create(0, 0, 0));
                    continue;
                }
                // The far side is (i + 1) * sizex, not the near side plus sizex, so that touching
                // boxes get the same bits on their shared plane.
                const float xs[2] = {i * sizex, (i + 1) * sizex};
                const float ys[2] = {j * sizey, (j + 1) * sizey};
                const float zs[2] = {k * sizez, (k + 1) * sizez};
                for (int c = 0; c < 24; c++) {
                    int b = corners[c];
                    add_vertex(m, v3_create(xs[b & 1], ys[(b >> 1) & 1], zs[b >> 2]), face_normals[c / 4]);
                }
            }
}

void reference_isosurface(Mesh &m)
{
    triangle tri[12];
    // A cell reaches to the next voxel on each axis, so a grid with an axis of 1 voxel has no
    // cells.
    for (int x = 0; x < nx - 1; x++)
        for (int y = 0; y < ny - 1; y++)
            for (int z = 0; z < nz - 1; z++) {
                int count = generate_cell_triangles(tri, get_cell(x, y, z), isovalue);
                m.triangles += count;
                for (int t = 0; t < count; t++) {
                    const vec3 *p = tri[t].p;
                    vec3 cross = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
                    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
                    // A NaN fails the > 0 test and an overflow fails isfinite: a cross component
                    // of 1e20 squares to 1e40, past the float maximum of about 3.4e38.
                    vec3 normal = len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
                    for (int k = 0; k < 3; k++)
                        add_vertex(m, p[k], normal);
                }
            }
}

std::string show_vertex(const float *v)
{
    return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
}

} // namespace

Mesh reference_fill(int mode)
{
    Mesh m;
    if (mode == MODE_ISOSURFACE)
        reference_isosurface(m);
    else
        reference_voxels(m, mode == MODE_BOXES);
    return m;
}

long long append_to_arrays(const Mesh &m)
{
    for (long long v = 0; v < m.vertices(); v++)
        AddVertexToArray(v3_create(m.v[3 * v], m.v[3 * v + 1], m.v[3 * v + 2]),
                         v3_create(m.n[3 * v], m.n[3 * v + 1], m.n[3 * v + 2]));
    return m.vertices();
}

Mesh copy_and_scribble_arrays()
{
    Mesh m;
    m.v.assign(vertices, vertices + 3 * (size_t)num_vertices_in_array);
    m.n.assign(normals, normals + 3 * (size_t)num_vertices_in_array);
    // Only the contents are spoiled: num_vertices_in_array keeps its value, so a fill that appends
    // needs ClearArrays first.
    if (num_vertices_in_array > 0) {
        memset(vertices, 0xa5, 12 * (size_t)num_vertices_in_array);
        memset(normals, 0x5a, 12 * (size_t)num_vertices_in_array);
    }
    return m;
}

testing::AssertionResult arrays_equal(const Mesh &m)
{
    if (num_vertices_in_array != m.vertices())
        return testing::AssertionFailure() << num_vertices_in_array << " vertices, expected " << m.vertices();
    return arrays_equal(m, m.vertices());
}

testing::AssertionResult arrays_equal(const Mesh &m, long long count)
{
    if (count > m.vertices() || count > num_vertices_in_array)
        return testing::AssertionFailure() << "comparing " << count << " vertices of " << num_vertices_in_array
                                           << ", expected " << m.vertices();
    const size_t bytes = 3 * sizeof(float) * (size_t)count;
    if (count <= 0 || (memcmp(vertices, m.v.data(), bytes) == 0 && memcmp(normals, m.n.data(), bytes) == 0))
        return testing::AssertionSuccess();
    // The loop needs no bound: the comparison above failed, so a difference lies within the first
    // count vertices.
    long long v = 0;
    while (memcmp(&vertices[3 * v], &m.v[3 * v], 12) == 0 && memcmp(&normals[3 * v], &m.n[3 * v], 12) == 0)
        v++;
    return testing::AssertionFailure() << "vertex " << v << " (triangle " << v / 3 << "): "
                                       << show_vertex(&vertices[3 * v]) << " normal " << show_vertex(&normals[3 * v])
                                       << ", expected " << show_vertex(&m.v[3 * v]) << " normal "
                                       << show_vertex(&m.n[3 * v]);
}
