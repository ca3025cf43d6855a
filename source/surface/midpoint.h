// The rounding of a surface vertex at an edge midpoint, shared by the per-cell rule, the
// kernel's tables and the weld keys.
#pragma once

// The world coordinate of the midpoint of voxel coordinates lo and hi along an axis of
// spacing `size`, rounded as every surface vertex at an edge midpoint is: the half sum in
// voxel units, then the scaling. Every caller that needs a midpoint bit for bit as
// generate_cell_triangles gives it uses this.
inline float MidpointCoordinate(float lo, float hi, float size)
{
    float m = lo * 0.5f + hi * 0.5f;
    return m * size;
}
