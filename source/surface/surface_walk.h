// The surface kernel: the marching-tetrahedra cell walk over a block of voxels, 64 cells at
// a time and in parallel, for every caller that needs the isosurface's triangles (the
// viewer's fill, exports, reduced and streamed surfaces). Its passes:
//
//   PASS 0  tables     the triangles of each of the 256 corner masks, as corner codes
//                      (CellCases; built once)
//   PASS 1  bit grid   one bit per voxel, set when it is at or below the isovalue, laid out
//                      in walk order (BuildBitGrid)
//   PASS 2  count      triangles of every unit of the walk, 64 cells per step
//                      (CountUnitTriangles)
//   PASS 3  offsets    prefix sums of the counts; the output reserves room (WalkSurface)
//   PASS 4  emit       every cell with corners on both sides, in walk order, handed to the
//                      output with its position and mask (WalkUnit)
//
// The walk order is the cell-by-cell loop's: x outermost, then y, z innermost. Units are runs
// of that order, so an output that writes each unit from its counted offset produces what
// one thread walking every cell would, byte for byte.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "base/v3math.h"

// A block of voxels to walk. Voxel (x, y, z), 0 <= x < nx and so on, is
// data[x * step_x + y * step_y + z * step_z]: the viewer's grid has steps 1, nx, nx * ny; a
// coarser grid takes every k-th voxel with steps k times those; a slab of z-slices points at
// its first slice. Indices are 64-bit: a slab of a grid past 2^31 voxels is a block too.
struct surface_grid {
    const unsigned char *data;
    long long nx, ny, nz;
    long long step_x, step_y, step_z;
    unsigned char isovalue;
    unsigned cap;  // CAP_* faces beyond which one more layer of voxels counts as at or below
};

// Faces of a block for surface_grid::cap. A capped face gets one layer of cells outside the
// block, whose outer corners are at or below the isovalue, so the surface closes there.
enum {
    CAP_X0 = 1, CAP_X1 = 2, CAP_Y0 = 4, CAP_Y1 = 8, CAP_Z0 = 16, CAP_Z1 = 32,
    CAP_ALL = 63,
};

// PASS 0. For each corner mask (bit c set when cell corner c, voxel (x + bit 0 of c,
// y + bit 1, z + bit 2), is at or below the isovalue): the triangles generate_cell_triangles
// makes, in its order, three corners a triangle. A corner is the midpoint of a cell edge, so
// along each axis it is at 0, 1/2 or 1 of the cell: its code is 0, 1 or 2, twice its offset
// in voxels. The vertex at codes (a, b, c) of the cell at (x, y, z) is therefore at exactly
// twice the voxel coordinate (2x + a, 2y + b, 2z + c), an integer key shared by every cell
// and block that meets that edge.
struct cell_case {
    int count;                         // triangles, 0..12
    unsigned char ax[36], ay[36], az[36];
    unsigned short flip;               // bit t: triangle t, in table order, faces the side above
                                       // the isovalue (its normal, with positive voxel sizes)
};
const cell_case *CellCases();

// Which of the table's corners is corner k (0..2) of triangle t as the exports and the smooth
// look wind it, facing the side at or below the isovalue: a set winding bit, or a mirror (an
// odd number of negative voxel sizes), swaps the last two corners.
inline int WoundCorner(const cell_case &cc, int t, int k, bool mirrored)
{
    const bool swap = (((cc.flip >> t) & 1) != 0) != mirrored;
    return 3 * t + (swap && k > 0 ? 3 - k : k);
}

// PASS 1's product, the walk's scratch: one bit per voxel of the block and of its cap
// layers. Bit voxel (X, Y, Z) is block voxel (X + x0, Y + y0, Z + z0); it is bit Z % 8 of
// byte ((X * ny + Y) * row_bytes + Z / 8), row_bytes = nz / 8 rounded up, the bits past nz
// 0. Rows are read as 64-bit words, the last masked to the row; 8 bytes of padding at the
// end keep that read inside the vector.
struct bit_grid {
    std::vector<unsigned char> bits;
    long long nx = 0, ny = 0, nz = 0;  // bit voxels along each axis, cap layers included
    long long x0 = 0, y0 = 0, z0 = 0;  // -1 on a capped low face, else 0
    size_t row_bytes = 0;
    size_t row_words = 0;              // row_bytes / 8 rounded up
};

// PASS 1: rebuilds bits for the block g. Throws std::bad_alloc when its memory cannot be had.
void BuildBitGrid(const surface_grid &g, bit_grid &bits);

// The walk split into units, in walk order: one x and a run of y, or, when there are many
// x, a run of x over every y. Either way a unit's cells are consecutive in the walk.
struct walk_units {
    long long x_run, y_run;
    long long runs_per_x;  // y runs for each x (1 when x_run > 1)
    long long count;
};
walk_units WalkUnits(const bit_grid &bits);

// PASS 2: the triangles of unit u; of the whole grid, counted without an emit.
long long CountUnitTriangles(const bit_grid &bits, const walk_units &units, long long u);
long long CountSurfaceTriangles(const bit_grid &bits);

// For outputs in world units. t[h] is the world coordinate of code h = 2 i + (0, 1 or 2)
// along an axis of `samples` samples taken every `step` voxels of spacing `size`: the
// midpoint of voxel coordinates step i or step (i + 1), as generate_cell_triangles rounds it.
void MidpointTable(std::vector<float> &t, long long samples, long long step, float size);

// The midpoint tables of a walk in world units, one an axis (MidpointTable).
struct midpoint_tables {
    std::vector<float> x, y, z;
};

// Writes the triangles of case cc, in the cell whose codes along x and y start px and py
// (the row's three entries) and along z start pz, into pv and pn, nine floats a triangle
// each: the vertices' world positions and each triangle's face normal, or shared[t] for
// triangle t where a caller has them already. The one writer of world triangles, so every
// output in world units is bit for bit the viewer's fill.
inline void WriteCellTriangles(const cell_case &cc, const float px[3], const float py[3], const float *pz,
                               const vec3 *shared, float *pv, float *pn);

// The face normal of a triangle as the fills give it. A zero-area triangle (a voxel size of
// 0, say) has no direction: it gets the zero normal rather than the NaN normalizing gives.
inline vec3 FaceNormal(vec3 p0, vec3 p1, vec3 p2)
{
    vec3 cross = v3_crossprod(v3_subtract(p1, p0), v3_subtract(p2, p0));
    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
    return len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
}

inline void WriteCellTriangles(const cell_case &cc, const float px[3], const float py[3], const float *pz,
                               const vec3 *shared, float *pv, float *pn)
{
    for (int t = 0; t < cc.count; t++, pv += 9, pn += 9) {
        vec3 p[3];
        for (int k = 0; k < 3; k++) {
            p[k] = v3_create(px[cc.ax[3 * t + k]], py[cc.ay[3 * t + k]], pz[cc.az[3 * t + k]]);
            pv[3 * k] = p[k].x, pv[3 * k + 1] = p[k].y, pv[3 * k + 2] = p[k].z;
        }
        vec3 n = shared ? shared[t] : FaceNormal(p[0], p[1], p[2]);
        for (int k = 0; k < 3; k++)
            pn[3 * k] = n.x, pn[3 * k + 1] = n.y, pn[3 * k + 2] = n.z;
    }
}

// The loaded grid (volume.h) as a block, at isovalue, with the cap faces given.
surface_grid LoadedGrid(unsigned char isovalue, unsigned cap = 0);

// Bytes BuildBitGrid holds at its peak for a block of nx x ny x nz voxels with the cap faces
// given: the plain grid, and the grid with its cap layers built from it. Past size_t: SIZE_MAX.
size_t BitGridBytes(long long nx, long long ny, long long nz, unsigned cap);

// ---------------------------------------------------------------------------------------
// The 64-cell step, shared by the count and emit passes.

inline uint64_t BitWord(const bit_grid &b, const unsigned char *row, size_t w)
{
    uint64_t v;
    memcpy(&v, row + 8 * w, 8);  // bit i is z = 64 w + i (little-endian)
    size_t left = b.row_bytes - 8 * w;
    return left >= 8 ? v : v & ((1ULL << (8 * left)) - 1);  // the rest is the next row's
}

// The eight corner words of 64 cells along z: corner c of cell z is bit z of corner[c].
struct cell_words {
    uint64_t corner[8];
    uint64_t active;  // cells with corners on both sides
};

// The four bit rows under the cells (X, Y, *): (X, Y), (X + 1, Y), (X, Y + 1), (X + 1, Y + 1).
inline void CellRows(const bit_grid &b, long long x, long long y, const unsigned char *rows[4])
{
    for (int r = 0; r < 4; r++)
        rows[r] = &b.bits[((size_t)(x + (r & 1)) * (size_t)b.ny + (size_t)(y + (r >> 1))) * b.row_bytes];
}

inline cell_words CellWords(const bit_grid &b, const unsigned char *const rows[4], size_t w)
{
    cell_words cw;
    for (int r = 0; r < 4; r++) {
        uint64_t v = BitWord(b, rows[r], w);
        uint64_t next = w + 1 < b.row_words ? BitWord(b, rows[r], w + 1) : 0;
        cw.corner[r] = v;                            // corners 0..3: x, y offsets from bits 0, 1
        cw.corner[4 + r] = (v >> 1) | (next << 63);  // corners 4..7: one step along z
    }
    uint64_t any = 0, all = ~0ULL;
    for (uint64_t c : cw.corner)
        any |= c, all &= c;
    long long left = b.nz - 1 - 64LL * (long long)w;
    uint64_t valid = left >= 64 ? ~0ULL : left > 0 ? (1ULL << left) - 1 : 0;
    cw.active = any & ~all & valid;
    return cw;
}

inline unsigned CellMask(const cell_words &cw, int bit)
{
    unsigned m = 0;
    for (int c = 0; c < 8; c++)
        m |= (unsigned)((cw.corner[c] >> bit) & 1) << c;
    return m;
}

// The cells of unit u, in bit-grid coordinates: X in [x0, x1), Y in [y0, y1).
struct unit_cells {
    long long x0, x1, y0, y1;
};

inline unit_cells UnitCells(const bit_grid &b, const walk_units &units, long long u)
{
    unit_cells c;
    c.x0 = u / units.runs_per_x * units.x_run;
    c.x1 = std::min<long long>(b.nx - 1, c.x0 + units.x_run);
    c.y0 = u % units.runs_per_x * units.y_run;
    c.y1 = std::min<long long>(b.ny - 1, c.y0 + units.y_run);
    return c;
}

// PASS 4: hands the active cells of unit u to `out`, in walk order and in block coordinates
// (-1 for a cell of a capped low face): out.row(x, y) before the cells (x, y, *) and
// out.cell(z, mask) for each of them. Either returning false ends the unit.
template <class Out>
void WalkUnit(const bit_grid &b, const walk_units &units, long long u, Out &out)
{
    const unit_cells uc = UnitCells(b, units, u);
    for (long long x = uc.x0; x < uc.x1; x++)
        for (long long y = uc.y0; y < uc.y1; y++) {
            if (!out.row(x + b.x0, y + b.y0))
                return;
            const unsigned char *rows[4];
            CellRows(b, x, y, rows);
            for (size_t w = 0; w < b.row_words; w++) {
                cell_words cw = CellWords(b, rows, w);
                for (uint64_t bits = cw.active; bits; bits &= bits - 1) {
                    const int bit = __builtin_ctzll(bits);
                    if (!out.cell(64 * (long long)w + bit + b.z0, CellMask(cw, bit)))
                        return;
                }
            }
        }
}

// PASSES 2 to 4 over a built bit grid, on the fill threads. out.begin(total) learns the
// triangle total before any emit and reserves the room, or returns false to decline the
// emit (a caller with too little room, or one that only counts); out.unit(first) gives the
// writer of a unit whose triangles are numbered from `first` in walk order, with the row and
// cell calls of WalkUnit. Returns the total, emitted or not. Exceptions from out propagate
// after every thread has stopped.
template <class Out>
long long WalkSurface(const bit_grid &b, Out &out)
{
    const walk_units units = WalkUnits(b);
    std::vector<long long> first(units.count);
    ParallelFor(units.count, [&](long long u) { first[u] = CountUnitTriangles(b, units, u); });
    const long long total = PrefixSums(first);
    if (!out.begin(total))
        return total;
    ParallelFor(units.count, [&](long long u) {
        auto writer = out.unit(first[u]);
        WalkUnit(b, units, u, writer);
    });
    return total;
}
