// Placing welded vertices: positions and gradient normals from the keys, on the fill
// threads, and the faces' normals where the gradient has none.
#include "mesh/surface_vertices.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "mesh/blocks.h"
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
    ResizeFaulted(m.positions, 3 * (size_t)nv);
    if (how.normals)
        ResizeFaulted(m.normals, 3 * (size_t)nv);
    ParallelFor((nv + block - 1) / block, [&](long long b) {
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++) {
            long long h[3];
            UnpackKey(kg, vertex_keys[v], h);
            float p[3] = {0, 0, 0}, n[3];
            const bool has_normal = how.normals ? PlaceSurfaceVertex(g, h, p, n) : !how.midpoints && PlaceSurfaceVertex(g, h, p, nullptr);
            for (int a = 0; a < 3; a++)
                m.positions[3 * v + a] = how.midpoints ? KeyCoordinate(h[a], g.size[a]) : p[a];
            if (how.normals) {
                // Few vertices lack a gradient; their triangles come again from the voxels
                // around the edge, not from this mesh, which a slab holds only in part.
                if (!has_normal)
                    NormalFromTrianglesAroundEdge(g, h, how.midpoints, n);
                std::copy_n(n, 3, &m.normals[3 * v]);
            }
        }
    });
    return m;
}
