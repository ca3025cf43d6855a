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

mesh BuildPlacedMesh(const key_grid &kg, const mesh_array<uint64_t> &vertex_keys, mesh_array<uint32_t> &&indices,
                const vertex_grid &g, const vertex_placement &how)
{
    mesh m;
    m.indices = std::move(indices);
    const long long nv = (long long)vertex_keys.size();
    ResizeFaulted(m.positions, 3 * (size_t)nv);
    if (how.normals)
        ResizeFaulted(m.normals, 3 * (size_t)nv);
    const bool in_frame = how.origin && how.matrix;
    ParallelFor((nv + block - 1) / block, [&](long long b) {
        for (long long v = b * block; v < std::min(nv, (b + 1) * block); v++) {
            long long h[3];
            UnpackKey(kg, vertex_keys[v], h);
            double p[3] = {0, 0, 0}, n[3];
            const bool has_normal = how.normals ? PlaceSurfaceVertexUnrounded(g, h, p, n)
                                                : !how.midpoints && PlaceSurfaceVertexUnrounded(g, h, p, nullptr);
            if (how.midpoints)
                for (int a = 0; a < 3; a++)
                    p[a] = KeyCoordinate(h[a], g.size[a]);
            float *position = &m.positions[3 * v];
            if (in_frame)
                TransformPosition(how.origin, how.matrix, p, position);
            else
                for (int a = 0; a < 3; a++)
                    position[a] = (float)p[a];
            if (how.normals) {
                float *normal = &m.normals[3 * v];
                if (has_normal) {
                    for (int a = 0; a < 3; a++)
                        normal[a] = (float)n[a];
                } else {
                    // Few vertices lack a gradient; their triangles come again from the voxels
                    // around the edge, not from this mesh, which a slab holds only in part.
                    NormalFromTrianglesAroundEdge(g, h, how.midpoints, normal);
                    for (int a = 0; a < 3; a++)
                        n[a] = normal[a];
                }
                if (in_frame)
                    TransformNormal(how.matrix, n, normal);
            }
        }
    });
    if (in_frame && MatrixMirrors(how.matrix))  // a mirror turns each triangle's right-hand normal inside out
        ReverseWinding(m);
    return m;
}
