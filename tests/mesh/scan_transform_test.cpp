// Meshes moved into a scanner's frame: positions rounded once, normals turned, and the winding
// reversed by a mirror so that it still agrees with the normals.
#include "mesh/mesh.h"

#include <cmath>

#include "mesh_fixtures.h"
#include "gtest/gtest.h"

namespace {

// A box wound outward, each corner's normal pointing away from the centre.
mesh box_with_normals()
{
    const float lo[3] = {1, 2, 3}, hi[3] = {3, 5, 7};
    mesh m = box_mesh(lo, hi);
    for (int c = 0; c < 8; c++)
        for (int a = 0; a < 3; a++)
            m.normals.push_back(((c >> a) & 1 ? 1.0f : -1.0f) / std::sqrt(3.0f));
    return m;
}

// How many triangles have their right-hand normal on the side of their corners' normals.
long long TrianglesAgreeingWithNormals(const mesh &m)
{
    long long agree = 0;
    for (long long t = 0; t < m.TriangleCount(); t++) {
        const uint32_t *ix = &m.indices[3 * t];
        double p[3][3], mean[3] = {0, 0, 0};
        for (int c = 0; c < 3; c++)
            for (int a = 0; a < 3; a++) {
                p[c][a] = m.positions[3 * ix[c] + a];
                mean[a] += m.normals[3 * ix[c] + a];
            }
        double u[3], v[3];
        for (int a = 0; a < 3; a++)
            u[a] = p[1][a] - p[0][a], v[a] = p[2][a] - p[0][a];
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        agree += n[0] * mean[0] + n[1] * mean[1] + n[2] * mean[2] > 0;
    }
    return agree;
}

TEST(TransformMesh, TurnsMirrorsAndKeepsTheWindingWithTheNormals)
{
    const double c = std::cos(0.3), s = std::sin(0.3);
    struct Case {
        const char *why;
        double matrix[9];
    };
    const Case cases[] = {
        {"a turn about z", {c, -s, 0, s, c, 0, 0, 0, 1}},
        {"x and y negated, as LPS to RAS", {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
        {"a turn and a mirror of x", {-c, -s, 0, -s, c, 0, 0, 0, 1}},
        {"z mirrored", {1, 0, 0, 0, 1, 0, 0, 0, -1}},
    };
    const double origin[3] = {-90.25, 125.5, 1e6};  // far out: a second rounding would show
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        const mesh before = box_with_normals();
        mesh m = before;
        TransformMesh(m, origin, k.matrix);
        const double *d = k.matrix;
        for (long long v = 0; v < m.VertexCount(); v++) {
            const double x = before.positions[3 * v], y = before.positions[3 * v + 1], z = before.positions[3 * v + 2];
            for (int r = 0; r < 3; r++)
                EXPECT_EQ(m.positions[3 * v + r], (float)(origin[r] + (d[3 * r] * x + d[3 * r + 1] * y + d[3 * r + 2] * z)));
        }
        EXPECT_EQ(TrianglesAgreeingWithNormals(m), m.TriangleCount());
        const mesh_measures a = MeasureMesh(before), b = MeasureMesh(m);
        EXPECT_EQ(b.boundary_edges, 0);
        EXPECT_NEAR(b.area, a.area, 1e-3);
        EXPECT_NEAR(b.volume, a.volume, 1e-2);  // positive: still wound outward
        EXPECT_GT(b.volume, 0);
    }
}

// A plane's vertex normals are its face normal; under a frame that shears or scales, moved
// normals stay normal to the moved plane, pointing to the side its winding faces.
TEST(TransformMesh, NormalsStayNormalUnderAShear)
{
    struct Case {
        const char *why;
        double matrix[9];
    };
    const Case cases[] = {
        {"y's axis sheared 45 degrees toward x, z's scaled", {1, 0.70710678118654757, 0, 0, 0.70710678118654757, 0,
                                                              0, 0, 1.5}},
        {"a shear and a mirror of z", {1, 0.6, 0, 0, 0.8, 0.3, 0, 0, -1}},
        {"unequal scales only", {2, 0, 0, 0, 0.5, 0, 0, 0, 1}},
    };
    // Two triangles of the plane x + 2y + 3z = 6, wound to face (1, 2, 3).
    mesh plane;
    plane.positions = {6, 0, 0, 0, 3, 0, 0, 0, 2, 6, 3, -2};
    plane.indices = {0, 1, 2, 0, 3, 1};
    const double length = std::sqrt(14.0);
    for (int v = 0; v < 4; v++)
        plane.normals.insert(plane.normals.end(), {(float)(1 / length), (float)(2 / length), (float)(3 / length)});
    const double origin[3] = {10, -20, 30};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        mesh m = plane;
        TransformMesh(m, origin, k.matrix);
        for (long long t = 0; t < m.TriangleCount(); t++) {
            const uint32_t *ix = &m.indices[3 * t];
            double p[3][3];
            for (int c = 0; c < 3; c++)
                for (int a = 0; a < 3; a++)
                    p[c][a] = m.positions[3 * ix[c] + a];
            double u[3], v[3];
            for (int a = 0; a < 3; a++)
                u[a] = p[1][a] - p[0][a], v[a] = p[2][a] - p[0][a];
            double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            const double nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (int c = 0; c < 3; c++) {
                const float *vn = &m.normals[3 * ix[c]];
                const double cosine = (n[0] * vn[0] + n[1] * vn[1] + n[2] * vn[2]) / nl;
                EXPECT_GT(cosine, 1 - 1e-6) << "triangle " << t << ", corner " << c;
            }
        }
    }
}

TEST(TransformMesh, IdentityIsExact)
{
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double near_identity[9] = {1, 0, 0, 0, 1, 1e-300, 0, 0, 1};
    EXPECT_TRUE(IsIdentityMatrix(identity));
    EXPECT_FALSE(IsIdentityMatrix(near_identity));
    const double origin[3] = {0, 0, 0};
    mesh m = box_with_normals();
    const mesh before = m;
    TransformMesh(m, origin, identity);
    EXPECT_EQ(m.positions, before.positions);
    EXPECT_EQ(m.indices, before.indices);
}

} // namespace
