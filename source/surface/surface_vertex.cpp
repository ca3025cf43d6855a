// Surface vertices placed on the isosurface by linear interpolation along their edge, and
// their normals from central differences of the voxel values.
#include "surface/surface_vertex.h"

#include <algorithm>
#include <cmath>

#include "surface/midpoint.h"
#include "surface/surface_walk.h"

namespace {

// The value of voxel v, 0 outside the grid.
inline int Value(const vertex_grid &g, const long long v[3])
{
    if (v[0] < 0 || v[0] >= g.nx || v[1] < 0 || v[1] >= g.ny || v[2] < 0 || v[2] >= g.nz)
        return 0;
    return g.data[v[0] * g.step_x + v[1] * g.step_y + (v[2] - g.z_first) * g.step_z];
}

// The change of the values per voxel along axis a at voxel v: central inside the grid,
// one-sided on its faces and beyond them (a cap voxel differs from its neighbour toward the
// grid), 0 along an axis of one voxel.
inline double Difference(const vertex_grid &g, const long long v[3], int a)
{
    const long long n = a == 0 ? g.nx : a == 1 ? g.ny : g.nz;
    const long long i = v[a];
    // Most voxels: both neighbours are voxels of the grid, read beside v without the checks.
    if (i > 0 && i < n - 1 && v[0] >= 0 && v[0] < g.nx && v[1] >= 0 && v[1] < g.ny && v[2] >= 0 && v[2] < g.nz) {
        const long long step = a == 0 ? g.step_x : a == 1 ? g.step_y : g.step_z;
        const unsigned char *p = g.data + v[0] * g.step_x + v[1] * g.step_y + (v[2] - g.z_first) * g.step_z;
        return 0.5 * (p[step] - p[-step]);
    }
    long long lo[3] = {v[0], v[1], v[2]}, hi[3] = {v[0], v[1], v[2]};
    if (i > 0 && i < n - 1) {
        lo[a] = i - 1, hi[a] = i + 1;
        return 0.5 * (Value(g, hi) - Value(g, lo));
    }
    if (n == 1 && i == 0)
        return 0;
    if (i <= 0)
        hi[a] = i + 1;  // the low face, or the cap layer below it
    else
        lo[a] = i - 1;  // the high face, or the cap layer above it
    return (double)Value(g, hi) - Value(g, lo);
}

} // namespace

bool PlaceSurfaceVertexUnrounded(const vertex_grid &g, const long long h[3], double position[3], double normal[3])
{
    long long e[2][3];  // the edge's ends: floor and ceil of h / 2 on each axis
    for (int a = 0; a < 3; a++) {
        e[0][a] = h[a] >= 0 ? h[a] / 2 : -((1 - h[a]) / 2);
        e[1][a] = h[a] - e[0][a];
    }
    const int v0 = Value(g, e[0]), v1 = Value(g, e[1]);
    const bool below0 = v0 <= g.isovalue, below1 = v1 <= g.isovalue;
    const int lo_end = below0 ? 0 : 1;  // the end at or below
    const int va = lo_end == 0 ? v0 : v1, vb = lo_end == 0 ? v1 : v0;
    const double t = below0 != below1 ? EdgeCrossing(g.isovalue + g.crossing, va, vb) : 0.5;
    const long long *a_end = e[lo_end], *b_end = e[1 - lo_end];
    for (int a = 0; a < 3; a++)
        position[a] = ((double)a_end[a] + t * (double)(b_end[a] - a_end[a])) * (double)g.size[a];

    if (!normal)
        return false;
    normal[0] = normal[1] = normal[2] = 0;
    for (int a = 0; a < 3; a++)
        if (!(g.size[a] != 0 && std::isfinite(g.size[a])))
            return false;
    // The corners' gradients interpolated trilinearly at the vertex, over the box the edge
    // spans: its two ends on an axis edge, the face's four on a face diagonal, the cell's eight
    // on the body diagonal. Two ends alone leave a diagonal's vertex with the rounding noise
    // of two samples; the box averages it over all the corners around the vertex.
    double f[3];  // the vertex's fraction of the way from e[0] to e[1] on each axis it crosses
    for (int a = 0; a < 3; a++)
        f[a] = e[0][a] == e[1][a] ? 0 : lo_end == 0 ? t : 1 - t;
    double n[3] = {0, 0, 0};
    // Most boxes lie inside the grid with a voxel to spare on every side: their differences
    // are all central, read beside each corner.
    bool inside = true;
    const long long size_of[3] = {g.nx, g.ny, g.nz};
    for (int a = 0; a < 3; a++)
        inside = inside && e[0][a] > 0 && e[1][a] < size_of[a] - 1;
    if (inside) {
        const unsigned crossed = (unsigned)(e[0][0] != e[1][0]) | (unsigned)(e[0][1] != e[1][1]) << 1 |
                                 (unsigned)(e[0][2] != e[1][2]) << 2;
        const double weight[3][2] = {{1 - f[0], f[0]}, {1 - f[1], f[1]}, {1 - f[2], f[2]}};
        const long long sx = g.step_x, sy = g.step_y, sz = g.step_z;
        const unsigned char *low = g.data + e[0][0] * sx + e[0][1] * sy + (e[0][2] - g.z_first) * sz;
        // Corner c (bit a: the edge's high end on axis a) weighted by weight[a][bit a], its
        // central differences added in; the box's corners in increasing c, each case written
        // out so that the compiler unrolls it.
        auto add = [&](int c) {
            const int x = c & 1, y = (c >> 1) & 1, z = c >> 2;
            const unsigned char *p = low + x * sx + y * sy + z * sz;
            double w = 1;
            w *= weight[0][x];
            w *= weight[1][y];
            w *= weight[2][z];
            n[0] += w * (0.5 * (p[sx] - p[-sx]));
            n[1] += w * (0.5 * (p[sy] - p[-sy]));
            n[2] += w * (0.5 * (p[sz] - p[-sz]));
        };
        switch (crossed) {  // bit a: the edge crosses axis a
        case 1: add(0), add(1); break;
        case 2: add(0), add(2); break;
        case 4: add(0), add(4); break;
        case 3: add(0), add(1), add(2), add(3); break;
        case 5: add(0), add(1), add(4), add(5); break;
        case 6: add(0), add(2), add(4), add(6); break;
        case 7: add(0), add(1), add(2), add(3), add(4), add(5), add(6), add(7); break;
        default: add(0);  // no edge: never a vertex
        }
    }
    for (int c = 0; c < 8 && !inside; c++) {
        long long corner[3];
        double w = 1;
        bool in_box = true;
        for (int a = 0; a < 3 && in_box; a++) {
            const bool high = (c >> a) & 1;
            in_box = !high || e[0][a] != e[1][a];
            corner[a] = high ? e[1][a] : e[0][a];
            w *= high ? f[a] : 1 - f[a];
        }
        if (!in_box)
            continue;
        for (int a = 0; a < 3; a++)
            n[a] += w * Difference(g, corner, a);
    }
    for (int a = 0; a < 3; a++)
        n[a] = -n[a] / (double)g.size[a];
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0 && std::isfinite(length)))
        return false;
    for (int a = 0; a < 3; a++)
        normal[a] = n[a] / length;
    return true;
}

surface_level SurfaceLevelAt(double level)
{
    const double margin = 1.0 / 16;
    if (!(level >= 0))  // the callers check the range; the lowest surface stands for anything below
        return {0, margin};
    if (level >= 255)
        return {254, 1 - margin};
    const double k = std::floor(level);
    return {(unsigned char)k, std::min(std::max(level - k, margin), 1 - margin)};
}

bool PlaceSurfaceVertex(const vertex_grid &g, const long long h[3], float position[3], float normal[3])
{
    double p[3], n[3];
    const bool has_normal = PlaceSurfaceVertexUnrounded(g, h, p, normal ? n : nullptr);
    for (int a = 0; a < 3; a++) {
        position[a] = (float)p[a];
        if (normal)
            normal[a] = (float)n[a];
    }
    return has_normal;
}

void MeanFaceNormal(const vec3 *faces, int n, float normal[3])
{
    double sum[3] = {0, 0, 0};
    for (int k = 0; k < n; k++)
        sum[0] += faces[k].x, sum[1] += faces[k].y, sum[2] += faces[k].z;
    const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    const bool has_mean = length > 0 && std::isfinite(length);
    const vec3 first = n > 0 ? faces[0] : v3_create(0, 0, 0);
    normal[0] = has_mean ? (float)(sum[0] / length) : first.x;
    normal[1] = has_mean ? (float)(sum[1] / length) : first.y;
    normal[2] = has_mean ? (float)(sum[2] / length) : first.z;
}

void NormalFromTrianglesAroundEdge(const vertex_grid &g, const long long h[3], bool midpoints, float normal[3])
{
    // A cell shares the edge when its lowest corner is the edge's low end on each axis the
    // edge crosses, and that or one voxel less on the others: 4 cells around an axis edge,
    // 2 beside a face diagonal, 1 around the body diagonal.
    const long long n[3] = {g.nx, g.ny, g.nz};
    const unsigned cap_low[3] = {CAP_X0, CAP_Y0, CAP_Z0}, cap_high[3] = {CAP_X1, CAP_Y1, CAP_Z1};
    long long first[3], last[3];
    for (int a = 0; a < 3; a++) {
        const long long lo = h[a] >= 0 ? h[a] / 2 : -((1 - h[a]) / 2);
        first[a] = h[a] - lo == lo ? lo - 1 : lo;
        last[a] = lo;
        // Cells run from 0 to n - 2, from -1 and to n - 1 where a cap layer adds them.
        first[a] = std::max(first[a], (g.cap & cap_low[a]) ? -1LL : 0LL);
        last[a] = std::min(last[a], (g.cap & cap_high[a]) ? n[a] - 1 : n[a] - 2);
    }
    const bool mirrored = SizesMirror(g.size);
    const cell_case *cases = CellCases();
    vec3 faces[4 * 12];  // at most 4 cells of 12 triangles
    int count = 0;
    for (long long x = first[0]; x <= last[0]; x++)
        for (long long y = first[1]; y <= last[1]; y++)
            for (long long z = first[2]; z <= last[2]; z++) {
                unsigned mask = 0;
                for (int c = 0; c < 8; c++) {
                    const long long v[3] = {x + (c & 1), y + ((c >> 1) & 1), z + ((c >> 2) & 1)};
                    mask |= (unsigned)(Value(g, v) <= g.isovalue) << c;
                }
                const cell_case &cc = cases[mask];
                for (int t = 0; t < cc.count; t++) {
                    long long k[3][3];
                    bool on_edge = false;
                    for (int c = 0; c < 3; c++) {
                        const int from = WoundCorner(cc, t, c, mirrored);
                        k[c][0] = 2 * x + cc.ax[from], k[c][1] = 2 * y + cc.ay[from], k[c][2] = 2 * z + cc.az[from];
                        on_edge = on_edge || (k[c][0] == h[0] && k[c][1] == h[1] && k[c][2] == h[2]);
                    }
                    if (!on_edge)
                        continue;
                    vec3 p[3];
                    for (int c = 0; c < 3; c++) {
                        float q[3];
                        if (midpoints)
                            for (int a = 0; a < 3; a++) {
                                const long long lo = k[c][a] >= 0 ? k[c][a] / 2 : -((1 - k[c][a]) / 2);
                                q[a] = MidpointCoordinate((float)lo, (float)(k[c][a] - lo), g.size[a]);
                            }
                        else
                            PlaceSurfaceVertex(g, k[c], q, nullptr);
                        p[c] = v3_create(q[0], q[1], q[2]);
                    }
                    faces[count++] = FaceNormal(p[0], p[1], p[2]);
                }
            }
    MeanFaceNormal(faces, count, normal);
}
