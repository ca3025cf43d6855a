// Welding by exact keys: corners sorted by key (a parallel radix sort), numbered as vertices and placed.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"

namespace {

// Where SortCorners leaves the sorted keys and their corner numbers: in the caller's keys or
// in the spare buffers, whichever the last pass wrote.
struct sorted_corners {
    const uint64_t *keys;
    const uint32_t *corners;
};

// Sorts n keys with their corner numbers (0, 1, ... in input order), stably, least
// significant digit first: each pass counts digits per run, places each run's share of
// every digit, then scatters. The runs are fixed stretches of the input, so the result does
// not depend on the thread count. Keys are below key_limit; the passes alternate between
// keys and spare.
sorted_corners SortCorners(uint64_t *keys, size_t n, uint64_t key_limit, scratch<uint64_t> &spare,
                           scratch<uint32_t> &corners, scratch<uint32_t> &spare_corners)
{
    int bits = 0;
    while (bits < 64 && (key_limit - 1) >> bits)
        bits++;
    const int passes = std::max(1, (bits + 10) / 11);
    const int digit = (bits + passes - 1) / passes;
    const size_t buckets = (size_t)1 << digit;
    const long long runs = std::max(1LL, std::min<long long>(4LL * ThreadCount(), (long long)n / mesh_block));
    const size_t run = (n + runs - 1) / runs;
    spare = scratch<uint64_t>(n);
    corners = scratch<uint32_t>(n);
    spare_corners = scratch<uint32_t>(n);
    uint64_t *from = keys, *to = spare.data.get();
    uint32_t *from_corners = spare_corners.data.get(), *to_corners = corners.data.get();
    std::vector<size_t> place((size_t)runs * buckets);
    for (int pass = 0; pass < passes; pass++) {
        const int shift = pass * digit;
        const uint64_t mask = buckets - 1;
        ParallelFor(runs, [&](long long p) {
            size_t *count = &place[(size_t)p * buckets];
            std::fill(count, count + buckets, 0);
            for (size_t i = p * run; i < std::min(n, (size_t)(p + 1) * run); i++)
                count[(from[i] >> shift) & mask]++;
        });
        size_t at = 0;
        for (size_t d = 0; d < buckets; d++)
            for (long long p = 0; p < runs; p++) {
                size_t c = place[(size_t)p * buckets + d];
                place[(size_t)p * buckets + d] = at;
                at += c;
            }
        ParallelFor(runs, [&](long long p) {
            size_t *next = &place[(size_t)p * buckets];
            for (size_t i = p * run; i < std::min(n, (size_t)(p + 1) * run); i++) {
                size_t j = next[(from[i] >> shift) & mask]++;
                to[j] = from[i];
                to_corners[j] = pass == 0 ? (uint32_t)i : from_corners[i];
            }
        });
        std::swap(from, to);
        std::swap(from_corners, to_corners);
    }
    return {from, from_corners};
}

} // namespace

key_grid MakeKeyGrid(long long nx, long long ny, long long nz)
{
    key_grid g;
    const long long n[3] = {nx, ny, nz};
    double keys = 1;
    for (int a = 0; a < 3; a++) {
        g.lo[a] = -1;
        g.size[a] = (uint64_t)(2 * std::max(n[a], 0LL) + 1);
        keys *= (double)g.size[a];
    }
    if (keys >= 18446744073709551616.0)
        throw std::length_error("the grid has too many vertex keys for 64 bits");
    return g;
}

void WeldKeys(uint64_t *corner_keys, size_t n, uint64_t key_limit, mesh_array<uint64_t> &vertex_keys,
              mesh_array<uint32_t> &indices)
{
    if (n > UINT32_MAX)
        throw std::length_error("too many triangle corners to weld");
    scratch<uint64_t> spare;
    scratch<uint32_t> corner_buffer, spare_corners;
    const sorted_corners sorted = SortCorners(corner_keys, n, key_limit, spare, corner_buffer, spare_corners);
    const uint64_t *keys = sorted.keys;
    const uint32_t *corners = sorted.corners;
    // A vertex starts wherever the sorted key changes; each block counts its starts, then
    // numbers them from its place in the total.
    const long long blocks = CountBlocks((long long)n);
    std::vector<long long> first(blocks);
    ParallelFor(blocks, [&](long long b) {
        long long starts = 0;
        for (size_t i = (size_t)(b * mesh_block); i < std::min(n, (size_t)((b + 1) * mesh_block)); i++)
            starts += i == 0 || keys[i] != keys[i - 1];
        first[b] = starts;
    });
    const long long total = PrefixSums(first);
    if (total > (long long)UINT32_MAX)
        throw std::length_error("too many vertices for 32-bit indices");
    vertex_keys.resize(total);
    indices.resize(n);
    ParallelFor(blocks, [&](long long b) {
        long long v = first[b] - 1;
        for (size_t i = (size_t)(b * mesh_block); i < std::min(n, (size_t)((b + 1) * mesh_block)); i++) {
            if (i == 0 || keys[i] != keys[i - 1])
                vertex_keys[++v] = keys[i];
            indices[corners[i]] = (uint32_t)v;
        }
    });
}

mesh BuildMeshFromKeys(const key_grid &g, const mesh_array<uint64_t> &vertex_keys, mesh_array<uint32_t> &&indices,
                       const float size[3])
{
    mesh m;
    m.indices = std::move(indices);
    m.positions.resize(3 * vertex_keys.size());
    const long long nv = (long long)vertex_keys.size();
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            long long h[3];
            UnpackKey(g, vertex_keys[v], h);
            for (int a = 0; a < 3; a++)
                m.positions[3 * v + a] = KeyCoordinate(h[a], size[a]);
        }
    });
    return m;
}
