// The lighter surface: the surface kernel on a grid of every step-th voxel, with world
// positions and face normals computed as the viewer's fill computes them on the full grid.
#include "surface/lod.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "surface/arrays.h"
#include "surface/surface_walk.h"
#include "base/v3math.h"
#include "volume/volume.h"

namespace {

// Scratch of the coarse walks, kept between builds for its memory (one build at a time).
bit_grid coarse_bits;

// The coarse grid: samples along each axis (at least 2 where the grid has them).
surface_grid CoarseGrid(int step)
{
    auto samples = [step](int n) { return n > 0 ? (long long)(n - 1) / step + 1 : 0; };
    return {volume, samples(nx), samples(ny), samples(nz), step, (long long)step * nx,
            (long long)step * nx * ny, isovalue, 0};
}

// The midpoint table of the coarse grid along an axis.
std::vector<float> CoarseMidpoints(long long samples, int step, float size)
{
    std::vector<float> t;
    MidpointTable(t, samples, step, size);
    return t;
}

struct coarse_output {
    coarse_surface &out;
    const cell_case *cases;
    std::vector<float> mx, my, mz;

    struct writer {
        const coarse_output &o;
        float *pv, *pn;
        float px[3], py[3];

        bool row(long long x, long long y)
        {
            for (int a = 0; a < 3; a++)
                px[a] = o.mx[2 * x + a], py[a] = o.my[2 * y + a];
            return true;
        }

        bool cell(long long z, unsigned mask)
        {
            const cell_case &cc = o.cases[mask];
            for (int t = 0; t < cc.count; t++, pv += 9, pn += 9) {
                vec3 p[3];
                for (int k = 0; k < 3; k++) {
                    p[k] = v3_create(px[cc.ax[3 * t + k]], py[cc.ay[3 * t + k]], o.mz[2 * z + cc.az[3 * t + k]]);
                    pv[3 * k] = p[k].x, pv[3 * k + 1] = p[k].y, pv[3 * k + 2] = p[k].z;
                }
                vec3 n = FaceNormal(p[0], p[1], p[2]);
                for (int k = 0; k < 3; k++)
                    pn[3 * k] = n.x, pn[3 * k + 1] = n.y, pn[3 * k + 2] = n.z;
            }
            return true;
        }
    };

    void begin(long long triangles)
    {
        out.vertices.resize(9 * (size_t)triangles);
        out.normals.resize(9 * (size_t)triangles);
        out.triangles = triangles;
    }

    writer unit(long long first)
    {
        return {*this, out.vertices.data() + 9 * (size_t)first, out.normals.data() + 9 * (size_t)first, {}, {}};
    }
};

} // namespace

long long CoarseSurfaceTriangles(int step)
{
    const surface_grid g = CoarseGrid(step);
    if (g.nx < 2 || g.ny < 2 || g.nz < 2)
        return 0;
    try {
        BuildBitGrid(g, coarse_bits);
        return CountSurfaceTriangles(coarse_bits);
    } catch (const std::bad_alloc &) {
        coarse_bits = bit_grid();
        return 0;
    }
}

int CoarseStepFor(long long full_triangles, long long most)
{
    const int largest = std::max(2, (std::min(nx, std::min(ny, nz)) - 1));  // two samples an axis
    int step = 2;
    if (most > 0 && full_triangles > 4 * most)  // triangles fall about as the square of the step
        step = std::max(2, (int)std::ceil(std::sqrt((double)full_triangles / most)));
    step = std::min(step, largest);
    // From the estimate to the step that fits where the one before does not: a surface that
    // thins out on coarse grids falls faster than the square.
    while (step > 2 && CoarseSurfaceTriangles(step - 1) <= most)
        step--;
    while (step < largest && CoarseSurfaceTriangles(step) > most)
        step++;
    return step;
}

void BuildCoarseSurface(coarse_surface &out, int step)
{
    out.step = 0, out.triangles = 0;
    const surface_grid g = CoarseGrid(step);
    if (g.nx < 2 || g.ny < 2 || g.nz < 2) {
        out.vertices.clear(), out.normals.clear();
        out.step = step;
        return;
    }
    try {
        coarse_output o{out, CellCases(), CoarseMidpoints(g.nx, step, sizex), CoarseMidpoints(g.ny, step, sizey),
                        CoarseMidpoints(g.nz, step, sizez)};
        BuildBitGrid(g, coarse_bits);
        WalkSurface(coarse_bits, o);
        out.step = step;
    } catch (const std::bad_alloc &) {
        coarse_bits = bit_grid();
        out = coarse_surface();
    }
}
