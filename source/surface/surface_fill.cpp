// The viewer's isosurface fill, the surface kernel's first caller: positions in world units
// and one face normal per triangle, written into the vertex and normal arrays in the order
// the cell-by-cell loop gives them; and its preparation while the window opens.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "surface/marching_tetrahedra.h"
#include "surface/smooth_surface.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"

// ---------------------------------------------------------------------------------------
// PASS 4 for the viewer: world positions and face normals into the vertex arrays.
//
// The viewer fill's scratch records. Each fill rebuilds them; they are kept between fills
// only for their memory, so fills are not reentrant (one at a time, as the viewer runs them).

namespace {

// When a cell's coordinate steps are the same, bit for bit, in every cell, a triangle's
// normal depends only on its mask and place in the case: one table then serves every cell.
struct shared_normal_table {
    bool usable = false;
    vec3 n[256][12];
};

bit_grid fill_bits;
midpoint_tables fill_midpoints;
shared_normal_table fill_normals;
vertex_grid fill_voxels;  // the smooth look's: the loaded grid at the fill's isovalue
bool fill_mirrored = false;

// True when the differences between the coordinates of one cell are the same, bit for bit,
// in every cell along the axis.
bool SameStepsEverywhere(const std::vector<float> &t, long long n)
{
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            float first = t[b] - t[a];
            for (int i = 1; i + 1 < n; i++) {
                float d = t[2 * (size_t)i + b] - t[2 * (size_t)i + a];
                if (memcmp(&d, &first, sizeof d) != 0)
                    return false;
            }
        }
    return true;
}

void BuildSharedNormals(const cell_case *cases, const midpoint_tables &m, const surface_grid &g,
                        shared_normal_table &s)
{
    s.usable = SameStepsEverywhere(m.x, g.nx) && SameStepsEverywhere(m.y, g.ny) && SameStepsEverywhere(m.z, g.nz);
    if (!s.usable)
        return;
    for (int mask = 0; mask < 256; mask++)
        for (int t = 0; t < cases[mask].count; t++) {
            const cell_case &cc = cases[mask];
            vec3 p[3];
            for (int k = 0; k < 3; k++)
                p[k] = v3_create(m.x[cc.ax[3 * t + k]], m.y[cc.ay[3 * t + k]], m.z[cc.az[3 * t + k]]);
            s.n[mask][t] = FaceNormal(p[0], p[1], p[2]);
        }
}

// Writes one unit's triangles from vertex index base + at, none at or past base + kept.
struct array_writer {
    const cell_case *cases;
    long long base, at, kept;
    float px[3], py[3];
    long long x = 0, y = 0;

    bool row(long long row_x, long long row_y)
    {
        x = row_x, y = row_y;
        for (int a = 0; a < 3; a++) {
            px[a] = fill_midpoints.x[2 * x + a];
            py[a] = fill_midpoints.y[2 * y + a];
        }
        return at < kept;
    }

    bool cell(long long z, unsigned mask)
    {
        const cell_case &cc = cases[mask];
        const float *pz = fill_midpoints.z.data() + 2 * z;
        // Straight into place, unless the budget cuts the cell or it straddles two pieces.
        float vbuf[108], nbuf[108];
        float *pv = at + 3 * cc.count <= kept ? VertexRun(base + at, 3 * cc.count) : nullptr;
        float *pn = pv ? NormalRun(base + at, 3 * cc.count) : nbuf;
        const bool direct = pv != nullptr;
        if (!direct)
            pv = vbuf;
        if (surface_look == LOOK_SMOOTH)
            WriteSmoothCellTriangles(cc, fill_mirrored, fill_voxels, x, y, z, pv, pn);
        else
            WriteCellTriangles(cc, px, py, pz, fill_normals.usable ? fill_normals.n[mask] : nullptr, pv, pn);
        if (!direct)  // keep the vertices that fit
            WriteVertexRun(base + at, vbuf, nbuf, std::min<long long>(3 * cc.count, kept - at));
        at += 3 * cc.count;
        return at < kept;
    }
};

// The fill of grid g: the loaded grid, or every step-th voxel of it (step > 1) where the
// whole surface is shown past the budget.
struct array_output {
    const cell_case *cases;
    surface_grid g;
    int step;
    long long base = 0, kept = 0;

    bool begin(long long triangles)
    {
        kept = ReserveVertices(3 * triangles);
        base = num_vertices_in_array;
        MidpointTable(fill_midpoints.x, g.nx, step, sizex);
        MidpointTable(fill_midpoints.y, g.ny, step, sizey);
        MidpointTable(fill_midpoints.z, g.nz, step, sizez);
        BuildSharedNormals(cases, fill_midpoints, g, fill_normals);
        const float size[3] = {step * sizex, step * sizey, step * sizez};
        fill_voxels = VertexGridOf(g, size);
        fill_mirrored = SizesMirror(fill_voxels.size);
        return true;
    }

    array_writer unit(long long first) { return array_writer{cases, base, 3 * first, kept, {}, {}}; }
};

} // namespace

namespace {

// The step of the grid that an isosurface fill of g, whose surface has `triangles`, fills
// instead: 1 where it fits in the room the budget leaves or only what fits is asked for, else
// the finest step whose surface fits, so that the whole surface is there, coarser.
int StepWithinBudget(const surface_grid &g, long long triangles)
{
    if (over_budget != OVER_BUDGET_WHOLE || 3 * triangles <= VertexRoom())
        return 1;
    return LighterSurfaceStep(g, triangles, VertexRoom() / 3);
}

std::thread preparation;

void PrepareIsosurfaceFill()
{
    if (nx < 2 || ny < 2 || nz < 2)
        return;
    try {
        const surface_grid g = LoadedGrid(isovalue);
        BuildBitGrid(g, fill_bits);
        long long triangles = CountSurfaceTriangles(fill_bits);
        const int step = StepWithinBudget(g, triangles);
        if (step > 1)  // the coarser grid's pages, not the budget's
            triangles = LighterSurfaceTriangles(g, step);
        // Half the fill threads: the window's opening runs beside this, and with every core
        // faulting pages it took up to 8 times as long here (the GL driver's loading maps
        // and protects memory, and each change stops every thread of the process).
        PrepareVertices(3 * triangles, (ThreadCount() + 1) / 2);
    } catch (const std::bad_alloc &) {
        fill_bits = bit_grid();  // the fill meets the same shortage and reports it
    }
}

} // namespace

void PrintGeneratedTriangles(long long n) { printf("generated %lld triangles\n", n); }

void StartPreparingIsosurfaceFill()
{
    FinishPreparingIsosurfaceFill();
    static bool waits_at_exit = false;  // so that no static it uses is destroyed under it
    if (!waits_at_exit)
        waits_at_exit = atexit(FinishPreparingIsosurfaceFill) == 0;
    try {
        preparation = std::thread(PrepareIsosurfaceFill);
    } catch (const std::system_error &) {  // no thread: the first fill does all the work
    }
}

void FinishPreparingIsosurfaceFill()
{
    if (preparation.joinable())
        preparation.join();
}

void CountArrayWithIsosurface()
{
    FinishPreparingIsosurfaceFill();
    long long tri_count = 0;
    if (nx >= 2 && ny >= 2 && nz >= 2) {
        try {
            BuildBitGrid(LoadedGrid(isovalue), fill_bits);
            tri_count = CountSurfaceTriangles(fill_bits);
            num_vertices_in_array += (int)CountReservedVertices(3 * tri_count);
        } catch (const std::bad_alloc &) {
            tri_count = 0;  // as the fill reports it
            fill_bits = bit_grid();
            NoteFillFailure("the isosurface's scratch memory");
        }
    }
    PrintGeneratedTriangles(tri_count);
}

void FillArrayWithIsosurface()
{
    FinishPreparingIsosurfaceFill();
    long long tri_count = 0;
    if (nx >= 2 && ny >= 2 && nz >= 2) {
        array_output out{CellCases(), LoadedGrid(isovalue), 1};
        try {
            BuildBitGrid(out.g, fill_bits);
            long long whole = -1;  // the full grid's triangles, when a coarser grid is filled instead
            if (over_budget == OVER_BUDGET_WHOLE) {  // counted first, to know whether it fits
                const long long triangles = CountSurfaceTriangles(fill_bits);
                out.step = StepWithinBudget(out.g, triangles);
                if (out.step > 1) {
                    out.g = StridedGrid(out.g, out.step);
                    BuildBitGrid(out.g, fill_bits);
                    whole = triangles;
                }
            }
            tri_count = WalkSurface(fill_bits, out);
            num_vertices_in_array += (int)out.kept;
            if (whole >= 0) {
                NoteCoarserFill(out.step, 3 * whole);
                tri_count = whole;  // the surface's own count, as a fill that keeps part of it says
            }
        } catch (const std::bad_alloc &) {
            // Scratch memory could not be had: nothing of this fill is kept, whichever
            // thread failed and whenever, so the outcome never depends on timing.
            tri_count = 0;
            fill_bits = bit_grid();
            NoteFillFailure("the isosurface's scratch memory");
        }
    }
    PrintGeneratedTriangles(tri_count);
}
