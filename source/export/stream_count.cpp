// The count pass's vertices: the crossed edges of a bit grid, 64 voxels along z at a time.
#include "export/stream_count.h"

#include <vector>

#include "base/parallel.h"

namespace {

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

} // namespace

crossed_edges CountCrossedEdges(const bit_grid &b, long long first_z, long long last_z)
{
    crossed_edges total;
    if (b.nx < 2 || b.ny < 2 || b.nz < 2)  // no cell: the walk makes nothing
        return total;
    std::vector<crossed_edges> per_x((size_t)b.nx);
    ParallelFor(b.nx, [&](long long x) {
        crossed_edges &e = per_x[(size_t)x];
        const size_t first_word = (size_t)(first_z / 64), last_word = (size_t)(last_z / 64);
        const uint64_t first_bit = 1ULL << (first_z % 64), last_bit = 1ULL << (last_z % 64);
        for (long long y = 0; y < b.ny; y++) {
            // Row (x, y) and the rows its edges reach: (x + 1, y), (x, y + 1), (x + 1, y + 1).
            const bool more_x = x + 1 < b.nx, more_y = y + 1 < b.ny;
            const unsigned char *rows[4];
            rows[0] = &b.bits[((size_t)x * (size_t)b.ny + (size_t)y) * b.row_bytes];
            rows[1] = more_x ? rows[0] + (size_t)b.ny * b.row_bytes : nullptr;
            rows[2] = more_y ? rows[0] + b.row_bytes : nullptr;
            rows[3] = more_x && more_y ? rows[1] + b.row_bytes : nullptr;
            for (size_t w = 0; w < b.row_words; w++) {
                const uint64_t flat = ValidBits(w, b.nz), up = ValidBits(w, b.nz - 1);
                const uint64_t a = BitWord(b, rows[0], w);
                long long n = __builtin_popcountll((a ^ StepUp(b, rows[0], w, a)) & up);  // (0, 0, 1)
                for (int r = 1; r < 4; r++) {
                    if (!rows[r])
                        continue;
                    const uint64_t o = BitWord(b, rows[r], w);
                    const uint64_t across = (a ^ o) & flat;  // (1, 0, 0), (0, 1, 0), (1, 1, 0)
                    n += __builtin_popcountll(across) + __builtin_popcountll((a ^ StepUp(b, rows[r], w, o)) & up);
                    if (w == first_word && (across & first_bit))
                        e.first++;
                    if (w == last_word && (across & last_bit))
                        e.last++;
                }
                e.all += n;
            }
        }
    });
    for (const crossed_edges &e : per_x)
        total.all += e.all, total.first += e.first, total.last += e.last;
    return total;
}
