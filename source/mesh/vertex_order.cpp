// Vertex numbering: in the triangles' order of first use, unused vertices dropped; an offset for them all.
#include <algorithm>
#include <atomic>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"

// The numbering does not depend on the thread count, since a vertex's new number follows from its
// first corner alone. Indices 5 2 5 7 give first uses at corners 0, 1 and 3, so they become 0 1 0
// 2.
void OrderVerticesByFirstUse(mesh &m)
{
    const long long nv = m.VertexCount(), nc = (long long)m.indices.size();
    // The first corner of each vertex, by atomic minimum; then the corners that are first
    // uses, counted per block, number the vertices in corner order.
    std::vector<std::atomic<uint32_t>> first(nv);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            first[v].store(UINT32_MAX, std::memory_order_relaxed);
    });
    ParallelFor(CountBlocks(nc), [&](long long b) {
        for (long long c = b * mesh_block; c < std::min(nc, (b + 1) * mesh_block); c++) {
            std::atomic<uint32_t> &f = first[m.indices[c]];
            uint32_t seen = f.load(std::memory_order_relaxed);
            // A failed exchange loads the current value into seen, so the loop ends once this
            // corner is stored or a smaller one is found there.
            while ((uint32_t)c < seen && !f.compare_exchange_weak(seen, (uint32_t)c, std::memory_order_relaxed)) {
            }
        }
    });
    std::vector<long long> start(CountBlocks(nc));
    ParallelFor(CountBlocks(nc), [&](long long b) {
        long long n = 0;
        for (long long c = b * mesh_block; c < std::min(nc, (b + 1) * mesh_block); c++)
            n += first[m.indices[c]].load(std::memory_order_relaxed) == (uint32_t)c;
        start[b] = n;
    });
    const long long used = PrefixSums(start);
    std::vector<uint32_t> renumber(nv, UINT32_MAX);
    mesh_array<float> positions(3 * (size_t)used), normals(m.normals.empty() ? 0 : 3 * (size_t)used);
    ParallelFor(CountBlocks(nc), [&](long long b) {
        // After PrefixSums, start[b] counts the first uses in earlier blocks, so each block writes
        // its own stretch of the new arrays.
        long long next = start[b];
        for (long long c = b * mesh_block; c < std::min(nc, (b + 1) * mesh_block); c++) {
            const uint32_t v = m.indices[c];
            if (first[v].load(std::memory_order_relaxed) == (uint32_t)c) {
                renumber[v] = (uint32_t)next;
                std::copy_n(&m.positions[3 * (size_t)v], 3, &positions[3 * (size_t)next]);
                if (!normals.empty())
                    std::copy_n(&m.normals[3 * (size_t)v], 3, &normals[3 * (size_t)next]);
                next++;
            }
        }
    });
    // This needs a pass of its own: a corner's vertex may get its number in another block, and the
    // pass above still reads the old indices.
    ParallelFor(CountBlocks(nc), [&](long long b) {
        for (long long c = b * mesh_block; c < std::min(nc, (b + 1) * mesh_block); c++)
            m.indices[c] = renumber[m.indices[c]];
    });
    m.positions = std::move(positions);  // a vertex no triangle uses is dropped
    m.normals = std::move(normals);
}

// Keeps the remaining vertices in their old order and works in place. With five vertices and
// indices 4 1 3, vertices 1, 3 and 4 become 0, 1 and 2, and the indices 2 0 1.
void DropUnusedVertices(mesh &m)
{
    const long long nv = m.VertexCount();
    std::vector<uint32_t> renumber(nv, UINT32_MAX);
    for (uint32_t v : m.indices)
        renumber[v] = 0;
    uint32_t kept = 0;
    for (long long v = 0; v < nv; v++)
        if (renumber[v] == 0) {
            renumber[v] = kept;
            // kept never exceeds v, so a copy lands only on a slot the loop has already reached.
            std::copy_n(&m.positions[3 * v], 3, &m.positions[3 * (size_t)kept]);
            if (!m.normals.empty())
                std::copy_n(&m.normals[3 * v], 3, &m.normals[3 * (size_t)kept]);
            kept++;
        }
    m.positions.resize(3 * (size_t)kept);
    if (!m.normals.empty())
        m.normals.resize(3 * (size_t)kept);
    for (uint32_t &v : m.indices)
        v = renumber[v];
}

void TranslateMesh(mesh &m, const double offset[3])
{
    // Coordinates lie x, y, z in turn, so i % 3 is the axis. The sum is taken in double and
    // rounded to float once.
    for (size_t i = 0; i < m.positions.size(); i++)
        m.positions[i] = (float)((double)m.positions[i] + offset[i % 3]);
}
