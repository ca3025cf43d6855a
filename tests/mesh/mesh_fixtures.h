// Meshes the mesh tests build, with known areas, volumes, pieces and open edges.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "mesh/mesh.h"

// A box from lo to hi as 12 triangles over its 8 corners (corner c: bit 0 x, bit 1 y, bit
// 2 z at hi), wound outward; inward reverses every triangle.
inline mesh box_mesh(const float lo[3], const float hi[3], bool inward = false)
{
    mesh m;
    for (int c = 0; c < 8; c++)
        for (int a = 0; a < 3; a++)
            m.positions.push_back((c >> a) & 1 ? hi[a] : lo[a]);
    // Each face's corners counter-clockwise seen from outside.
    const uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto &f : faces) {
        const uint32_t tri[6] = {f[0], f[1], f[2], f[0], f[2], f[3]};
        for (int t = 0; t < 2; t++) {
            m.indices.push_back(tri[3 * t]);
            m.indices.push_back(tri[3 * t + (inward ? 2 : 1)]);
            m.indices.push_back(tri[3 * t + (inward ? 1 : 2)]);
        }
    }
    return m;
}

inline mesh box_mesh(float x0, float y0, float z0, float x1, float y1, float z1, bool inward = false)
{
    const float lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
    return box_mesh(lo, hi, inward);
}

// Both meshes' vertices and triangles in one.
inline mesh joined(mesh a, const mesh &b)
{
    const uint32_t offset = (uint32_t)a.VertexCount();
    a.positions.insert(a.positions.end(), b.positions.begin(), b.positions.end());
    for (uint32_t v : b.indices)
        a.indices.push_back(v + offset);
    return a;
}

// A flat n x n grid of unit squares in the plane z, two triangles each, facing +z.
inline mesh square_grid(int n, float z)
{
    mesh m;
    for (int y = 0; y <= n; y++)
        for (int x = 0; x <= n; x++)
            m.positions.insert(m.positions.end(), {(float)x, (float)y, z});
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    return m;
}

// The surface of a box whose faces are split into n x n squares, welded and wound outward:
// many triangles, all in six planes.
inline mesh fine_box(int n)
{
    std::map<std::array<int, 3>, uint32_t> index;
    mesh m;
    auto vertex = [&](std::array<int, 3> p) {
        auto it = index.find(p);
        if (it != index.end())
            return it->second;
        uint32_t v = (uint32_t)m.VertexCount();
        index[p] = v;
        m.positions.insert(m.positions.end(), {(float)p[0], (float)p[1], (float)p[2]});
        return v;
    };
    for (int axis = 0; axis < 3; axis++)
        for (int side = 0; side < 2; side++) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    uint32_t q[4];
                    const int du[4] = {0, 1, 1, 0}, dw[4] = {0, 0, 1, 1};
                    for (int k = 0; k < 4; k++) {
                        std::array<int, 3> p;
                        p[axis] = side * n, p[u] = i + du[k], p[w] = j + dw[k];
                        q[k] = vertex(p);
                    }
                    // (u, w) is right-handed with the axis: counter-clockwise faces +axis.
                    if (side == 1)
                        m.indices.insert(m.indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
                    else
                        m.indices.insert(m.indices.end(), {q[0], q[2], q[1], q[0], q[3], q[2]});
                }
        }
    return m;
}

// How many times the closed surface of the triangles `indices` over `positions` winds around p:
// the triangles' solid angles seen from p (Van Oosterom and Strackee's formula) over 4 pi; wound
// outward, 1 inside and 0 outside.
template <class Positions, class Indices>
inline double WindingNumber(const Positions &positions, const Indices &indices, const double p[3])
{
    double sum = 0;
    for (size_t t = 0; t < indices.size(); t += 3) {
        double r[3][3], len[3];
        for (int c = 0; c < 3; c++) {
            for (int a = 0; a < 3; a++)
                r[c][a] = positions[3 * (size_t)indices[t + c] + a] - p[a];
            len[c] = std::sqrt(r[c][0] * r[c][0] + r[c][1] * r[c][1] + r[c][2] * r[c][2]);
        }
        auto dot = [](const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const double cross[3] = {r[1][1] * r[2][2] - r[1][2] * r[2][1], r[1][2] * r[2][0] - r[1][0] * r[2][2],
                                 r[1][0] * r[2][1] - r[1][1] * r[2][0]};
        const double den = len[0] * len[1] * len[2] + dot(r[0], r[1]) * len[2] + dot(r[0], r[2]) * len[1] +
                           dot(r[1], r[2]) * len[0];
        sum += 2 * std::atan2(dot(r[0], cross), den);
    }
    return sum / (4 * M_PI);
}

inline double WindingNumber(const mesh &m, const double p[3]) { return WindingNumber(m.positions, m.indices, p); }
