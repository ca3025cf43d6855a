// Placing welded vertices: positions and gradient normals from the keys, on the fill
// threads, and the faces' normals where the gradient has none.
#include "mesh/surface_vertices.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "surface/surface_walk.h"

namespace {

const long long block = 1 << 16;  // vertices a parallel step takes at a time

} // namespace

mesh BuildPlacedMesh(const key_grid &kg, const std::vector<uint64_t> &vertex_keys, std::vector<uint32_t> &&indices,
                const vertex_grid &g, const vertex_placement &how)
{
    mesh m;
    m.indices = std::move(indices);
    const long long nv = (long long)vertex_keys.size();
    m.positions.resize(3 * (size_t)nv);
    if (how.normals)
        m.normals.resize(3 * (size_t)nv);
    std::vector<unsigned char> missing(how.normals ? (size_t)nv : 0);
    std::vector<long long> missing_counts((nv + block - 1) / block);
    ParallelFor((long long)missing_counts.size(), [&](long long b) {
        long long count = 0;
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++) {
            long long h[3];
            UnpackKey(kg, vertex_keys[v], h);
            float p[3] = {0, 0, 0}, n[3];
            const bool has_normal = how.normals ? PlaceSurfaceVertex(g, h, p, n) : !how.midpoints && PlaceSurfaceVertex(g, h, p, nullptr);
            for (int a = 0; a < 3; a++)
                m.positions[3 * v + a] = how.midpoints ? KeyCoordinate(h[a], g.size[a]) : p[a];
            if (how.normals) {
                std::copy_n(n, 3, &m.normals[3 * v]);
                missing[v] = !has_normal;
                count += !has_normal;
            }
        }
        missing_counts[b] = count;
    });
    for (long long c : missing_counts)
        if (c) {
            FillNormalsFromFaces(m, missing);
            break;
        }
    return m;
}

void FillNormalsFromFaces(mesh &m, const std::vector<unsigned char> &missing)
{
    // Few vertices lack a normal: one pass over the triangles, in their order, for those.
    std::vector<double> sum(m.normals.size(), 0.0);
    std::vector<float> first(m.normals.size(), 0.0f);
    std::vector<unsigned char> seen(missing.size(), 0);
    const float *p = m.positions.data();
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const uint32_t *c = &m.indices[t];
        if (!missing[c[0]] && !missing[c[1]] && !missing[c[2]])
            continue;
        const vec3 corner[3] = {v3_create(p[3 * c[0]], p[3 * c[0] + 1], p[3 * c[0] + 2]),
                                v3_create(p[3 * c[1]], p[3 * c[1] + 1], p[3 * c[1] + 2]),
                                v3_create(p[3 * c[2]], p[3 * c[2] + 1], p[3 * c[2] + 2])};
        const vec3 f = FaceNormal(corner[0], corner[1], corner[2]);
        for (int k = 0; k < 3; k++) {
            const uint32_t v = c[k];
            if (!missing[v])
                continue;
            sum[3 * (size_t)v] += f.x, sum[3 * (size_t)v + 1] += f.y, sum[3 * (size_t)v + 2] += f.z;
            if (!seen[v]) {
                seen[v] = 1;
                first[3 * (size_t)v] = f.x, first[3 * (size_t)v + 1] = f.y, first[3 * (size_t)v + 2] = f.z;
            }
        }
    }
    for (size_t v = 0; v < missing.size(); v++) {
        if (!missing[v])
            continue;
        const double *s = &sum[3 * v];
        const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        for (int a = 0; a < 3; a++)
            m.normals[3 * v + a] = length > 0 && std::isfinite(length) ? (float)(s[a] / length) : first[3 * v + a];
    }
}
