// Meshes moved from grid coordinates into a scanner's frame: a rotation, possibly mirroring,
// and an origin.
#include <cfloat>
#include <cmath>
#include <utility>

#include "mesh/mesh.h"

bool IsIdentityMatrix(const double matrix[9])
{
    for (int k = 0; k < 9; k++)
        if (matrix[k] != (k % 4 == 0 ? 1.0 : 0.0))
            return false;
    return true;
}

bool MatrixMirrors(const double matrix[9])
{
    const double *d = matrix;
    const double det = d[0] * (d[4] * d[8] - d[5] * d[7]) - d[1] * (d[3] * d[8] - d[5] * d[6]) +
                       d[2] * (d[3] * d[7] - d[4] * d[6]);
    return det < 0;
}

void TransformPosition(const double origin[3], const double matrix[9], const double p[3], float out[3])
{
    const double *d = matrix;
    if (IsIdentityMatrix(matrix)) {  // no products: a zero times an infinite size stays out of it
        for (int r = 0; r < 3; r++)
            out[r] = (float)(p[r] + origin[r]);
        return;
    }
    for (int r = 0; r < 3; r++)
        out[r] = (float)(origin[r] + (d[3 * r] * p[0] + d[3 * r + 1] * p[1] + d[3 * r + 2] * p[2]));
}

void TransformNormal(const double matrix[9], const double n[3], float out[3])
{
    const double *d = matrix;
    if (IsIdentityMatrix(matrix)) {
        for (int r = 0; r < 3; r++)
            out[r] = (float)n[r];
        return;
    }
    // A normal turns by the matrix's inverse transpose, which is the matrix itself only for a
    // rotation: under a shear the matrix would tilt it off the surface. The inverse transpose
    // is the cofactor matrix over the determinant; only its sign matters before the
    // renormalisation, and it keeps the normal on the side the mirrored winding faces.
    const double cofactor[9] = {d[4] * d[8] - d[5] * d[7], d[5] * d[6] - d[3] * d[8], d[3] * d[7] - d[4] * d[6],
                                d[2] * d[7] - d[1] * d[8], d[0] * d[8] - d[2] * d[6], d[1] * d[6] - d[0] * d[7],
                                d[1] * d[5] - d[2] * d[4], d[2] * d[3] - d[0] * d[5], d[0] * d[4] - d[1] * d[3]};
    const double sign = MatrixMirrors(matrix) ? -1.0 : 1.0;
    double t[3];
    for (int r = 0; r < 3; r++)
        t[r] = sign * (cofactor[3 * r] * n[0] + cofactor[3 * r + 1] * n[1] + cofactor[3 * r + 2] * n[2]);
    const double length = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    for (int r = 0; r < 3; r++)
        out[r] = (float)(length > 0 ? t[r] / length : t[r]);
}

bool FindGridCornerPastFloats(const double origin[3], const double matrix[9], const double lo[3],
                              const double hi[3], double corner[3])
{
    for (int c = 0; c < 8; c++) {
        const double p[3] = {(c & 1) ? hi[0] : lo[0], (c & 2) ? hi[1] : lo[1], (c & 4) ? hi[2] : lo[2]};
        bool past = false;
        for (int r = 0; r < 3; r++) {
            const double *row = &matrix[3 * r];
            corner[r] = IsIdentityMatrix(matrix) ? origin[r] + p[r]
                                                 : origin[r] + (row[0] * p[0] + row[1] * p[1] + row[2] * p[2]);
            past = past || !(std::fabs(corner[r]) <= FLT_MAX);
        }
        if (past)
            return true;
    }
    return false;
}

void ReverseWinding(mesh &m)
{
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3)
        std::swap(m.indices[t + 1], m.indices[t + 2]);
}

void TransformMesh(mesh &m, const double origin[3], const double matrix[9])
{
    const size_t vertices = m.positions.size() / 3;
    for (size_t v = 0; v < vertices; v++) {
        float *p = &m.positions[3 * v];
        const double x[3] = {p[0], p[1], p[2]};
        TransformPosition(origin, matrix, x, p);
    }
    for (size_t v = 0; v + 2 < m.normals.size(); v += 3) {
        float *n = &m.normals[v];
        const double x[3] = {n[0], n[1], n[2]};
        TransformNormal(matrix, x, n);
    }
    if (MatrixMirrors(matrix))  // a mirror turns the right-hand normal of each triangle inside out
        ReverseWinding(m);
}
