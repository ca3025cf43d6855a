// The surface kernel's passes (surface_walk.h lists them) and the viewer's isosurface fill,
// the kernel's first caller: positions in world units and one face normal per triangle,
// written into the vertex and normal arrays in the order the cell-by-cell loop gives them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "surface/arrays.h"
#include "surface/marching_tetrahedra.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"

// ---------------------------------------------------------------------------------------
// PASS 0: tables

namespace {

struct case_table {
    cell_case cases[256];
    case_table();
};

// Corner codes from the corner pairs the triangulation gives: along each axis the midpoint
// of corners a and b is at (bit of a + bit of b) / 2 of the cell, so its code is that sum.
// The winding bit compares the triangle's normal, in codes, with the direction from its
// first corner to the end of that corner's edge that is at or below: the edge crosses the
// triangle's plane there, so the sign says which side the normal faces.
case_table::case_table()
{
    for (unsigned mask = 0; mask < 256; mask++) {
        unsigned char edges[36][2];
        cell_case &cc = cases[mask];
        cc.count = CellCaseEdges(mask, edges);
        cc.flip = 0;
        for (int t = 0; t < cc.count; t++) {
            int code[3][3];
            for (int k = 0; k < 3; k++) {
                const unsigned char a = edges[3 * t + k][0], b = edges[3 * t + k][1];
                for (int axis = 0; axis < 3; axis++)
                    code[k][axis] = ((a >> axis) & 1) + ((b >> axis) & 1);
                cc.ax[3 * t + k] = (unsigned char)code[k][0];
                cc.ay[3 * t + k] = (unsigned char)code[k][1];
                cc.az[3 * t + k] = (unsigned char)code[k][2];
            }
            int u[3], v[3], to_below[3];
            const unsigned char below = (mask >> edges[3 * t][0]) & 1 ? edges[3 * t][0] : edges[3 * t][1];
            for (int axis = 0; axis < 3; axis++) {
                u[axis] = code[1][axis] - code[0][axis];
                v[axis] = code[2][axis] - code[0][axis];
                to_below[axis] = 2 * ((below >> axis) & 1) - code[0][axis];
            }
            const int normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            if (normal[0] * to_below[0] + normal[1] * to_below[1] + normal[2] * to_below[2] < 0)
                cc.flip |= (unsigned short)(1u << t);
        }
    }
}

} // namespace

const cell_case *CellCases()
{
    static const case_table table;  // built once, on first use, thread-safely
    return table.cases;
}

// ---------------------------------------------------------------------------------------
// PASS 1: bit grid

namespace {

// Transposes an 8 x 8 block of bytes: afterwards byte j of r[i] is what byte i of r[j] was.
inline void TransposeBytes8(uint64_t r[8])
{
    for (int step = 8, half = 1; step <= 32; step *= 2, half *= 2) {
        const uint64_t keep = step == 8 ? 0x00FF00FF00FF00FFULL : step == 16 ? 0x0000FFFF0000FFFFULL : 0xFFFFFFFFULL;
        for (int i = 0; i < 8; i++)
            if ((i & half) == 0) {
                uint64_t t = ((r[i] >> step) ^ r[(i + half) & 7]) & keep;
                r[(i + half) & 7] ^= t;
                r[i] ^= t << step;
            }
    }
}

// out[i] = bit z set when plane[z][i] <= iso, for the eight planes (z = 0..7) and i < n.
// Eight long runs read side by side, which the prefetcher follows.
void MarkBelow8(unsigned char *__restrict out, const unsigned char *__restrict plane, size_t stride, size_t n,
                unsigned char iso)
{
    const unsigned char *p0 = plane, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    const unsigned char *p4 = p3 + stride, *p5 = p4 + stride, *p6 = p5 + stride, *p7 = p6 + stride;
    for (size_t i = 0; i < n; i++)
        out[i] = (p0[i] <= iso ? 1 : 0) | (p1[i] <= iso ? 2 : 0) | (p2[i] <= iso ? 4 : 0) | (p3[i] <= iso ? 8 : 0) |
                 (p4[i] <= iso ? 16 : 0) | (p5[i] <= iso ? 32 : 0) | (p6[i] <= iso ? 64 : 0) |
                 (p7[i] <= iso ? 128 : 0);
}

// The same for fewer than eight planes (the last byte of a row); the missing planes give 0.
void MarkBelowFew(unsigned char *out, const unsigned char *plane, size_t stride, int planes, size_t n,
                  unsigned char iso)
{
    memset(out, 0, n);
    for (int z = 0; z < planes; z++)
        for (size_t i = 0; i < n; i++)
            out[i] |= plane[z * stride + i] <= iso ? (unsigned char)(1 << z) : 0;
}

void SizeBitGrid(bit_grid &b, long long nx, long long ny, long long nz)
{
    b.nx = nx, b.ny = ny, b.nz = nz;
    b.row_bytes = ((size_t)nz + 7) / 8;
    b.row_words = (b.row_bytes + 7) / 8;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)nx, (size_t)ny, &bytes) || __builtin_mul_overflow(bytes, b.row_bytes, &bytes) ||
        __builtin_add_overflow(bytes, (size_t)8, &bytes))
        throw std::bad_alloc();
    b.bits.assign(bytes, 0);
}

// A block stored x fastest, then y, then z, with no gaps (the viewer's grid, a slab): read in
// long runs, 64 planes of z at a time, and transposed eight x at a time.
void BuildDenseBits(const surface_grid &g, bit_grid &b)
{
    const long long nx = g.nx, ny = g.ny, nz = g.nz;
    const unsigned char iso = g.isovalue;
    const size_t words = b.row_words, row_bytes = b.row_bytes;
    const size_t plane = (size_t)g.step_z;
    // A unit is 64 planes of z (one word of every bit row) over a run of whole x rows, or over
    // part of one row when rows are long: its volume reads are long runs in storage order, and
    // its eight byte planes (at most 512 KB) stay in the core's cache.
    const long long most = 65536;
    const long long x_run = std::min<long long>(nx, most);
    const long long x_units = (nx + x_run - 1) / x_run;
    long long y_run = x_units > 1 ? 1 : std::max(1LL, std::min<long long>(ny, most / nx));
    const long long wanted = 4LL * ThreadCount();
    while (y_run > 1 && (long long)words * ((ny + y_run - 1) / y_run) < wanted && (y_run / 2) * nx >= 8192)
        y_run /= 2;
    const long long y_units = (ny + y_run - 1) / y_run;
    ParallelFor((long long)words * y_units * x_units, [&](long long u) {
        const size_t w = (size_t)(u / (y_units * x_units));
        const long long y0 = u / x_units % y_units * y_run, y1 = std::min<long long>(ny, y0 + y_run);
        const long long xa = u % x_units * x_run, xb = std::min<long long>(nx, xa + x_run);
        const size_t width = (size_t)(xb - xa), n = (size_t)(y1 - y0) * width;
        // bytes[b * n + (y - y0) * width + x - xa]: bits of planes 64 w + 8 b .. + 7 at (x, y)
        std::vector<unsigned char> bytes(8 * n);
        const size_t stored = std::min<size_t>(8, row_bytes - 8 * w);  // bytes of this word in a row
        for (int k = 0; k < (int)stored; k++) {
            const long long z0 = 64LL * (long long)w + 8 * k;
            const unsigned char *first = g.data + (size_t)z0 * plane + (size_t)y0 * g.step_y + xa;
            if (z0 + 8 <= nz)
                MarkBelow8(&bytes[k * n], first, plane, n, iso);
            else
                MarkBelowFew(&bytes[k * n], first, plane, (int)std::max(0LL, nz - z0), n, iso);
        }
        for (long long y = y0; y < y1; y++)
            for (size_t x0 = 0; x0 < width; x0 += 8) {
                const size_t count = std::min<size_t>(8, width - x0);
                uint64_t v[8] = {};
                for (size_t k = 0; k < stored; k++)
                    memcpy(&v[k], &bytes[k * n + (size_t)(y - y0) * width + x0], count);
                TransposeBytes8(v);
                for (size_t k = 0; k < count; k++)
                    memcpy(&b.bits[(((size_t)xa + x0 + k) * ny + y) * row_bytes + 8 * w], &v[k], stored);
            }
    });
}

// Any other steps (a coarser grid): voxel by voxel, one bit row a time.
void BuildStridedBits(const surface_grid &g, bit_grid &b)
{
    ParallelFor(g.nx, [&](long long x) {
        for (long long y = 0; y < g.ny; y++) {
            unsigned char *row = &b.bits[((size_t)x * g.ny + y) * b.row_bytes];
            const unsigned char *p = g.data + x * g.step_x + y * g.step_y;
            for (long long z = 0; z < g.nz; z++)
                row[z / 8] |= (unsigned char)((p[z * g.step_z] <= g.isovalue) << (z % 8));
        }
    });
}

// The block's bits inside cap layers of set bits, one layer on each capped face: rows of
// whole capped faces are all set, the others are the block's rows moved up one bit when the
// low z face is capped.
void AddCapLayers(const bit_grid &in, unsigned cap, bit_grid &out)
{
    const long long lx = cap & CAP_X0 ? 1 : 0, ly = cap & CAP_Y0 ? 1 : 0, lz = cap & CAP_Z0 ? 1 : 0;
    const long long hz = cap & CAP_Z1 ? 1 : 0;
    SizeBitGrid(out, in.nx + lx + (cap & CAP_X1 ? 1 : 0), in.ny + ly + (cap & CAP_Y1 ? 1 : 0), in.nz + lz + hz);
    out.x0 = -lx, out.y0 = -ly, out.z0 = -lz;
    ParallelFor(out.nx, [&](long long x) {
        for (long long y = 0; y < out.ny; y++) {
            unsigned char *row = &out.bits[((size_t)x * out.ny + y) * out.row_bytes];
            const long long sx = x - lx, sy = y - ly;
            if (sx < 0 || sx >= in.nx || sy < 0 || sy >= in.ny) {
                for (long long z = 0; z < out.nz; z++)
                    row[z / 8] |= (unsigned char)(1 << (z % 8));
                continue;
            }
            const unsigned char *src = &in.bits[((size_t)sx * in.ny + sy) * in.row_bytes];
            for (size_t k = 0; k < in.row_bytes; k++) {
                const unsigned v = (unsigned)src[k] << lz;
                row[k] |= (unsigned char)v;
                if (v >> 8)
                    row[k + 1] |= (unsigned char)(v >> 8);
            }
            if (lz)
                row[0] |= 1;
            if (hz)
                row[(out.nz - 1) / 8] |= (unsigned char)(1 << ((out.nz - 1) % 8));
        }
    });
}

} // namespace

void BuildBitGrid(const surface_grid &g, bit_grid &b)
{
    // A block without voxels has no surface, capped or not: its cap layers would enclose
    // nothing, and around an empty axis of 2^31 voxels they would be a grid of 2^62.
    const bool empty = g.nx <= 0 || g.ny <= 0 || g.nz <= 0;
    const unsigned cap = empty ? 0 : g.cap & CAP_ALL;
    bit_grid plain;
    bit_grid &block = cap ? plain : b;
    SizeBitGrid(block, std::max(0LL, g.nx), std::max(0LL, g.ny), std::max(0LL, g.nz));
    block.x0 = block.y0 = block.z0 = 0;
    if (block.nx > 0 && block.ny > 0 && block.nz > 0) {
        if (g.step_x == 1 && g.step_y == g.nx && g.step_z == g.nx * g.ny)
            BuildDenseBits(g, block);
        else
            BuildStridedBits(g, block);
    }
    if (cap)
        AddCapLayers(plain, cap, b);
}

walk_units WalkUnits(const bit_grid &b)
{
    const long long cells_x = std::max(0LL, b.nx - 1), cells_y = std::max(0LL, b.ny - 1);
    walk_units u;
    if (cells_x == 0 || cells_y == 0 || b.nz < 2) {
        u.x_run = u.y_run = u.runs_per_x = 1;
        u.count = 0;
        return u;
    }
    const long long wanted = 32LL * ThreadCount(), most = 1 << 16;  // enough to share, few to count
    u.x_run = std::max(1LL, cells_x / most);
    long long per_x = u.x_run > 1 ? 1 : std::min(cells_y, std::max(1LL, (wanted + cells_x - 1) / cells_x));
    u.y_run = (cells_y + per_x - 1) / per_x;
    u.runs_per_x = (cells_y + u.y_run - 1) / u.y_run;
    u.count = (cells_x + u.x_run - 1) / u.x_run * u.runs_per_x;
    return u;
}

// ---------------------------------------------------------------------------------------
// PASS 2: count

namespace {

// Triangles of the active cells of cw, counted 64 cells at a time: a tetrahedron gives one
// triangle when an odd number of its corners are below, two when exactly two are.
inline long long CountTriangles(const cell_words &cw)
{
    long long n = 0;
    for (int t = 0; t < 6; t++) {
        const int *c = CellTetrahedron(t);
        uint64_t a = cw.corner[c[0]], b = cw.corner[c[1]], d = cw.corner[c[2]], e = cw.corner[c[3]];
        uint64_t odd = a ^ b ^ d ^ e;
        uint64_t same = (a & b & d & e) | ~(a | b | d | e);
        n += __builtin_popcountll(odd & cw.active) + 2 * __builtin_popcountll(~odd & ~same & cw.active);
    }
    return n;
}

// Twelve popcounts a step: built twice, and the one with the processor's popcount
// instruction is chosen at load time where there is one (without it, the library's popcount
// function took a sixth of a warm fill's time).
__attribute__((target_clones("popcnt", "default"))) long long CountCells(const bit_grid &b, const unit_cells &uc)
{
    long long n = 0;
    for (long long x = uc.x0; x < uc.x1; x++)
        for (long long y = uc.y0; y < uc.y1; y++) {
            const unsigned char *rows[4];
            CellRows(b, x, y, rows);
            for (size_t w = 0; w < b.row_words; w++) {
                cell_words cw = CellWords(b, rows, w);
                if (cw.active)
                    n += CountTriangles(cw);
            }
        }
    return n;
}

} // namespace

long long CountUnitTriangles(const bit_grid &b, const walk_units &units, long long u)
{
    return CountCells(b, UnitCells(b, units, u));
}

long long CountSurfaceTriangles(const bit_grid &b)
{
    const walk_units units = WalkUnits(b);
    std::vector<long long> counts(units.count);
    ParallelFor(units.count, [&](long long u) { counts[u] = CountUnitTriangles(b, units, u); });
    return PrefixSums(counts);
}

void MidpointTable(std::vector<float> &t, long long samples, long long step, float size)
{
    t.resize(samples > 0 ? 2 * (size_t)samples - 1 : 0);
    for (long long i = 0; i + 1 < samples; i++)
        for (int a = 0; a < 3; a++) {
            float lo = (float)(step * (i + a / 2)), hi = (float)(step * (i + (a + 1) / 2));
            float m = lo * 0.5f + hi * 0.5f;
            t[2 * (size_t)i + a] = m * size;
        }
}

// ---------------------------------------------------------------------------------------
// PASS 4 for the viewer: world positions and face normals into the vertex arrays.
//
// The viewer fill's scratch records. Each fill rebuilds them; they are kept between fills
// only for their memory, so fills are not reentrant (one at a time, as the viewer runs them).

namespace {

// The world coordinate of code h = 2 i + (0, 1 or 2) along an axis of spacing `size`: the
// midpoint of voxel coordinates i or i + 1, as generate_cell_triangles computes it.
struct midpoint_tables {
    std::vector<float> x, y, z;
};

// When a cell's coordinate steps are the same, bit for bit, in every cell, a triangle's
// normal depends only on its mask and place in the case: one table then serves every cell.
struct shared_normal_table {
    bool usable = false;
    vec3 n[256][12];
};

bit_grid fill_bits;
midpoint_tables fill_midpoints;
shared_normal_table fill_normals;

// True when the differences between the coordinates of one cell are the same, bit for bit,
// in every cell along the axis.
bool SameStepsEverywhere(const std::vector<float> &t, int n)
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

void BuildSharedNormals(const cell_case *cases, const midpoint_tables &m, shared_normal_table &s)
{
    s.usable = SameStepsEverywhere(m.x, nx) && SameStepsEverywhere(m.y, ny) && SameStepsEverywhere(m.z, nz);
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

    bool row(long long x, long long y)
    {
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
        const bool whole = at + 3 * cc.count <= kept;
        float vbuf[108], nbuf[108];
        float *pv = whole ? vertices + 3 * (size_t)(base + at) : vbuf;
        float *pn = whole ? normals + 3 * (size_t)(base + at) : nbuf;
        for (int t = 0; t < cc.count; t++, pv += 9, pn += 9) {
            vec3 p[3];
            for (int k = 0; k < 3; k++) {
                p[k] = v3_create(px[cc.ax[3 * t + k]], py[cc.ay[3 * t + k]], pz[cc.az[3 * t + k]]);
                pv[3 * k] = p[k].x, pv[3 * k + 1] = p[k].y, pv[3 * k + 2] = p[k].z;
            }
            vec3 n = fill_normals.usable ? fill_normals.n[mask][t] : FaceNormal(p[0], p[1], p[2]);
            for (int k = 0; k < 3; k++)
                pn[3 * k] = n.x, pn[3 * k + 1] = n.y, pn[3 * k + 2] = n.z;
        }
        if (!whole) {  // the budget cuts this cell: keep the vertices that fit
            long long n = kept - at;
            memcpy(vertices + 3 * (size_t)(base + at), vbuf, 12 * n);
            memcpy(normals + 3 * (size_t)(base + at), nbuf, 12 * n);
        }
        at += 3 * cc.count;
        return at < kept;
    }
};

struct array_output {
    const cell_case *cases;
    long long base = 0, kept = 0;

    void begin(long long triangles)
    {
        kept = ReserveVertices(3 * triangles);
        base = num_vertices_in_array;
        MidpointTable(fill_midpoints.x, nx, 1, sizex);
        MidpointTable(fill_midpoints.y, ny, 1, sizey);
        MidpointTable(fill_midpoints.z, nz, 1, sizez);
        BuildSharedNormals(cases, fill_midpoints, fill_normals);
    }

    array_writer unit(long long first) { return array_writer{cases, base, 3 * first, kept, {}, {}}; }
};

} // namespace

namespace {

// Only the triangle count: every unit stops at its first row.
struct count_output {
    long long triangles = 0;
    struct writer {
        bool row(long long, long long) { return false; }
        bool cell(long long, unsigned) { return false; }
    };
    void begin(long long total) { triangles = total; }
    writer unit(long long) { return writer(); }
};

std::thread preparation;

void PrepareIsosurfaceFill()
{
    if (nx < 2 || ny < 2 || nz < 2)
        return;
    const surface_grid g = {volume, nx, ny, nz, 1, nx, (long long)nx * ny, isovalue, 0};
    try {
        BuildBitGrid(g, fill_bits);
        count_output count;
        WalkSurface(fill_bits, count);
        // Half the fill threads: the window's opening runs beside this, and with every core
        // faulting pages it took up to 8 times as long here (the GL driver's loading maps
        // and protects memory, and each change stops every thread of the process).
        PrepareVertices(3 * count.triangles, (ThreadCount() + 1) / 2);
    } catch (const std::bad_alloc &) {
        fill_bits = bit_grid();  // the fill meets the same shortage and reports it
    }
}

} // namespace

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

void FillArrayWithIsosurface()
{
    FinishPreparingIsosurfaceFill();
    long long tri_count = 0;
    if (nx >= 2 && ny >= 2 && nz >= 2) {
        const surface_grid g = {volume, nx, ny, nz, 1, nx, (long long)nx * ny, isovalue, 0};
        array_output out{CellCases()};
        try {
            BuildBitGrid(g, fill_bits);
            tri_count = WalkSurface(fill_bits, out);
            num_vertices_in_array += (int)out.kept;
        } catch (const std::bad_alloc &) {
            // Scratch memory could not be had: nothing of this fill is kept, whichever
            // thread failed and whenever, so the outcome never depends on timing.
            tri_count = 0;
            fill_bits = bit_grid();
            NoteFillFailure("the isosurface's scratch memory");
        }
    }
    printf("generated %lld triangles\n", tri_count);
}
