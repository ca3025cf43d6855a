// The lighter surface: the surface kernel on a grid of every step-th voxel, with world
// positions and face normals computed as the viewer's fill computes them on the full grid.
#include "surface/lighter_surface.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/v3math.h"
#include "surface/smooth_surface.h"

namespace {

// Scratch of the lighter surface's walks, kept between builds for its memory (one build at
// a time).
bit_grid lighter_bits;

struct lighter_output {
    lighter_surface &out;
    const cell_case *cases;
    midpoint_tables m;
    vertex_grid voxels;  // the smooth look's: the strided grid, its voxel sizes step times the full's
    bool mirrored;

    struct writer {
        const lighter_output &o;
        float *pv, *pn;
        float px[3], py[3];
        long long x = 0, y = 0;

        bool row(long long row_x, long long row_y)
        {
            x = row_x, y = row_y;
            for (int a = 0; a < 3; a++)
                px[a] = o.m.x[2 * x + a], py[a] = o.m.y[2 * y + a];
            return true;
        }

        bool cell(long long z, unsigned mask)
        {
            const cell_case &cc = o.cases[mask];
            if (surface_look == LOOK_SMOOTH)
                WriteSmoothCellTriangles(cc, o.mirrored, o.voxels, x, y, z, pv, pn);
            else
                WriteCellTriangles(cc, px, py, o.m.z.data() + 2 * z, nullptr, pv, pn);
            pv += 9 * cc.count, pn += 9 * cc.count;
            return true;
        }
    };

    bool begin(long long triangles)
    {
        out.vertices.resize(9 * (size_t)triangles);
        out.normals.resize(9 * (size_t)triangles);
        out.triangles = triangles;
        return true;
    }

    writer unit(long long first)
    {
        return {*this, out.vertices.data() + 9 * (size_t)first, out.normals.data() + 9 * (size_t)first, {}, {}};
    }
};

} // namespace

surface_grid StridedGrid(const surface_grid &full, int step)
{
    auto samples = [step](long long n) { return n > 0 ? (n - 1) / step + 1 : 0; };
    return {full.data, samples(full.nx), samples(full.ny), samples(full.nz), step * full.step_x,
            step * full.step_y, step * full.step_z, full.isovalue, 0};
}

long long LighterSurfaceTriangles(const surface_grid &full, int step)
{
    const surface_grid g = StridedGrid(full, step);
    if (g.nx < 2 || g.ny < 2 || g.nz < 2)
        return 0;
    try {
        BuildBitGrid(g, lighter_bits);
        return CountSurfaceTriangles(lighter_bits);
    } catch (const std::bad_alloc &) {
        lighter_bits = bit_grid();
        return 0;
    }
}

int SearchLighterStep(long long shortest, long long full_triangles, long long most,
                      long long (*count)(int step, void *context), void *context)
{
    const int largest = (int)std::max(2LL, std::min<long long>(shortest - 1, 1 << 30));  // two samples an axis
    int step = 2;
    if (most > 0 && full_triangles > 4 * most)  // triangles fall about as the square of the step
        step = std::max(2, (int)std::ceil(std::sqrt((double)full_triangles / most)));
    step = std::min(step, largest);
    // From the estimate to the step that fits where the one before does not: a surface that
    // thins out on coarse grids falls faster than the square.
    while (step > 2 && count(step - 1, context) <= most)
        step--;
    while (step < largest && count(step, context) > most)
        step++;
    return step;
}

int LighterSurfaceStep(const surface_grid &full, long long full_triangles, long long most)
{
    auto count = [](int step, void *context) { return LighterSurfaceTriangles(*(const surface_grid *)context, step); };
    surface_grid grid = full;
    return SearchLighterStep(std::min(full.nx, std::min(full.ny, full.nz)), full_triangles, most, count, &grid);
}

void BuildLighterSurface(lighter_surface &out, const surface_grid &full, const float size[3], int step)
{
    out.step = 0, out.triangles = 0;
    const surface_grid g = StridedGrid(full, step);
    if (g.nx < 2 || g.ny < 2 || g.nz < 2) {
        out.vertices.clear(), out.normals.clear();
        out.step = step;
        return;
    }
    try {
        const float strided[3] = {step * size[0], step * size[1], step * size[2]};
        const vertex_grid voxels = VertexGridOf(g, strided);
        lighter_output o{out, CellCases(), {}, voxels, SizesMirror(size)};
        MidpointTable(o.m.x, g.nx, step, size[0]);
        MidpointTable(o.m.y, g.ny, step, size[1]);
        MidpointTable(o.m.z, g.nz, step, size[2]);
        BuildBitGrid(g, lighter_bits);
        WalkSurface(lighter_bits, o);
        out.step = step;
    } catch (const std::bad_alloc &) {
        lighter_bits = bit_grid();
        out = lighter_surface();
    }
}
