// Marching tetrahedra: each cell split into six tetrahedra around its diagonal 0-7, each
// tetrahedron cut by a 16-case table, surface vertices at edge midpoints.
#include "surface/marching_tetrahedra.h"

namespace {

// Six tetrahedra around the cell diagonal 0-7, four corners each. Corner c is voxel
// (i + bit 0, j + bit 1, k + bit 2) of the cell; these rows depend on that numbering.
const int points[24] = {0, 1, 3, 7, 0, 2, 6, 7, 0, 1, 5, 7, 0, 2, 3, 7, 0, 4, 5, 7, 0, 4, 6, 7};

// The surface point on the edge p1-p2. Always the midpoint, whatever the values: the
// isovalue and v1, v2 are accepted but deliberately unused.
vec3 interpolate_points(unsigned char isovalue, vec3 p1, vec3 p2, unsigned char v1, unsigned char v2)
{
    (void)isovalue, (void)v1, (void)v2;
    return v3_create(MidpointCoordinate(p1.x, p2.x, sizex), MidpointCoordinate(p1.y, p2.y, sizey),
                     MidpointCoordinate(p1.z, p2.z, sizez));
}

// For each case index (bit n set when corner vn is at or below the isovalue): the triangles
// as edges ab of the tetrahedron, three edges a triangle. Case k and 15-k share their rows.
struct edge { int a, b; };
struct tetra_case { int count; edge e[6]; };
const tetra_case cases[8] = {
    {0, {}},                                                    // 0, 15
    {1, {{0, 1}, {0, 2}, {0, 3}}},                              // 1, 14
    {1, {{1, 0}, {1, 3}, {1, 2}}},                              // 2, 13
    {2, {{0, 3}, {0, 2}, {1, 3}, {1, 3}, {0, 2}, {1, 2}}},      // 3, 12
    {1, {{2, 0}, {2, 1}, {2, 3}}},                              // 4, 11
    {2, {{0, 1}, {2, 3}, {0, 3}, {0, 1}, {1, 2}, {2, 3}}},      // 5, 10
    {2, {{0, 1}, {2, 3}, {1, 3}, {0, 1}, {0, 2}, {2, 3}}},      // 6, 9
    {1, {{3, 0}, {3, 2}, {3, 1}}},                              // 7, 8
};

const tetra_case &case_of(int index) { return cases[index < 8 ? index : 15 - index]; }

// Writes 0, 1 or 2 triangles for the tetrahedron of cell corners v0..v3 at triangles[0..].
int generate_tetrahedron_triangles(triangle *triangles, unsigned char isovalue, const cell &c,
                                   int v0, int v1, int v2, int v3)
{
    const int v[4] = {v0, v1, v2, v3};
    int index = 0;
    for (int n = 0; n < 4; n++)
        if (c.value[v[n]] <= isovalue)
            index |= 1 << n;
    const tetra_case &tc = case_of(index);
    for (int t = 0; t < tc.count; t++)
        for (int corner = 0; corner < 3; corner++) {
            edge e = tc.e[3 * t + corner];
            int a = v[e.a], b = v[e.b];
            triangles[t].p[corner] = interpolate_points(isovalue, c.p[a], c.p[b], c.value[a], c.value[b]);
        }
    return tc.count;
}

} // namespace

const int *CellTetrahedron(int t) { return &points[4 * t]; }

int CellCaseEdges(unsigned mask, unsigned char edges[36][2])
{
    int count = 0;
    for (int t = 0; t < 6; t++) {
        const int *v = &points[4 * t];
        int index = 0;
        for (int n = 0; n < 4; n++)
            if ((mask >> v[n]) & 1)
                index |= 1 << n;
        const tetra_case &tc = case_of(index);
        for (int k = 0; k < 3 * tc.count; k++) {
            edges[3 * count + k][0] = (unsigned char)v[tc.e[k].a];
            edges[3 * count + k][1] = (unsigned char)v[tc.e[k].b];
        }
        count += tc.count;
    }
    return count;
}

int generate_cell_triangles(triangle *triangles, const cell &c, unsigned char isovalue)
{
    int count = 0;
    for (int t = 0; t < 6; t++) {
        const int *v = &points[4 * t];
        count += generate_tetrahedron_triangles(triangles + count, isovalue, c, v[0], v[1], v[2], v[3]);
    }
    return count;
}
