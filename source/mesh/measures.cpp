// A mesh's measures (counts, pieces, open edges, area, volume, box), whole or part by part; their printed line.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"
#include "mesh/point.h"

namespace {

// The census of a mesh's edges. Each vertex lists the vertices that follow it in its
// triangles; an edge a -> b is matched when a follows b somewhere. boundary: triangle edges
// a -> b with no triangle holding b -> a. nonmanifold: edges {a, b} in more than two
// triangles, or in two running the same way (the surface's sides disagree there).
edge_census CountEdges(const mesh &m)
{
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    const uint32_t *ix = m.indices.data();
    // The lists are filled by atomic counters, in no fixed order within a list: the counts
    // do not depend on that order.
    std::vector<std::atomic<long long>> first(nv + 1);
    ParallelFor(CountBlocks(nv + 1), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv + 1, (b + 1) * mesh_block); v++)
            first[v].store(0, std::memory_order_relaxed);
    });
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long c = 3 * b * mesh_block; c < 3 * std::min(nt, (b + 1) * mesh_block); c++)
            first[ix[c] + 1].fetch_add(1, std::memory_order_relaxed);
    });
    for (long long v = 0; v < nv; v++)
        first[v + 1].store(first[v + 1].load(std::memory_order_relaxed) + first[v].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    std::vector<std::atomic<long long>> next(nv);
    for (long long v = 0; v < nv; v++)
        next[v].store(first[v].load(std::memory_order_relaxed), std::memory_order_relaxed);
    scratch<uint32_t> follower(3 * (size_t)nt);
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
            for (int k = 0; k < 3; k++)
                follower[next[ix[3 * t + k]].fetch_add(1, std::memory_order_relaxed)] = ix[3 * t + (k + 1) % 3];
    });
    auto list = [&](uint32_t v, const uint32_t **end) {
        *end = &follower[0] + first[v + 1].load(std::memory_order_relaxed);
        return &follower[0] + first[v].load(std::memory_order_relaxed);
    };
    // By vertex a, each distinct follower b once: `same` triangles run a -> b, `back` b -> a.
    // An edge met from both ends is counted at its smaller end only.
    std::vector<edge_census> part(CountBlocks(nv));
    ParallelFor((long long)part.size(), [&](long long blk) {
        edge_census c;
        for (long long a = blk * mesh_block; a < std::min(nv, (blk + 1) * mesh_block); a++) {
            const uint32_t *end, *p = list((uint32_t)a, &end);
            for (const uint32_t *q = p; q < end; q++) {
                const uint32_t b = *q;
                if (std::find(p, q, b) != q)
                    continue;
                const long long same = std::count(q, end, b);
                const uint32_t *bend, *bp = list(b, &bend);
                const long long back = std::count(bp, bend, (uint32_t)a);
                if (back == 0)
                    c.boundary += same;
                if ((back == 0 || (uint32_t)a < b) && (same > 1 || back > 1 || same + back > 2))
                    c.nonmanifold++;
            }
        }
        part[blk] = c;
    });
    edge_census r;
    for (const edge_census &c : part)
        r.boundary += c.boundary, r.nonmanifold += c.nonmanifold;
    return r;
}

// Adds m's area and its signed volume about `origin` to sums: each block's sum is added in
// block order.
void AddAreaAndVolume(const mesh &m, point origin, mesh_measures &sums)
{
    const long long nt = m.TriangleCount();
    std::vector<double> area(CountBlocks(nt)), volume(CountBlocks(nt));
    ParallelFor(CountBlocks(nt), [&](long long b) {
        double sa = 0, sv = 0;
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++) {
            const uint32_t *ix = &m.indices[3 * t];
            point p0 = Sub(VertexPoint(m, ix[0]), origin), p1 = Sub(VertexPoint(m, ix[1]), origin),
                  p2 = Sub(VertexPoint(m, ix[2]), origin);
            point c = Cross(Sub(p1, p0), Sub(p2, p0));
            sa += 0.5 * std::sqrt(Dot(c, c));
            sv += Dot(p0, Cross(p1, p2)) / 6;  // the tetrahedron from the origin
        }
        area[b] = sa, volume[b] = sv;
    });
    for (long long b = 0; b < CountBlocks(nt); b++)
        sums.area += area[b], sums.volume += volume[b];
}

// Widens the box of sums (empty while sums.vertices is 0) by the box lo..hi.
void WidenBox(mesh_measures &sums, const double lo[3], const double hi[3])
{
    for (int a = 0; a < 3; a++) {
        sums.lo[a] = sums.vertices == 0 ? lo[a] : std::min(sums.lo[a], lo[a]);
        sums.hi[a] = sums.vertices == 0 ? hi[a] : std::max(sums.hi[a], hi[a]);
    }
}

// "area=A volume=W box=X0,Y0,Z0:X1,Y1,Z1", volume=open unless `closed`. %.9g shows every
// float coordinate exactly enough to read it back, and a sum to 9 digits.
std::string FormatAreaVolumeBox(const mesh_measures &m, bool closed)
{
    char volume[64] = "open";
    if (closed)
        snprintf(volume, sizeof volume, "%.9g", m.volume);
    char text[448];
    snprintf(text, sizeof text, "area=%.9g volume=%s box=%.9g,%.9g,%.9g:%.9g,%.9g,%.9g", m.area, volume, m.lo[0],
             m.lo[1], m.lo[2], m.hi[0], m.hi[1], m.hi[2]);
    return text;
}

} // namespace

mesh_box MeasureBox(const mesh &m)
{
    mesh_box b;
    const long long nv = m.VertexCount();
    std::vector<mesh_box> part(CountBlocks(nv));
    ParallelFor(CountBlocks(nv), [&](long long k) {
        mesh_box &p = part[k];
        std::copy_n(&m.positions[3 * k * mesh_block], 3, p.lo);
        std::copy_n(&m.positions[3 * k * mesh_block], 3, p.hi);
        for (long long v = k * mesh_block; v < std::min(nv, (k + 1) * mesh_block); v++)
            for (int a = 0; a < 3; a++) {
                p.lo[a] = std::min<double>(p.lo[a], m.positions[3 * v + a]);
                p.hi[a] = std::max<double>(p.hi[a], m.positions[3 * v + a]);
            }
    });
    for (size_t k = 0; k < part.size(); k++)
        for (int a = 0; a < 3; a++) {
            b.lo[a] = k == 0 ? part[k].lo[a] : std::min(b.lo[a], part[k].lo[a]);
            b.hi[a] = k == 0 ? part[k].hi[a] : std::max(b.hi[a], part[k].hi[a]);
        }
    return b;
}

mesh_measures MeasureMesh(const mesh &m) { return MeasureMesh(m, CountEdges(m)); }

mesh_measures MeasureMesh(const mesh &m, const edge_census &edges)
{
    mesh_measures r;
    const mesh_box box = MeasureBox(m);
    std::copy_n(box.lo, 3, r.lo);
    std::copy_n(box.hi, 3, r.hi);
    // Signed volume from the box centre: the same as from the origin on a closed surface,
    // with less cancellation.
    AddAreaAndVolume(m, {(r.lo[0] + r.hi[0]) / 2, (r.lo[1] + r.hi[1]) / 2, (r.lo[2] + r.hi[2]) / 2}, r);
    r.vertices = m.VertexCount();
    r.triangles = m.TriangleCount();
    r.pieces = CountPieces(m);
    r.boundary_edges = edges.boundary;
    r.nonmanifold_edges = edges.nonmanifold;
    return r;
}

void AddToMeasures(const mesh &m, const double origin[3], mesh_measures &sums)
{
    AddAreaAndVolume(m, {origin[0], origin[1], origin[2]}, sums);
    if (m.VertexCount() > 0) {
        const mesh_box box = MeasureBox(m);
        WidenBox(sums, box.lo, box.hi);
    }
    sums.vertices += m.VertexCount();
    sums.triangles += m.TriangleCount();
}

void MergeMeasures(mesh_measures &sums, const mesh_measures &part)
{
    sums.area += part.area;
    sums.volume += part.volume;
    if (part.vertices > 0)
        WidenBox(sums, part.lo, part.hi);
    sums.vertices += part.vertices;
    sums.triangles += part.triangles;
}

std::string FormatMeasures(const mesh_measures &m)
{
    char counts[200];
    snprintf(counts, sizeof counts, "vertices=%lld triangles=%lld pieces=%lld boundary_edges=%lld nonmanifold_edges=%lld ",
             m.vertices, m.triangles, m.pieces, m.boundary_edges, m.nonmanifold_edges);
    return counts + FormatAreaVolumeBox(m, m.boundary_edges == 0);
}

std::string FormatSums(const mesh_measures &m)
{
    char counts[64];
    snprintf(counts, sizeof counts, "vertices=%lld triangles=%lld ", m.vertices, m.triangles);
    return counts + FormatAreaVolumeBox(m, true);
}
