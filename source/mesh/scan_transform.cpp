// Meshes moved from grid coordinates into a scanner's frame: a rotation, possibly mirroring,
// and an origin.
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

void TransformMesh(mesh &m, const double origin[3], const double matrix[9])
{
    const double *d = matrix;
    const size_t vertices = m.positions.size() / 3;
    for (size_t v = 0; v < vertices; v++) {
        float *p = &m.positions[3 * v];
        const double x = p[0], y = p[1], z = p[2];
        for (int r = 0; r < 3; r++)
            p[r] = (float)(origin[r] + (d[3 * r] * x + d[3 * r + 1] * y + d[3 * r + 2] * z));
    }
    // A rotation keeps the normals' inverse transpose equal to itself; the renormalisation
    // only takes up a matrix that is not exactly orthonormal, as a scan's often is not.
    for (size_t v = 0; v + 2 < m.normals.size(); v += 3) {
        float *n = &m.normals[v];
        const double x = n[0], y = n[1], z = n[2];
        double t[3];
        for (int r = 0; r < 3; r++)
            t[r] = d[3 * r] * x + d[3 * r + 1] * y + d[3 * r + 2] * z;
        const double length = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        for (int r = 0; r < 3; r++)
            n[r] = (float)(length > 0 ? t[r] / length : t[r]);
    }
    const double det = d[0] * (d[4] * d[8] - d[5] * d[7]) - d[1] * (d[3] * d[8] - d[5] * d[6]) +
                       d[2] * (d[3] * d[7] - d[4] * d[6]);
    if (det < 0)  // a mirror turns the right-hand normal of each triangle inside out
        for (size_t t = 0; t + 2 < m.indices.size(); t += 3)
            std::swap(m.indices[t + 1], m.indices[t + 2]);
}
