// Pieces (triangles connected through shared vertices) numbered by a parallel union-find; the largest kept.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"
#include "mesh/point.h"

namespace {

// Union-find over vertices on the fill threads: each set's root is its smallest vertex, and
// a link only ever hangs a root under a smaller root, by compare-and-swap, so concurrent
// unions leave the same sets as one thread would.
uint32_t FindRoot(std::vector<std::atomic<uint32_t>> &parent, uint32_t v)
{
    for (;;) {
        uint32_t p = parent[v].load(std::memory_order_relaxed);
        if (p == v)
            return v;
        uint32_t g = parent[p].load(std::memory_order_relaxed);
        if (g != p)  // halve the path; losing this race to another thread is harmless
            parent[v].compare_exchange_weak(p, g, std::memory_order_relaxed);
        v = g;
    }
}

void Unite(std::vector<std::atomic<uint32_t>> &parent, uint32_t a, uint32_t b)
{
    for (;;) {
        a = FindRoot(parent, a), b = FindRoot(parent, b);
        if (a == b)
            return;
        if (a < b)
            std::swap(a, b);
        uint32_t expected = a;
        if (parent[a].compare_exchange_strong(expected, b, std::memory_order_relaxed))
            return;
    }
}

double MeasureTriangleArea(const mesh &m, long long t)
{
    const uint32_t *ix = &m.indices[3 * t];
    point p0 = VertexPoint(m, ix[0]);
    point c = Cross(Sub(VertexPoint(m, ix[1]), p0), Sub(VertexPoint(m, ix[2]), p0));
    return 0.5 * std::sqrt(Dot(c, c));
}

} // namespace

std::vector<uint32_t> NumberPieces(const mesh &m, long long *pieces)
{
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    std::vector<std::atomic<uint32_t>> parent(nv);
    std::vector<std::atomic<unsigned char>> used(nv);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            parent[v].store((uint32_t)v, std::memory_order_relaxed);
            used[v].store(0, std::memory_order_relaxed);
        }
    });
    const uint32_t *ix = m.indices.data();
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++) {
            Unite(parent, ix[3 * t], ix[3 * t + 1]);
            Unite(parent, ix[3 * t], ix[3 * t + 2]);
            for (int k = 0; k < 3; k++)
                used[ix[3 * t + k]].store(1, std::memory_order_relaxed);
        }
    });
    // Roots come first in their sets, so one pass in vertex order numbers every piece.
    std::vector<uint32_t> piece(nv);
    uint32_t next = 0;
    long long count = 0;
    for (long long v = 0; v < nv; v++) {
        uint32_t r = FindRoot(parent, (uint32_t)v);
        piece[v] = r == v ? next++ : piece[r];
        count += r == v && used[v].load(std::memory_order_relaxed);
    }
    *pieces = count;
    return piece;
}

largest_piece KeepLargestPiece(mesh &m)
{
    largest_piece r;
    std::vector<uint32_t> piece = NumberPieces(m, &r.pieces);
    if (r.pieces == 0)
        return r;
    std::vector<double> area(m.VertexCount(), 0.0);  // by piece number, which is below the vertex count
    for (long long t = 0; t < m.TriangleCount(); t++) {
        double a = MeasureTriangleArea(m, t);
        area[piece[m.indices[3 * t]]] += a;
        r.total_area += a;
    }
    const uint32_t best = (uint32_t)(std::max_element(area.begin(), area.end()) - area.begin());
    r.kept_area = area[best];
    size_t kept = 0;
    for (size_t c = 0; c < m.indices.size(); c += 3)
        if (piece[m.indices[c]] == best) {
            std::copy_n(&m.indices[c], 3, &m.indices[kept]);
            kept += 3;
        }
    m.indices.resize(kept);
    DropUnusedVertices(m);
    return r;
}
