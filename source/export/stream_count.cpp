// The count pass: a bit grid's crossed edges and triangles summed by slice, 64 slices at a
// time, in bit-sliced sums.
#include "export/stream_count.h"

#include <algorithm>
#include <mutex>

#include "base/parallel.h"
#include "surface/marching_tetrahedra.h"

namespace {

// Sums of 64-bit masks by bit position, bit-sliced: plane k holds bit k of each position's
// sum, so a mask adds in a few word operations. Below 2^16 per position between flushes.
const int sum_planes = 16;
const long long rows_between_flushes = 4096;  // a row adds at most 12 (a cell's triangles)

inline void AddMask(uint64_t *planes, uint64_t v, int from)
{
    for (int k = from; v && k < sum_planes; k++) {
        const uint64_t carry = planes[k] & v;
        planes[k] ^= v;
        v = carry;
    }
}

// Adds the sums in planes (one set of sum_planes a word) to out by bit position, and clears them.
void FlushSums(std::vector<uint64_t> &planes, std::vector<long long> &out)
{
    for (size_t w = 0; w * sum_planes < planes.size(); w++)
        for (int k = 0; k < sum_planes; k++) {
            uint64_t &p = planes[w * sum_planes + k];
            for (uint64_t bits = p; bits; bits &= bits - 1) {
                const size_t z = 64 * w + (size_t)__builtin_ctzll(bits);
                if (z < out.size())
                    out[z] += 1LL << k;
            }
            p = 0;
        }
}

// Bit z of the result is voxel z + 1 of the row: the word of the edges' upper ends along z.
inline uint64_t StepUp(const bit_grid &b, const unsigned char *row, size_t w, uint64_t v)
{
    return (v >> 1) | (w + 1 < b.row_words ? BitWord(b, row, w + 1) << 63 : 0);
}

// Bits of voxels z in [64 w, end) of a word.
inline uint64_t ValidBits(size_t w, long long end)
{
    const long long left = end - 64LL * (long long)w;
    return left >= 64 ? ~0ULL : left > 0 ? (1ULL << left) - 1 : 0;
}

// One row (x, y) of the grid into the sums: its edges to the rows (x + 1, y), (x, y + 1),
// (x + 1, y + 1) and along itself, and the cells between them.
__attribute__((target_clones("popcnt", "default"))) void AddRow(const bit_grid &b, long long x, long long y,
                                                                  uint64_t *flat, uint64_t *up, uint64_t *triangles)
{
    const bool more_x = x + 1 < b.nx, more_y = y + 1 < b.ny;
    const unsigned char *rows[4];
    rows[0] = &b.bits[((size_t)x * (size_t)b.ny + (size_t)y) * b.row_bytes];
    rows[1] = more_x ? rows[0] + (size_t)b.ny * b.row_bytes : nullptr;
    rows[2] = more_y ? rows[0] + b.row_bytes : nullptr;
    rows[3] = more_x && more_y ? rows[1] + b.row_bytes : nullptr;
    for (size_t w = 0; w < b.row_words; w++) {
        uint64_t *f = flat + w * sum_planes, *u = up + w * sum_planes, *t = triangles + w * sum_planes;
        const uint64_t in_slice = ValidBits(w, b.nz), in_layer = ValidBits(w, b.nz - 1);
        const uint64_t a = BitWord(b, rows[0], w);
        AddMask(u, (a ^ StepUp(b, rows[0], w, a)) & in_layer, 0);
        for (int r = 1; r < 4; r++)
            if (rows[r]) {
                const uint64_t o = BitWord(b, rows[r], w);
                AddMask(f, (a ^ o) & in_slice, 0);
                AddMask(u, (a ^ StepUp(b, rows[r], w, o)) & in_layer, 0);
            }
        if (!rows[3])
            continue;
        // A tetrahedron gives one triangle when an odd number of its corners are below, two
        // when exactly two are.
        const cell_words cw = CellWords(b, rows, w);
        if (!cw.active)
            continue;
        for (int k = 0; k < 6; k++) {
            const int *c = CellTetrahedron(k);
            const uint64_t p = cw.corner[c[0]], q = cw.corner[c[1]], s = cw.corner[c[2]], e = cw.corner[c[3]];
            const uint64_t odd = p ^ q ^ s ^ e, same = (p & q & s & e) | ~(p | q | s | e);
            AddMask(t, odd & cw.active, 0);
            AddMask(t, ~odd & ~same & cw.active, 1);
        }
    }
}

} // namespace

void CountLayers(const bit_grid &b, layer_counts &c)
{
    const size_t slices = (size_t)std::max(0LL, b.nz);
    c.flat.assign(slices, 0);
    c.up.assign(slices, 0);
    c.triangles.assign(slices, 0);
    c.cells = b.nx >= 2 && b.ny >= 2;
    if (b.nx < 1 || b.ny < 1 || slices == 0)
        return;
    // Runs of x, enough to share out, each summed apart and added in at its end.
    const long long runs = std::min<long long>(b.nx, 8LL * ThreadCount());
    std::mutex adding;
    ParallelFor(runs, [&](long long j) {
        const long long x0 = b.nx * j / runs, x1 = b.nx * (j + 1) / runs;
        std::vector<uint64_t> flat(b.row_words * sum_planes), up(flat.size()), triangles(flat.size());
        std::vector<long long> f(slices), u(slices), t(slices);
        long long rows = 0;
        for (long long x = x0; x < x1; x++)
            for (long long y = 0; y < b.ny; y++) {
                AddRow(b, x, y, flat.data(), up.data(), triangles.data());
                if (++rows % rows_between_flushes == 0)
                    FlushSums(flat, f), FlushSums(up, u), FlushSums(triangles, t);
            }
        FlushSums(flat, f), FlushSums(up, u), FlushSums(triangles, t);
        std::lock_guard<std::mutex> hold(adding);
        for (size_t z = 0; z < slices; z++)
            c.flat[z] += f[z], c.up[z] += u[z], c.triangles[z] += t[z];
    });
}

block_counts CountBlock(const layer_counts &c, long long lo, long long hi)
{
    block_counts n;
    if (!c.cells || hi <= lo)  // no cell: the walk makes nothing
        return n;
    for (long long z = lo; z <= hi; z++)
        n.vertices += c.flat[(size_t)z];
    for (long long z = lo; z < hi; z++)
        n.vertices += c.up[(size_t)z], n.triangles += c.triangles[(size_t)z];
    return n;
}
