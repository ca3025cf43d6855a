// PASSES 2 and 3 of the surface kernel: the walk's units and the triangles each one holds,
// counted 64 cells at a time; the midpoint tables of outputs in world units.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "surface/marching_tetrahedra.h"
#include "surface/surface_walk.h"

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

namespace {

// Declines the emit: the walk then only counts.
struct count_only {
    struct writer {
        bool row(long long, long long) { return false; }
        bool cell(long long, unsigned) { return false; }
    };
    bool begin(long long) { return false; }
    writer unit(long long) { return writer(); }
};

} // namespace

long long CountSurfaceTriangles(const bit_grid &b)
{
    count_only out;
    return WalkSurface(b, out);
}

void MidpointTable(std::vector<float> &t, long long samples, long long step, float size)
{
    t.resize(samples > 0 ? 2 * (size_t)samples - 1 : 0);
    for (long long i = 0; i + 1 < samples; i++)
        for (int a = 0; a < 3; a++) {
            t[2 * (size_t)i + a] =
                MidpointCoordinate((float)(step * (i + a / 2)), (float)(step * (i + (a + 1) / 2)), size);
        }
}

