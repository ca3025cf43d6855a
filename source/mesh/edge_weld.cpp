// Welding in the walk: crossing edges numbered from per-row counts, triangle corners given
// their edge's number as they are walked, then renumbered in the order of first use.
//
//   PASS 1  edges      crossing edges of every 64 voxels of every bit row, counted and
//                      prefix-summed: the number of a row word's first edge (CountCrossingEdges)
//   PASS 2  count      triangles, first uses and open edges of every unit of the walk
//                      (unit_count)
//   PASS 3  emit       each corner's edge number in place; at a first use the vertex's number
//                      in first-use order, from its unit's count, and its key (unit_emit)
//   PASS 4  renumber   every corner's edge number replaced by its vertex's number
//
// A vertex's first use is known without looking at other cells: the edge crosses, so every
// cell that has it as a tetrahedron edge has a triangle on it, and the first such cell in the
// walk's order is the first one of them inside the grid. Which they are depends on the corner
// code alone, which cells exist on whether the cell lies on the grid's low x, low or high y,
// low or high z face. So a table gives, for each of those faces' combinations and each mask,
// the corners that are first uses, and a unit's vertices are numbered on its own thread.
#include "mesh/edge_weld.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "surface/marching_tetrahedra.h"

namespace {

// The seven edge directions from a voxel, d = dx | dy << 1 | dz << 2 (1 to 7): the cell's
// axes, the face diagonals and the body diagonal of the six tetrahedra around corner 0-7.
//
// Corner code (a, b, c) of a cell, each 0, 1 or 2 (surface_walk.h), is the midpoint of the
// edge from voxel offset (a >> 1, b >> 1, c >> 1) of the cell in direction
// (a & 1, b & 1, c & 1).
inline int CodeIndex(int a, int b, int c) { return a + 3 * b + 9 * c; }

// Faces of the grid a cell lies on, for the first-use table: bit 0 lowest x, 1 lowest y,
// 2 highest y, 3 lowest z, 4 highest z (a cell can lie on both y or both z faces).
const int face_classes = 32;

// Where a corner code's edge is, for the emit: the bit row (x + (row & 1), y + (row >> 1))
// of the cell's, the step along z (0 or 1) and the direction.
struct corner_edge {
    unsigned char row, dz, d;
};

struct weld_tables {
    int count[256];                         // triangles of each mask
    corner_edge edge_of[27];                // by code
    unsigned char code[2][256][36];         // [mirrored][mask]: corner codes, wound as exported
    uint64_t first[2][face_classes][256];   // [mirrored][faces][mask]: bit i set when corner i
                                            // is its vertex's first use in the walk
    unsigned char on_face[256][6];          // [mask][face]: triangle edges lying in the cell's
                                            // face (low x, high x, low y, high y, low z, high z)
    weld_tables();
};

weld_tables::weld_tables()
{
    bool tetrahedron_edge[8][8] = {};
    for (int t = 0; t < 6; t++) {
        const int *c = CellTetrahedron(t);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                tetrahedron_edge[c[i]][c[j]] = i != j;
    }
    for (int k = 0; k < 27; k++) {
        const int a = k % 3, b = k / 3 % 3, c = k / 9;
        edge_of[k] = {(unsigned char)((a >> 1) | (b >> 1) << 1), (unsigned char)(c >> 1),
                         (unsigned char)((a & 1) | (b & 1) << 1 | (c & 1) << 2)};
    }
    // Whether a cell whose corner code k is a vertex meets that vertex first in the walk,
    // for each combination of the grid's faces it lies on: no cell before it in walk order
    // (x, then y, then z) that the grid has holds the edge. A cell at offset o is missing
    // when it lies past one of the faces, which `beyond` gives as face-class bits.
    bool meets_first[face_classes][27];
    for (int k = 0; k < 27; k++) {
        const int h[3] = {k % 3, k / 3 % 3, k / 9};
        int earlier_beyond[8], earlier = 0;
        for (int ox = -1; ox <= 0; ox++)
            for (int oy = -1; oy <= 1; oy++)
                for (int oz = -1; oz <= 1; oz++) {
                    if (!(ox < 0 || oy < 0 || (oy == 0 && oz < 0)))
                        continue;  // not before the cell
                    const int o[3] = {ox, oy, oz};
                    int p = 0, q = 0;
                    bool inside = true;
                    for (int axis = 0; axis < 3; axis++) {
                        const int pl = (h[axis] >> 1) - o[axis], ph = ((h[axis] + 1) >> 1) - o[axis];
                        inside = inside && pl >= 0 && pl <= 1 && ph >= 0 && ph <= 1;
                        p |= (pl & 1) << axis, q |= (ph & 1) << axis;
                    }
                    if (inside && tetrahedron_edge[p][q])
                        earlier_beyond[earlier++] =
                            (ox < 0 ? 1 : 0) | (oy < 0 ? 2 : 0) | (oy > 0 ? 4 : 0) | (oz < 0 ? 8 : 0) | (oz > 0 ? 16 : 0);
                }
        for (int faces = 0; faces < face_classes; faces++) {
            meets_first[faces][k] = true;
            for (int e = 0; e < earlier; e++)
                meets_first[faces][k] = meets_first[faces][k] && (earlier_beyond[e] & faces) != 0;
        }
    }
    const cell_case *cases = CellCases();
    for (int mirrored = 0; mirrored < 2; mirrored++)
        for (unsigned mask = 0; mask < 256; mask++) {
            const cell_case &cc = cases[mask];
            count[mask] = cc.count;
            int a[36], b[36], c[36];
            for (int t = 0; t < cc.count; t++) {
                for (int k = 0; k < 3; k++) {
                    const int from = WoundCorner(cc, t, k, mirrored != 0);
                    a[3 * t + k] = cc.ax[from], b[3 * t + k] = cc.ay[from], c[3 * t + k] = cc.az[from];
                    code[mirrored][mask][3 * t + k] = (unsigned char)CodeIndex(a[3 * t + k], b[3 * t + k], c[3 * t + k]);
                }
            }
            // A triangle edge whose two corners lie in one face of the cell lies in a face of
            // one of its tetrahedra: the cell across that face has the same edge once the other
            // way, and where there is none it is open.
            for (int f = 0; f < 6; f++)
                on_face[mask][f] = 0;
            for (int i = 0; i < 3 * cc.count; i++) {
                const int j = i % 3 == 2 ? i - 2 : i + 1;
                const int pa[3] = {a[i], b[i], c[i]}, pb[3] = {a[j], b[j], c[j]};
                for (int axis = 0; axis < 3; axis++)
                    if (pa[axis] == pb[axis] && pa[axis] != 1)
                        on_face[mask][2 * axis + pa[axis] / 2]++;
            }
            // A corner is a first use when its vertex is new in the cell and the cell meets it first.
            uint64_t new_in_cell = 0;
            for (int i = 0; i < 3 * cc.count; i++) {
                bool is_new = true;
                for (int j = 0; j < i; j++)
                    is_new = is_new && code[mirrored][mask][j] != code[mirrored][mask][i];
                new_in_cell |= (uint64_t)is_new << i;
            }
            for (int faces = 0; faces < face_classes; faces++) {
                uint64_t flags = 0;
                for (int i = 0; i < 3 * cc.count; i++)
                    if (((new_in_cell >> i) & 1) && meets_first[faces][code[mirrored][mask][i]])
                        flags |= 1ULL << i;
                first[mirrored][faces][mask] = flags;
            }
        }
}

const weld_tables &WeldTables()
{
    static const weld_tables tables;  // built once, on first use, thread-safely
    return tables;
}

// The crossing edges in direction d from the 64 voxels of word w of bit row (x, y): bit i
// for the edge from voxel z = 64 w + i, set when its two ends are on different sides. An
// edge whose far end is outside the grid is not there.
inline uint64_t CrossingWord(const bit_grid &b, long long x, long long y, size_t w, int d)
{
    const int dx = d & 1, dy = (d >> 1) & 1, dz = d >> 2;
    if (x + dx >= b.nx || y + dy >= b.ny || w >= b.row_words)
        return 0;
    const unsigned char *row = &b.bits[((size_t)x * (size_t)b.ny + (size_t)y) * b.row_bytes];
    const unsigned char *far = &b.bits[((size_t)(x + dx) * (size_t)b.ny + (size_t)(y + dy)) * b.row_bytes];
    uint64_t v = BitWord(b, far, w);
    if (dz)
        v = (v >> 1) | ((w + 1 < b.row_words ? BitWord(b, far, w + 1) : 0) << 63);
    const long long left = b.nz - dz - 64LL * (long long)w;  // voxels of the word with the far end inside
    const uint64_t valid = left >= 64 ? ~0ULL : left > 0 ? (1ULL << left) - 1 : 0;
    return (BitWord(b, row, w) ^ v) & valid;
}

// The passes' loops, built twice so that the processor's popcount instruction serves them
// where it has one (as CountCells in the count pass): the library's function cost more than
// the rest of the count. Here: the crossing edges of each word of bit row `row` into start,
// and their total.
__attribute__((target_clones("popcnt", "default"))) long long CountRowEdges(const bit_grid &b, long long row,
                                                                             std::vector<uint32_t> &start)
{
    long long n = 0;
    const long long rw = (long long)b.row_words;
    for (long long w = 0; w < rw; w++) {
        int c = 0;
        for (int d = 1; d < 8; d++)
            c += __builtin_popcountll(CrossingWord(b, row / b.ny, row % b.ny, (size_t)w, d));
        start[(size_t)(row * rw + w)] = (uint32_t)c;
        n += c;
    }
    return n;
}

// PASS 1: the number of the first crossing edge of every row word (row-major over bit rows,
// then words; within a word by direction, then z), and the total. Throws std::length_error
// when the numbers pass 32 bits.
long long CountCrossingEdges(const bit_grid &b, std::vector<uint32_t> &start)
{
    const long long rows = b.nx * b.ny, rw = (long long)b.row_words;
    start.resize((size_t)(rows * rw));
    const long long run = std::max(1LL, RunLength(rows, 8LL * ThreadCount(), 64));
    const long long runs = (rows + run - 1) / run;
    std::vector<long long> first(runs);
    ParallelFor(runs, [&](long long r) {
        long long n = 0;
        for (long long row = r * run; row < std::min(rows, (r + 1) * run); row++)
            n += CountRowEdges(b, row, start);
        first[r] = n;
    });
    const long long total = PrefixSums(first);
    if (total > (long long)UINT32_MAX)
        throw std::length_error("too many vertices for 32-bit indices");
    ParallelFor(runs, [&](long long r) {
        uint32_t at = (uint32_t)first[r];
        for (size_t i = (size_t)(r * run * rw); i < (size_t)(std::min(rows, (r + 1) * run) * rw); i++) {
            const uint32_t c = start[i];
            start[i] = at;
            at += c;
        }
    });
    return total;
}

// The faces of the grid that cells of bit row (x, y) lie on (the x and y bits of a face class).
inline int RowFaces(const bit_grid &b, long long x, long long y)
{
    return (x == 0 ? 1 : 0) | (y == 0 ? 2 : 0) | (y == b.ny - 2 ? 4 : 0);
}

inline int CellFaces(const bit_grid &b, int row_faces, long long z)
{
    return row_faces | (z == 0 ? 8 : 0) | (z == b.nz - 2 ? 16 : 0);
}

// PASS 2, an output for WalkUnit: a unit's triangles, first uses, and triangle edges in the
// grid's outer faces.
struct unit_count {
    const weld_tables *t;
    const bit_grid *b;
    int mirrored;
    int row_faces = 0;
    int row_outside = 0;  // the grid's faces the row's cells lie on, as on_face numbers them
    long long triangles = 0, vertices = 0, open_edges = 0;
    bool row(long long bx, long long by)
    {
        const long long x = bx - b->x0, y = by - b->y0;
        row_faces = RowFaces(*b, x, y);
        row_outside = (x == 0 ? 1 : 0) | (x == b->nx - 2 ? 2 : 0) | (y == 0 ? 4 : 0) | (y == b->ny - 2 ? 8 : 0);
        return true;
    }
    bool cell(long long bz, unsigned mask)
    {
        const long long z = bz - b->z0;
        triangles += t->count[mask];
        vertices += __builtin_popcountll(t->first[mirrored][CellFaces(*b, row_faces, z)][mask]);
        const int outside = row_outside | (z == 0 ? 16 : 0) | (z == b->nz - 2 ? 32 : 0);
        for (int f = 0; outside >> f; f++)
            if ((outside >> f) & 1)
                open_edges += t->on_face[mask][f];
        return true;
    }
};

// PASS 3, an output for WalkUnit: the corners of a unit's triangles as edge numbers, from
// `at` on, and its first uses numbered from `next` on: renumber[edge] and vertex_keys[vertex].
struct unit_emit {
    const weld_tables *t;
    const bit_grid *b;
    const key_grid *kg;
    int mirrored;
    const uint32_t *start;
    uint32_t *at;
    uint32_t next;
    uint32_t *renumber;
    uint64_t *vertex_keys;

    long long x = 0, y = 0;  // the cell row, bit grid coordinates
    uint64_t row_base = 0;   // the key of the row's cell at z = 0, corner code 0
    int row_faces = 0;
    long long word = -1;     // the word the tables below hold
    // For the four bit rows under the cells (x + (r & 1), y + (r >> 1)) and words word and
    // word + 1: the crossing edges by direction, and the number of each direction's first.
    uint64_t crossing[4][2][8] = {};
    uint32_t first_edge[4][2][8] = {};
    uint64_t key_offset[27] = {};  // a corner code's key, less the key of the cell's lowest corner

    void LoadWords(long long w)
    {
        word = w;
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 2; k++) {
                const long long rx = x + (r & 1), ry = y + (r >> 1);
                const size_t wk = (size_t)(w + k);
                if (rx >= b->nx || ry >= b->ny || wk >= b->row_words)
                    continue;  // no cell corner lies there
                uint32_t n = start[((size_t)rx * (size_t)b->ny + (size_t)ry) * b->row_words + wk];
                for (int d = 1; d < 8; d++) {
                    crossing[r][k][d] = CrossingWord(*b, rx, ry, wk, d);
                    first_edge[r][k][d] = n;
                    n += (uint32_t)__builtin_popcountll(crossing[r][k][d]);
                }
            }
    }
    bool row(long long bx, long long by)
    {
        x = bx - b->x0, y = by - b->y0;
        row_base = PackKey(*kg, 2 * bx, 2 * by, 0);
        row_faces = RowFaces(*b, x, y);
        word = -1;
        return true;
    }
    bool cell(long long bz, unsigned mask)
    {
        const long long z = bz - b->z0;
        if (z >> 6 != word)
            LoadWords(z >> 6);
        const int bit = (int)(z & 63);
        const unsigned char *codes = t->code[mirrored][mask];
        const uint64_t first = t->first[mirrored][CellFaces(*b, row_faces, z)][mask];
        const uint64_t base = row_base + (uint64_t)(2 * bz) * kg->size[0] * kg->size[1];  // PackKey is linear
        const int corners = 3 * t->count[mask];
        for (int i = 0; i < corners; i++) {
            const corner_edge &ce = t->edge_of[codes[i]];
            const int zz = bit + ce.dz, k = zz >> 6, below = zz & 63;
            const uint32_t edge = first_edge[ce.row][k][ce.d] +
                                  (uint32_t)__builtin_popcountll(crossing[ce.row][k][ce.d] & ((1ULL << below) - 1));
            at[i] = edge;
            if ((first >> i) & 1) {
                renumber[edge] = next;
                vertex_keys[next++] = base + key_offset[codes[i]];
            }
        }
        at += corners;
        return true;
    }
};

// The walk inlined into a build with the popcount instruction and one without. Clang cannot
// combine flatten with target_clones; its clones inline the walk without it.
#if defined(__clang__)
#define WALK_BUILDS __attribute__((target_clones("popcnt", "default")))
#else
#define WALK_BUILDS __attribute__((flatten, target_clones("popcnt", "default")))
#endif

WALK_BUILDS void CountUnit(const bit_grid &b, const walk_units &units, long long u, unit_count &count)
{
    WalkUnit(b, units, u, count);
}

WALK_BUILDS void EmitUnit(const bit_grid &b, const walk_units &units, long long u, unit_emit &emit)
{
    WalkUnit(b, units, u, emit);
}

} // namespace

long long WeldSurfaceWalk(const bit_grid &b, const key_grid &kg, bool mirrored, mesh_array<uint64_t> &vertex_keys,
                          mesh_array<uint32_t> &indices)
{
    vertex_keys.clear();
    indices.clear();
    const walk_units units = WalkUnits(b);
    if (units.count == 0)  // no cells: the grid is flat along some axis
        return 0;
    const weld_tables &t = WeldTables();
    const int m = mirrored ? 1 : 0;
    std::vector<uint32_t> start;
    const long long edges = CountCrossingEdges(b, start);

    std::vector<long long> first_triangle(units.count), first_vertex(units.count), open_edges(units.count);
    ParallelFor(units.count, [&](long long u) {
        unit_count count{&t, &b, m};
        CountUnit(b, units, u, count);
        first_triangle[u] = count.triangles;
        first_vertex[u] = count.vertices;
        open_edges[u] = count.open_edges;
    });
    const long long triangles = PrefixSums(first_triangle);
    const long long vertices = PrefixSums(first_vertex);
    // Every crossing edge lies in a cell of the grid, so each is one vertex, met first once.
    assert(vertices == edges && "a crossing edge without exactly one first use");
    (void)edges;
    if (3 * triangles > (long long)UINT32_MAX)
        throw std::length_error("too many triangle corners to weld");

    scratch<uint32_t> renumber((size_t)vertices);
    ResizeFaulted(vertex_keys, (size_t)vertices);
    ResizeFaulted(indices, 3 * (size_t)triangles);
    uint64_t key_offset[27];
    for (int c = 0; c < 27; c++)
        key_offset[c] = PackKey(kg, kg.lo[0] + c % 3, kg.lo[1] + c / 3 % 3, kg.lo[2] + c / 9);
    ParallelFor(units.count, [&](long long u) {
        unit_emit emit{&t, &b, &kg, m, start.data(), indices.data() + 3 * first_triangle[u], (uint32_t)first_vertex[u],
                       renumber.data.get(), vertex_keys.data()};
        std::copy_n(key_offset, 27, emit.key_offset);
        EmitUnit(b, units, u, emit);
    });
    const long long corners = 3 * triangles;
    ParallelFor(CountBlocks(corners), [&](long long blk) {
        uint32_t *ix = indices.data();
        for (long long c = blk * mesh_block; c < std::min(corners, (blk + 1) * mesh_block); c++)
            ix[c] = renumber[ix[c]];
    });
    return PrefixSums(open_edges);
}
