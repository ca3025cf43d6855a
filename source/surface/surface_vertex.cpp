// Surface vertices placed on the isosurface by linear interpolation along their edge, and
// their normals from central differences of the voxel values.
#include "surface/surface_vertex.h"

#include <cmath>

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
double Difference(const vertex_grid &g, const long long v[3], int a)
{
    const long long n = a == 0 ? g.nx : a == 1 ? g.ny : g.nz;
    long long lo[3] = {v[0], v[1], v[2]}, hi[3] = {v[0], v[1], v[2]};
    const long long i = v[a];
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

bool PlaceSurfaceVertex(const vertex_grid &g, const long long h[3], float position[3], float normal[3])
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
    const double t = below0 != below1 ? (g.isovalue + 0.5 - va) / (double)(vb - va) : 0.5;
    const long long *a_end = e[lo_end], *b_end = e[1 - lo_end];
    for (int a = 0; a < 3; a++)
        position[a] = (float)(((double)a_end[a] + t * (double)(b_end[a] - a_end[a])) * (double)g.size[a]);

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
    for (int c = 0; c < 8; c++) {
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
        normal[a] = (float)(n[a] / length);
    return true;
}
