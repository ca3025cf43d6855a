// Pieces (triangles connected through shared vertices) numbered by a parallel union-find, the largest kept; the triangles around each vertex and their fans.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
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

void ListVertexTriangles(const uint32_t *ix, size_t nt, size_t nv, vertex_triangles &vt)
{
    vt.first.assign(nv + 1, 0);
    for (size_t c = 0; c < 3 * nt; c++)
        vt.first[ix[c] + 1]++;
    for (size_t v = 0; v < nv; v++)
        vt.first[v + 1] += vt.first[v];
    vt.list.resize(3 * nt);
    std::vector<uint32_t> place(vt.first.begin(), vt.first.end() - 1);
    for (size_t c = 0; c < 3 * nt; c++)
        vt.list[place[ix[c]]++] = (uint32_t)(c / 3);
}

bool ReadStar(const uint32_t *ix, const vertex_triangles &vt, uint32_t v, vertex_star &s)
{
    const uint32_t *t0 = vt.list.data() + vt.first[v], *t1 = vt.list.data() + vt.first[v + 1];
    const size_t d = (size_t)(t1 - t0);
    s.ahead.resize(d), s.behind.resize(d), s.fan.resize(d);
    s.boundary.clear();
    bool broken = false;
    for (size_t i = 0; i < d; i++) {
        const uint32_t *c = &ix[3 * (size_t)t0[i]];
        const int k = c[0] == v ? 0 : c[1] == v ? 1 : 2;
        s.ahead[i] = c[(k + 1) % 3], s.behind[i] = c[(k + 2) % 3];
        // A degenerate triangle, listed here once for each of its corners at v.
        broken |= s.ahead[i] == v || s.behind[i] == v || s.ahead[i] == s.behind[i];
        s.fan[i] = (uint32_t)i;
    }
    auto root = [&](uint32_t i) {
        while (s.fan[i] != i)
            i = s.fan[i] = s.fan[s.fan[i]];
        return i;
    };
    size_t fans = d;
    for (size_t i = 0; i < d; i++)
        for (size_t j = i + 1; j < d; j++) {
            const uint32_t ai = s.ahead[i], bi = s.behind[i], aj = s.ahead[j], bj = s.behind[j];
            // The same edge twice one way, or the same three vertices twice the other way round.
            if (ai == aj || bi == bj || (ai == bj && bi == aj))
                broken = true;
            if (ai == bj || bi == aj || ai == aj || bi == bj) {  // a shared edge at v
                const uint32_t ri = root((uint32_t)i), rj = root((uint32_t)j);
                if (ri != rj)
                    s.fan[std::max(ri, rj)] = std::min(ri, rj), fans--;
            }
        }
    s.fans = fans;
    broken |= fans > 1;
    for (size_t i = 0; i < d; i++) {
        bool back = false;
        for (size_t j = 0; j < d && !back; j++)
            back = s.behind[j] == s.ahead[i];
        if (!back)
            s.boundary.push_back(s.ahead[i]);
    }
    std::sort(s.boundary.begin(), s.boundary.end());
    return broken;
}

long long CountNonmanifoldVertices(const mesh &m)
{
    const long long nv = m.VertexCount();
    vertex_triangles vt;
    ListVertexTriangles(m.indices.data(), (size_t)m.TriangleCount(), (size_t)nv, vt);
    std::vector<long long> part(CountBlocks(nv), 0);
    ParallelFor((long long)part.size(), [&](long long b) {
        vertex_star s;
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            if (vt.first[v] == vt.first[v + 1])
                continue;
            ReadStar(m.indices.data(), vt, (uint32_t)v, s);
            part[b] += s.fans > 1;
        }
    });
    return std::accumulate(part.begin(), part.end(), 0LL);
}

long long CountPieces(const mesh &m)
{
    // NumberPieces' union-find without the numbering: after every union, a set's root is its
    // one vertex that is its own parent, so the roots among used vertices are counted in
    // parallel.
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    std::vector<std::atomic<uint32_t>> parent(nv);
    scratch<unsigned char> used((size_t)nv);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            parent[v].store((uint32_t)v, std::memory_order_relaxed);
            used[v] = 0;
        }
    });
    const uint32_t *ix = m.indices.data();
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++) {
            Unite(parent, ix[3 * t], ix[3 * t + 1]);
            Unite(parent, ix[3 * t], ix[3 * t + 2]);
            for (int k = 0; k < 3; k++)  // threads meet at shared vertices, all storing 1
                __atomic_store_n(&used[ix[3 * t + k]], (unsigned char)1, __ATOMIC_RELAXED);
        }
    });
    std::vector<long long> roots(CountBlocks(nv));
    ParallelFor(CountBlocks(nv), [&](long long b) {
        long long n = 0;
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            n += parent[v].load(std::memory_order_relaxed) == (uint32_t)v && used[v];
        roots[b] = n;
    });
    long long count = 0;
    for (long long n : roots)
        count += n;
    return count;
}
