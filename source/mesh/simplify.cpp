// Simplification with meshoptimizer, in slabs side by side, held to its bound by the measured deviation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <cmath>
#include <limits>
#include <vector>

#include "meshoptimizer.h"
#include "base/parallel.h"
#include "mesh/mesh.h"

namespace {

// The triangles of m in `slabs` runs across its longest axis by centroid, with the cuts
// where (k + shift) / slabs of the triangles lie below (k = 0, 1, ...; a cut at 0 or at the
// whole is left out). Centroids are placed in 65536 bins along the axis, and cuts fall
// between bins.
std::vector<std::vector<uint32_t>> CutAcrossLongestAxis(const mesh &m, int slabs, double shift)
{
    const long long nt = m.TriangleCount();
    const mesh_box box = MeasureBox(m);
    int axis = 0;
    for (int a = 1; a < 3; a++)
        if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis])
            axis = a;
    const int bins = 1 << 16;
    const double lo = box.lo[axis], width = std::max(box.hi[axis] - lo, 1e-30);
    std::vector<uint32_t> bin(nt);
    std::vector<long long> count(bins, 0);
    for (long long t = 0; t < nt; t++) {
        double c = 0;
        for (int k = 0; k < 3; k++)
            c += m.positions[3 * (size_t)m.indices[3 * t + k] + axis];
        bin[t] = (uint32_t)std::min<double>(bins - 1, std::max(0.0, std::floor((c / 3 - lo) / width * bins)));
        count[bin[t]]++;
    }
    std::vector<double> cuts;  // in triangles below the cut
    for (int k = 0; k <= slabs; k++)
        if (k + shift > 0 && k + shift < slabs)
            cuts.push_back((k + shift) * (double)nt / slabs);
    // The slab of each bin: the number of cuts at or below the triangles before it.
    std::vector<int> slab_of(bins);
    long long below = 0;
    size_t passed = 0;
    for (int b = 0; b < bins; b++) {
        while (passed < cuts.size() && cuts[passed] <= (double)below)
            passed++;
        slab_of[b] = (int)passed;
        below += count[b];
    }
    std::vector<std::vector<uint32_t>> parts(cuts.size() + 1);
    for (long long t = 0; t < nt; t++)
        parts[slab_of[bin[t]]].push_back((uint32_t)t);
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const std::vector<uint32_t> &p) { return p.empty(); }),
                parts.end());
    return parts;
}

// A slab as it was before its run: what MarkUnwhole compares the run's result with.
struct slab_before {
    std::vector<uint32_t> boundary_first, boundary;    // vertex v's boundary edges v -> w: the w at
                                                       // boundary[boundary_first[v] ..], sorted
    std::vector<uint32_t> piece_of;                    // v's piece, by its smallest vertex
    std::vector<char> exempt;                          // the surface was broken at v already
    std::vector<char> used;                            // v is a corner of a triangle
};

// Reads a slab's triangles ix (three a triangle, over nv vertices) as they are before a run.
void ReadSlab(const std::vector<uint32_t> &ix, size_t nv, slab_before &b)
{
    const size_t nt = ix.size() / 3;
    vertex_triangles vt;
    ListVertexTriangles(ix.data(), nt, nv, vt);
    vertex_star s;
    b.boundary_first.assign(nv + 1, 0);
    b.boundary.clear();
    b.exempt.assign(nv, 0), b.used.assign(nv, 0);
    for (size_t v = 0; v < nv; v++) {
        b.exempt[v] = ReadStar(ix.data(), vt, (uint32_t)v, s);
        b.used[v] = vt.first[v] < vt.first[v + 1];
        b.boundary.insert(b.boundary.end(), s.boundary.begin(), s.boundary.end());
        b.boundary_first[v + 1] = (uint32_t)b.boundary.size();
    }
    b.piece_of.resize(nv);
    for (size_t v = 0; v < nv; v++)
        b.piece_of[v] = (uint32_t)v;
    auto root = [&](uint32_t v) {
        while (b.piece_of[v] != v)
            v = b.piece_of[v] = b.piece_of[b.piece_of[v]];
        return v;
    };
    for (size_t c = 0; c < ix.size(); c++) {
        uint32_t p = root(ix[c - c % 3]), q = root(ix[c]);
        if (p != q)
            b.piece_of[std::max(p, q)] = std::min(p, q);
    }
    for (size_t v = 0; v < nv; v++)
        b.piece_of[v] = root((uint32_t)v);
}

// Marks in `bad` the vertices where a slab's triangles `ix` (three a triangle) are not whole
// against the slab before: the surface broken there (ReadStar: a degenerate or repeated
// triangle, an edge in more than two triangles or twice one way, pieces meeting at a vertex
// alone), or a boundary edge gained or lost. A piece before is whole when it keeps triangles, they
// form one piece, and none joins it to another: a piece gone or joined is marked whole, a
// piece split in every part but its largest. Vertices exempt (broken before) are not marked.
// Returns whether any vertex was marked.
bool MarkUnwhole(const std::vector<uint32_t> &ix, const slab_before &before, std::vector<char> &bad)
{
    const std::vector<uint32_t> &piece_of = before.piece_of;
    const std::vector<char> &exempt = before.exempt;
    const size_t nv = piece_of.size(), nt = ix.size() / 3;
    bool any = false;
    auto mark = [&](uint32_t v) {
        if (!exempt[v])
            bad[v] = 1, any = true;
    };
    vertex_triangles vt;
    ListVertexTriangles(ix.data(), nt, nv, vt);
    vertex_star s;
    for (size_t v = 0; v < nv; v++) {
        if (exempt[v])
            continue;
        const uint32_t *b0 = before.boundary.data() + before.boundary_first[v];
        const uint32_t *b1 = before.boundary.data() + before.boundary_first[v + 1];
        if (vt.first[v] == vt.first[v + 1]) {  // gone: a boundary vertex takes its edges with it
            if (b0 != b1)
                mark((uint32_t)v);
            continue;
        }
        if (ReadStar(ix.data(), vt, (uint32_t)v, s))
            mark((uint32_t)v);
        if (!std::equal(s.boundary.begin(), s.boundary.end(), b0, b1)) {
            mark((uint32_t)v);
            for (uint32_t w : s.boundary)
                mark(w);
            for (const uint32_t *w = b0; w < b1; w++)
                mark(*w);
        }
    }
    // Pieces: union-find over the triangles' vertices, each root its smallest vertex.
    std::vector<uint32_t> parent(nv);
    for (size_t v = 0; v < nv; v++)
        parent[v] = (uint32_t)v;
    auto root = [&](uint32_t v) {
        while (parent[v] != v)
            v = parent[v] = parent[parent[v]];
        return v;
    };
    std::vector<char> whole_piece_bad(nv, 0);
    for (size_t t = 0; t < nt; t++)
        for (int k = 1; k < 3; k++) {
            const uint32_t p = ix[3 * t], q = ix[3 * t + k];
            if (piece_of[p] != piece_of[q])
                whole_piece_bad[piece_of[p]] = whole_piece_bad[piece_of[q]] = 1;
            uint32_t rp = root(p), rq = root(q);
            if (rp != rq)
                parent[std::max(rp, rq)] = std::min(rp, rq);
        }
    // Each piece before must meet exactly one piece now. A piece gone is marked whole (a
    // small closed piece collapsed); of a piece split, every part but its largest, whose
    // vertices then surround the place it broke off.
    std::vector<uint32_t> size_of(nv, 0), largest(nv, UINT32_MAX);
    std::vector<char> present(nv, 0), in_result(nv, 0);
    for (uint32_t v : ix)
        if (!in_result[v])
            in_result[v] = 1, size_of[root(v)]++;
    for (size_t v = 0; v < nv; v++)
        if (in_result[v]) {
            const uint32_t p = piece_of[v], r = root((uint32_t)v);
            present[p] = 1;
            if (largest[p] == UINT32_MAX || size_of[r] > size_of[largest[p]] ||
                (size_of[r] == size_of[largest[p]] && r < largest[p]))
                largest[p] = r;
        }
    for (size_t v = 0; v < nv; v++)
        if (in_result[v] && root((uint32_t)v) != largest[piece_of[v]])
            mark((uint32_t)v);
    for (size_t v = 0; v < nv; v++)
        if (before.used[v] && !present[piece_of[v]])
            whole_piece_bad[piece_of[v]] = 1;
    for (size_t v = 0; v < nv; v++)
        if (whole_piece_bad[piece_of[v]])
            mark((uint32_t)v);
    return any;
}

// One meshoptimizer run over the triangles `part` of `indices` over m's vertices (one slab), on a compact copy of
// their vertices, with every border locked (the mesh's own and the slab's cuts), kept whole:
// where the result is not whole against the slab before (MarkUnwhole), the slab's own
// triangles around those vertices are held out of the next run and kept as they were, their
// vertices then on a border and locked. After the last round, the slab as it was. The
// triangles around vertices `forced` (by m's vertex; empty for none) are held from the start.
// Appends the reduced triangles, in m's vertex numbers, to out; returns meshoptimizer's error
// estimate in world units.
double SimplifySlab(const mesh &m, const std::vector<uint32_t> &indices, const std::vector<uint32_t> &part, double target_error,
                    const std::vector<char> &forced, std::vector<uint32_t> &out)
{
    std::vector<uint32_t> used;
    used.reserve(3 * part.size());
    for (uint32_t t : part)
        used.insert(used.end(), &indices[3 * (size_t)t], &indices[3 * (size_t)t] + 3);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    const size_t nv = used.size();
    std::vector<float> positions(3 * nv);
    for (size_t v = 0; v < nv; v++)
        std::copy_n(&m.positions[3 * (size_t)used[v]], 3, &positions[3 * v]);
    std::vector<uint32_t> local(3 * part.size());
    for (size_t c = 0; c < local.size(); c++)
        local[c] = (uint32_t)(std::lower_bound(used.begin(), used.end(), indices[3 * (size_t)part[c / 3] + c % 3]) -
                              used.begin());
    // The slab before: its pieces, its boundary, and where it was already broken.
    slab_before before;
    ReadSlab(local, nv, before);
    const std::vector<uint32_t> &piece_of = before.piece_of;
    const std::vector<char> &exempt = before.exempt;
    std::vector<char> bad(nv, 0);
    // meshoptimizer takes and returns errors relative to the mesh's extent.
    const float scale = meshopt_simplifyScale(positions.data(), nv, 3 * sizeof(float));
    const size_t nt = part.size();
    std::vector<char> held(nt, 0);
    // A small closed piece has no flat to lose: reduced, it shrinks towards a tetrahedron
    // far from its own vertices. Pieces of fewer than small_piece vertices are kept as they are.
    const uint32_t small_piece = 64;
    std::vector<uint32_t> piece_size(nv, 0);
    for (size_t v = 0; v < nv; v++)
        piece_size[piece_of[v]]++;
    for (size_t t = 0; t < nt; t++)
        for (int k = 0; k < 3; k++)
            held[t] |= exempt[local[3 * t + k]] || piece_size[piece_of[local[3 * t + k]]] < small_piece;
    // Holds the triangles within three rings of every vertex marked in bad: a collapse that
    // broke the surface there may have come from a neighbour.
    auto hold_around = [&](int rings) {
        for (int ring = 0; ring < rings; ring++) {
            std::vector<char> grow = bad;
            for (size_t t = 0; t < nt; t++) {
                const uint32_t *c = &local[3 * t];
                if (bad[c[0]] || bad[c[1]] || bad[c[2]]) {
                    held[t] = 1;
                    grow[c[0]] = grow[c[1]] = grow[c[2]] = 1;
                }
            }
            bad.swap(grow);
        }
    };
    if (!forced.empty()) {
        for (size_t v = 0; v < nv; v++)
            bad[v] = forced[used[v]];
        hold_around(1);
    }
    std::vector<uint32_t> result;
    double estimate = 0;
    const int rounds = 12;
    for (int round = 0;; round++) {
        std::vector<uint32_t> free_part, kept;
        free_part.reserve(local.size());
        for (size_t t = 0; t < nt; t++)
            (held[t] ? kept : free_part).insert((held[t] ? kept : free_part).end(), &local[3 * t], &local[3 * t] + 3);
        result.assign(free_part.size(), 0);
        float error = 0;
        result.resize(meshopt_simplify(result.data(), free_part.data(), free_part.size(), positions.data(), nv,
                                       3 * sizeof(float), 0, (float)(target_error / scale), meshopt_SimplifyLockBorder,
                                       &error));
        estimate = std::max(estimate, (double)error * scale);
        result.insert(result.end(), kept.begin(), kept.end());
        std::fill(bad.begin(), bad.end(), 0);
        if (!MarkUnwhole(result, before, bad))
            break;
        if (round + 1 == rounds) {
            result = local;
            break;
        }
        hold_around(3);
    }
    for (uint32_t v : result)
        out.push_back(used[v]);
    return estimate;
}

} // namespace

namespace {

// SimplifyMesh with the triangles around `forced` vertices (by m's vertex; empty for none)
// held as they are, and m's vertices left as they are numbered, used or not.
simplify_result SimplifyInSlabs(mesh &m, double target_error, const std::vector<char> &forced)
{
    simplify_result r;
    r.triangles_before = m.TriangleCount();
    if (m.indices.empty())
        return r;
    // meshoptimizer runs on one thread: a large mesh is cut into slabs across its longest
    // axis, simplified side by side with the cuts locked as borders, then cut again halfway
    // between the first cuts so that their seams are simplified too. The slab count follows
    // the size alone, so the result does not depend on the thread count.
    const int slabs = (int)std::min<long long>(64, std::max<long long>(1, r.triangles_before / 100000));
    for (int round = 0; round < (slabs > 1 ? 2 : 1); round++) {
        const std::vector<std::vector<uint32_t>> parts = CutAcrossLongestAxis(m, slabs, round * 0.5);
        const std::vector<uint32_t> input = m.indices;
        std::vector<std::vector<uint32_t>> reduced(parts.size());
        std::vector<double> error(parts.size(), 0.0);
        std::vector<char> held = forced, rerun(parts.size(), 1);
        for (int again = 0;; again++) {
            std::vector<long long> todo;
            for (size_t p = 0; p < parts.size(); p++)
                if (rerun[p])
                    todo.push_back((long long)p), reduced[p].clear();
            ParallelFor((long long)todo.size(), [&](long long i) {
                const long long p = todo[i];
                error[p] = SimplifySlab(m, input, parts[p], target_error, held, reduced[p]);
            });
            m.indices.clear();
            for (size_t p = 0; p < parts.size(); p++)
                m.indices.insert(m.indices.end(), reduced[p].begin(), reduced[p].end());
            // Each slab is whole on its own, but two slabs can make the same new edge along
            // their cut, which then lies in more than two triangles: both run again, held
            // there, up to eight times (two or three were enough on the MRI head).
            if (slabs == 1 || again == 8)
                break;
            const std::vector<char> broken = FindBrokenVertices(m);
            std::fill(rerun.begin(), rerun.end(), 0);
            bool any = false;
            for (size_t v = 0; v < broken.size(); v++)
                if (broken[v]) {
                    if (held.empty())
                        held.assign(m.VertexCount(), 0);
                    held[v] = 1, any = true;
                }
            if (any)
                for (size_t p = 0; p < parts.size(); p++)
                    for (uint32_t v : reduced[p])
                        if (broken[v]) {
                            rerun[p] = 1;
                            break;
                        }
            if (!any)
                break;
        }
        for (size_t p = 0; p < parts.size(); p++)
            r.estimate = std::max(r.estimate, error[p]);
    }
    r.triangles_after = m.TriangleCount();
    return r;
}

} // namespace

simplify_result SimplifyMesh(mesh &m, double target_error)
{
    simplify_result r = SimplifyInSlabs(m, target_error, {});
    DropUnusedVertices(m);
    return r;
}

namespace {

// Whether 99.9 % of d's points are within the bound; never for no points.
bool Holds(const deviation &d)
{
    return d.points > 0 && d.within >= std::ceil(0.999 * d.points);
}

} // namespace

bounded_simplify SimplifyWithinBound(mesh &m, double bound, double reach, int attempts)
{
    bounded_simplify r;
    const mesh full = m;
    const mesh_measures before = MeasureMesh(full);
    const long long pinched_before = CountNonmanifoldVertices(full);
    // meshoptimizer's error is a weighted mean of squared distances to planes, which
    // lets a vertex slide far along a spike or a thin fold; aimed at 70 % of the bound, few
    // points stray past it, and those are held on the next attempt.
    r.target = 0.7 * bound;
    std::vector<char> forced;
    // Every attempt is measured against the same full surface: its triangles bucketed once,
    // when there is a reduced surface to measure.
    bucketed_surface full_surface;
    for (;;) {
        m = full;
        r.result = SimplifyInSlabs(m, r.target, forced);
        r.attempts++;
        // Measured before the unused vertices go, while m's vertices are still full's.
        if (!full_surface.grid && m.TriangleCount() > 0)
            full_surface = BucketSurface(full, reach);
        std::vector<float> ahead = m.TriangleCount() > 0 ? MeasureSampleDistances(m, full_surface) : std::vector<float>();
        std::vector<float> back;
        if (m.TriangleCount() > 0)
            back = MeasureDistances(full.positions.data(), full.VertexCount(), m, reach);
        else
            back.assign((size_t)full.VertexCount(), std::numeric_limits<float>::infinity());
        // Where either strays past the bound, the next attempt holds the full mesh's
        // triangles as they are: around the reduced triangle whose sample strayed, and around
        // the full vertex that lies too far from the reduced surface.
        if (forced.empty())
            forced.assign((size_t)full.VertexCount(), 0);
        long long far = 0;
        for (size_t i = 0; i < ahead.size(); i++)
            if (!(ahead[i] <= bound)) {
                const uint32_t *c = &m.indices[3 * (i / 4)];
                forced[c[0]] = forced[c[1]] = forced[c[2]] = 1, far++;
            }
        for (size_t v = 0; v < back.size(); v++)
            if (!(back[v] <= bound))
                forced[v] = 1, far++;
        // Each slab is whole on its own; two slabs that made the same new edge across their
        // cut put it in more than two triangles, and the next attempt holds it there.
        const std::vector<char> broken = FindBrokenVertices(m);
        for (size_t v = 0; v < broken.size(); v++)
            if (broken[v])
                forced[v] = 1, far++;
        r.measured = SummariseDistances(ahead, bound);
        r.measured_back = SummariseDistances(back, bound);
        DropUnusedVertices(m);
        const mesh_measures after = MeasureMesh(m);
        r.whole = after.pieces == before.pieces && after.boundary_edges == before.boundary_edges &&
                  after.nonmanifold_edges <= before.nonmanifold_edges &&
                  CountNonmanifoldVertices(m) <= pinched_before;
        r.held = r.whole && Holds(r.measured) && Holds(r.measured_back);
        // A whole mesh with 99.9 % of both measures within the bound ends it.
        if ((r.whole && (far == 0 || r.held)) || r.attempts >= attempts || full.indices.empty() || m.indices.empty())
            break;
        if (!r.whole && far == 0)  // broken where no vertex shows it: aim lower
            r.target *= 0.7;
    }
    if (!r.held && !full.indices.empty()) {
        // A mesh that is not whole, or strays past the bound, is not written as if it were.
        m = full;
        r.kept_full = true;
    }
    return r;
}
