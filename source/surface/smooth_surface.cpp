// The smooth look's triangles: corners from their edge keys, wound by the table's winding bit.
#include "surface/smooth_surface.h"

// Each corner becomes a doubled voxel key, so neighbouring cells that share an edge compute the
// same position without sharing state.
int surface_look = LOOK_FLAT;

void WriteSmoothCellTriangles(const cell_case &cc, bool mirrored, const vertex_grid &g, long long x, long long y,
                              long long z, float *pv, float *pn)
{
    for (int t = 0; t < cc.count; t++, pv += 9, pn += 9) {
        bool has_normal[3];
        vec3 p[3];
        for (int k = 0; k < 3; k++) {
            const int from = WoundCorner(cc, t, k, mirrored);
            // In cell x = 5, an ax of 1 gives key 11, the edge from voxel 5 to 6; 0 gives 10,
            // staying on voxel 5.
            const long long h[3] = {2 * x + cc.ax[from], 2 * y + cc.ay[from], 2 * z + cc.az[from]};
            has_normal[k] = PlaceSurfaceVertex(g, h, pv + 3 * k, pn + 3 * k);
            p[k] = v3_create(pv[3 * k], pv[3 * k + 1], pv[3 * k + 2]);
        }
        // Waits until all three corners are placed, since the face normal needs them in wound
        // order; corners with a gradient normal keep it.
        if (!has_normal[0] || !has_normal[1] || !has_normal[2]) {
            const vec3 f = FaceNormal(p[0], p[1], p[2]);
            for (int k = 0; k < 3; k++)
                if (!has_normal[k])
                    pn[3 * k] = f.x, pn[3 * k + 1] = f.y, pn[3 * k + 2] = f.z;
        }
    }
}
