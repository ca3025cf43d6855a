// Simplification by edge collapse, every removed vertex kept within the bound of the reduced surface.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"
#include "mesh/point.h"

namespace {

// The sum of squared distances to planes, each weighted by its triangle's area: a collapse's
// cost, which orders the collapses (the bound itself is checked on real distances).
struct quadric {
    double xx = 0, xy = 0, xz = 0, xw = 0, yy = 0, yz = 0, yw = 0, zz = 0, zw = 0, ww = 0;
};

void AddQuadric(quadric &q, const quadric &o)
{
    q.xx += o.xx, q.xy += o.xy, q.xz += o.xz, q.xw += o.xw, q.yy += o.yy;
    q.yz += o.yz, q.yw += o.yw, q.zz += o.zz, q.zw += o.zw, q.ww += o.ww;
}

// The plane of triangle a, b, c, weighted by its area.
quadric TriangleQuadric(point a, point b, point c)
{
    quadric q;
    point n = Cross(Sub(b, a), Sub(c, a));
    const double twice_area = std::sqrt(Dot(n, n));
    if (!(twice_area > 0))
        return q;
    n = {n.x / twice_area, n.y / twice_area, n.z / twice_area};
    const double d = -Dot(n, a), w = twice_area / 2;
    q.xx = w * n.x * n.x, q.xy = w * n.x * n.y, q.xz = w * n.x * n.z, q.xw = w * n.x * d;
    q.yy = w * n.y * n.y, q.yz = w * n.y * n.z, q.yw = w * n.y * d;
    q.zz = w * n.z * n.z, q.zw = w * n.z * d, q.ww = w * d * d;
    return q;
}

double QuadricError(const quadric &q, point p)
{
    return q.xx * p.x * p.x + 2 * q.xy * p.x * p.y + 2 * q.xz * p.x * p.z + 2 * q.xw * p.x + q.yy * p.y * p.y +
           2 * q.yz * p.y * p.z + 2 * q.yw * p.y + q.zz * p.z * p.z + 2 * q.zw * p.z + q.ww;
}

// 4 sqrt(3) area / (sum of squared edges): 1 for an equilateral triangle, 0 for a flat one.
double Compactness(point a, point b, point c)
{
    const point n = Cross(Sub(b, a), Sub(c, a));
    const point ab = Sub(b, a), bc = Sub(c, b), ca = Sub(a, c);
    const double edges = Dot(ab, ab) + Dot(bc, bc) + Dot(ca, ca);
    return edges > 0 ? 2 * std::sqrt(3.0) * std::sqrt(Dot(n, n)) / edges : 0;
}

// What every slab reads: the whole simplification's state between rounds.
struct collapse_state {
    const mesh *full;                  // positions and normals, by the full mesh's vertex
    const bucketed_surface *surface;   // full, for the reduced triangles' points
    double bound, bound2;              // the bound and its square, a little inside so that the
                                       // measured distance, rounded, is within it too
    std::vector<uint32_t> indices;     // the triangles now
    std::vector<uint32_t> point_first; // triangle t's removed vertices are points[point_first[t] ..
    std::vector<uint32_t> points;      //   point_first[t + 1] - 1]: it is their nearest, within the bound
    std::vector<char> fixed;           // by vertex: never removed (open edges, a surface broken there, held)
    std::vector<uint32_t> slot;        // by vertex: its quadric's place in quadrics once it has one
    std::vector<quadric> quadrics;
};

// One slab's result: its triangles with their points, and its vertices' quadrics.
struct slab_result {
    std::vector<uint32_t> indices, point_first{0}, points;
    std::vector<std::pair<uint32_t, quadric>> quadrics;
    double farthest2 = 0;  // the largest squared distance of a point from its triangle
};

// Collapses the triangles `part` of the state, a slab, as far as the bound allows. Vertices
// `shared` (used by other slabs too) and fixed ones stay; no collapse adds an edge between two
// shared vertices, which another slab could add as well, so the slabs' results join into a
// manifold surface without seeing each other. Every collapse keeps the surface manifold (the
// link condition: u and v share no neighbour but the two across their edge), never turns a
// triangle over or makes it much thinner than it was, and keeps every removed vertex within
// the bound of a triangle near it.
class slab_collapse {
public:
    slab_collapse(const collapse_state &s, const std::vector<uint32_t> &part, const std::vector<char> &shared)
        : s_(s), full_(*s.full)
    {
        for (uint32_t t : part)
            global_.insert(global_.end(), &s.indices[3 * (size_t)t], &s.indices[3 * (size_t)t] + 3);
        std::sort(global_.begin(), global_.end());
        global_.erase(std::unique(global_.begin(), global_.end()), global_.end());
        const size_t nv = global_.size(), nt = part.size();
        position_.resize(nv), star_.resize(nv), locked_.resize(nv), shared_.resize(nv);
        quadric_.resize(nv);
        for (size_t v = 0; v < nv; v++) {
            const uint32_t g = global_[v];
            position_[v] = VertexPoint(full_, g);
            locked_[v] = s.fixed[g] || shared[g];
            shared_[v] = shared[g];
            if (s.slot[g] != UINT32_MAX)
                quadric_[v] = s.quadrics[s.slot[g]];
        }
        triangles_.resize(nt), points_.resize(nt), alive_.assign(nt, 1);
        const bool fresh = s.quadrics.empty();
        for (size_t t = 0; t < nt; t++) {
            const size_t g = part[t];
            for (int k = 0; k < 3; k++) {
                triangles_[t][k] = Local(s.indices[3 * g + k]);
                star_[triangles_[t][k]].push_back((uint32_t)t);
            }
            points_[t].assign(s.points.begin() + s.point_first[g], s.points.begin() + s.point_first[g + 1]);
            if (fresh) {  // the first round: each vertex's quadric from the triangles around it
                const auto &c = triangles_[t];
                const quadric q = TriangleQuadric(position_[c[0]], position_[c[1]], position_[c[2]]);
                for (int k = 0; k < 3; k++)
                    AddQuadric(quadric_[c[k]], q);
            }
        }
    }

    // Collapses in passes: each pass orders every vertex by its cheapest collapse and makes
    // them in that order, none next to one already made in the pass (its cost has changed),
    // until a pass finds few left. Cheaper than a queue kept in order after every collapse.
    void Run()
    {
        const size_t nv = global_.size();
        std::vector<uint32_t> touched(nv, 0);  // the pass that last changed a vertex's neighbourhood
        for (uint32_t pass = 1;; pass++) {
            order_.clear();
            size_t live = 0;
            for (uint32_t u = 0; u < nv; u++) {
                if (star_[u].empty())
                    continue;
                live++;
                if (locked_[u])
                    continue;
                Neighbours(u, around_);
                double best = std::numeric_limits<double>::infinity();
                for (uint32_t w : around_)
                    best = std::min(best, Cost(u, w));
                order_.push_back({best, u});
            }
            std::sort(order_.begin(), order_.end());
            size_t collapsed = 0;
            for (const auto &o : order_) {
                const uint32_t u = o.second;
                if (touched[u] == pass)
                    continue;
                Neighbours(u, around_);
                choices_.clear();
                for (uint32_t w : around_)
                    if (touched[w] != pass)
                        choices_.push_back({Cost(u, w), w});
                std::sort(choices_.begin(), choices_.end());
                for (const auto &c : choices_)
                    if (Collapse(u, c.second)) {
                        collapsed++;
                        touched[c.second] = pass;
                        for (uint32_t w : near_u_)
                            touched[w] = pass;
                        break;
                    }
            }
            if (collapsed * 100 < live)
                break;
        }
    }

    void Take(slab_result &out)
    {
        for (size_t t = 0; t < triangles_.size(); t++) {
            if (!alive_[t])
                continue;
            for (int k = 0; k < 3; k++)
                out.indices.push_back(global_[triangles_[t][k]]);
            out.points.insert(out.points.end(), points_[t].begin(), points_[t].end());
            out.point_first.push_back((uint32_t)out.points.size());
            for (uint32_t p : points_[t]) {
                const auto &c = triangles_[t];
                out.farthest2 = std::max(out.farthest2, DistanceSquared(VertexPoint(full_, p), position_[c[0]],
                                                                        position_[c[1]], position_[c[2]]));
            }
        }
        for (size_t v = 0; v < global_.size(); v++)
            if (!star_[v].empty())
                out.quadrics.push_back({global_[v], quadric_[v]});
    }

private:
    uint32_t Local(uint32_t g) const
    {
        return (uint32_t)(std::lower_bound(global_.begin(), global_.end(), g) - global_.begin());
    }

    double Cost(uint32_t u, uint32_t v) const
    {
        quadric q = quadric_[u];
        AddQuadric(q, quadric_[v]);
        const point d = Sub(position_[u], position_[v]);
        // Flat collapses cost nothing by their planes; the shorter edge goes first among them.
        return std::max(0.0, QuadricError(q, position_[v])) + 1e-9 * Dot(d, d);
    }

    // v's neighbours, sorted.
    void Neighbours(uint32_t v, std::vector<uint32_t> &out) const
    {
        out.clear();
        for (uint32_t t : star_[v])
            for (int k = 0; k < 3; k++)
                if (triangles_[t][k] != v)
                    out.push_back(triangles_[t][k]);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

    bool Collapse(uint32_t u, uint32_t v)
    {
        const std::vector<uint32_t> &su = star_[u];
        // The two triangles across the edge, and their third corners.
        uint32_t across[2], opposite[2];
        int n = 0;
        for (uint32_t t : su) {
            const auto &c = triangles_[t];
            if (c[0] != v && c[1] != v && c[2] != v)
                continue;
            if (n == 2)
                return false;
            across[n] = t;
            opposite[n] = c[0] != u && c[0] != v ? c[0] : c[1] != u && c[1] != v ? c[1] : c[2];
            n++;
        }
        if (n != 2 || opposite[0] == opposite[1])
            return false;
        Neighbours(u, near_u_);
        Neighbours(v, near_v_);
        int common = 0;
        for (uint32_t w : near_u_)
            if (std::binary_search(near_v_.begin(), near_v_.end(), w)) {
                if (w != opposite[0] && w != opposite[1])
                    return false;
                common++;
            }
        if (common != 2)
            return false;
        if (shared_[v])
            for (uint32_t w : near_u_)
                if (w != v && shared_[w] && !std::binary_search(near_v_.begin(), near_v_.end(), w))
                    return false;
        // The triangles that move with u, as they would be.
        moved_.clear();
        for (uint32_t t : su) {
            if (t == across[0] || t == across[1])
                continue;
            std::array<uint32_t, 3> c = triangles_[t];
            const point o = Cross(Sub(position_[c[1]], position_[c[0]]), Sub(position_[c[2]], position_[c[0]]));
            const double before = Compactness(position_[c[0]], position_[c[1]], position_[c[2]]);
            for (int k = 0; k < 3; k++)
                if (c[k] == u)
                    c[k] = v;
            const point a = position_[c[0]], b = position_[c[1]], d = position_[c[2]];
            const point nn = Cross(Sub(b, a), Sub(d, a));
            const double len = std::sqrt(Dot(nn, nn));
            if (!(len > 0) || Dot(nn, o) <= 0)
                return false;
            const double after = Compactness(a, b, d);
            if (after < 0.05 && after < before)
                return false;
            if (!full_.normals.empty()) {
                // The surface's own normals at the corners: a triangle that faces far from them
                // would shade wrong and may fold over its neighbours.
                point sum = {0, 0, 0};
                for (int k = 0; k < 3; k++) {
                    const float *f = &full_.normals[3 * (size_t)global_[c[k]]];
                    sum = {sum.x + f[0], sum.y + f[1], sum.z + f[2]};
                }
                const double s = std::sqrt(Dot(sum, sum));
                if (s > 0 && Dot(nn, sum) < 0.3 * len * s)
                    return false;
            }
            moved_.push_back({t, c});
        }
        // Every point that lay on u's triangles, and u itself, within the bound of one of the
        // triangles around v after the collapse.
        homes_.clear();
        for (const auto &m : moved_)
            homes_.push_back({m.corners[0], m.corners[1], m.corners[2]});
        home_triangle_.clear();
        for (const auto &m : moved_)
            home_triangle_.push_back(m.t);
        for (uint32_t t : star_[v])
            if (t != across[0] && t != across[1]) {
                homes_.push_back(triangles_[t]);
                home_triangle_.push_back(t);
            }
        placed_.clear();
        auto place = [&](uint32_t g) {
            const point p = VertexPoint(full_, g);
            double best = std::numeric_limits<double>::infinity();
            size_t at = 0;
            for (size_t h = 0; h < homes_.size(); h++) {
                const auto &c = homes_[h];
                const double d = DistanceSquared(p, position_[c[0]], position_[c[1]], position_[c[2]]);
                if (d < best)
                    best = d, at = h;
            }
            if (!(best <= s_.bound2))
                return false;
            placed_.push_back({g, home_triangle_[at]});
            return true;
        };
        if (!place(global_[u]))
            return false;
        for (uint32_t t : su)
            for (uint32_t g : points_[t])
                if (!place(g))
                    return false;
        // The points the reduced surface is measured by, on the triangles that change: their
        // centroids and their new edges' midpoints, computed as the measure computes them.
        for (const auto &m : moved_) {
            const point a = position_[m.corners[0]], b = position_[m.corners[1]], c = position_[m.corners[2]];
            if (!IsNearSurface(*s_.surface, {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3},
                               s_.bound))
                return false;
            for (uint32_t w : m.corners)
                if (w != v && !std::binary_search(near_v_.begin(), near_v_.end(), w)) {
                    const point p = position_[v], q = position_[w];
                    if (!IsNearSurface(*s_.surface, {(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}, s_.bound))
                        return false;
                }
        }
        // Apply.
        for (uint32_t t : across) {
            alive_[t] = 0;
            for (uint32_t c : triangles_[t])
                if (c != u) {
                    std::vector<uint32_t> &s = star_[c];
                    s.erase(std::find(s.begin(), s.end(), t));
                }
            points_[t].clear();
        }
        for (const auto &m : moved_) {
            triangles_[m.t] = m.corners;
            star_[v].push_back(m.t);
            points_[m.t].clear();
        }
        star_[u].clear();
        for (const auto &p : placed_)
            points_[p.second].push_back(p.first);
        AddQuadric(quadric_[v], quadric_[u]);
        return true;
    }

    struct moved_triangle {
        uint32_t t;
        std::array<uint32_t, 3> corners;
    };

    const collapse_state &s_;
    const mesh &full_;
    std::vector<uint32_t> global_;  // local vertex -> the full mesh's
    std::vector<point> position_;
    std::vector<std::vector<uint32_t>> star_;  // a vertex's live triangles
    std::vector<char> locked_, shared_;
    std::vector<quadric> quadric_;
    std::vector<std::array<uint32_t, 3>> triangles_;
    std::vector<std::vector<uint32_t>> points_;  // a triangle's removed vertices, the full mesh's numbers
    std::vector<char> alive_;
    std::vector<std::pair<double, uint32_t>> order_, choices_;
    // Scratch of one collapse.
    std::vector<uint32_t> around_, near_u_, near_v_, home_triangle_;
    std::vector<moved_triangle> moved_;
    std::vector<std::array<uint32_t, 3>> homes_;
    std::vector<std::pair<uint32_t, uint32_t>> placed_;
};

// The triangles of the state in slabs across `axis` by centroid, cut at `cuts` (increasing).
std::vector<std::vector<uint32_t>> CutAt(const collapse_state &s, int axis, const std::vector<double> &cuts)
{
    std::vector<std::vector<uint32_t>> parts(cuts.size() + 1);
    const size_t nt = s.indices.size() / 3;
    for (size_t t = 0; t < nt; t++) {
        double c = 0;
        for (int k = 0; k < 3; k++)
            c += s.full->positions[3 * (size_t)s.indices[3 * t + k] + axis];
        parts[std::upper_bound(cuts.begin(), cuts.end(), c / 3) - cuts.begin()].push_back((uint32_t)t);
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const std::vector<uint32_t> &p) { return p.empty(); }),
                parts.end());
    return parts;
}

// One round: every slab collapsed side by side, then joined into the state.
void CollapseInSlabs(collapse_state &s, const std::vector<std::vector<uint32_t>> &parts)
{
    const size_t nv = s.full->positions.size() / 3;
    // Shared: used by triangles of two slabs.
    std::vector<uint32_t> first_part(nv, UINT32_MAX);
    std::vector<char> shared(nv, 0);
    for (size_t p = 0; p < parts.size(); p++)
        for (uint32_t t : parts[p])
            for (int k = 0; k < 3; k++) {
                uint32_t &f = first_part[s.indices[3 * (size_t)t + k]];
                if (f == UINT32_MAX)
                    f = (uint32_t)p;
                else if (f != p)
                    shared[s.indices[3 * (size_t)t + k]] = 1;
            }
    std::vector<slab_result> results(parts.size());
    ParallelFor((long long)parts.size(), [&](long long p) {
        slab_collapse c(s, parts[p], shared);
        c.Run();
        c.Take(results[p]);
    });
    s.indices.clear(), s.points.clear(), s.point_first.assign(1, 0);
    std::vector<quadric> quadrics;
    std::fill(s.slot.begin(), s.slot.end(), UINT32_MAX);
    for (slab_result &r : results) {
        s.indices.insert(s.indices.end(), r.indices.begin(), r.indices.end());
        const uint32_t base = (uint32_t)s.points.size();
        for (size_t i = 1; i < r.point_first.size(); i++)
            s.point_first.push_back(base + r.point_first[i]);
        s.points.insert(s.points.end(), r.points.begin(), r.points.end());
        // A shared vertex's quadric is the sum of its slabs' parts.
        for (const auto &q : r.quadrics) {
            uint32_t &at = s.slot[q.first];
            if (at == UINT32_MAX) {
                at = (uint32_t)quadrics.size();
                quadrics.push_back(q.second);
            } else {
                AddQuadric(quadrics[at], q.second);
            }
        }
        r = slab_result();
    }
    s.quadrics.swap(quadrics);
}

// Vertices no collapse may remove: those on an open edge (so that it stays where it is),
// those where the surface is broken already, and `held` ones with the full mesh's triangles
// around them.
std::vector<char> FindFixedVertices(const mesh &m, const std::vector<char> &held)
{
    const long long nv = m.VertexCount();
    vertex_triangles vt;
    ListVertexTriangles(m.indices.data(), (size_t)m.TriangleCount(), (size_t)nv, vt);
    std::vector<char> fixed(nv, 0);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        vertex_star s;
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            fixed[v] = ReadStar(m.indices.data(), vt, (uint32_t)v, s) || !s.boundary.empty();
    });
    if (!held.empty())
        for (long long v = 0; v < nv; v++)
            if (held[v])
                for (uint32_t i = vt.first[v]; i < vt.first[v + 1]; i++)
                    for (int k = 0; k < 3; k++)
                        fixed[m.indices[3 * (size_t)vt.list[i] + k]] = 1;
    return fixed;
}

// SimplifyMesh with the full mesh's triangles held around vertices `held` (by m's vertex;
// empty for none), m's points measured against `surface` (m's own triangles, bucketed with a
// reach of at least the bound), and m's vertices left as they are numbered, used or not.
simplify_result CollapseWithin(mesh &m, double bound, const std::vector<char> &held, const bucketed_surface &surface)
{
    simplify_result r;
    r.triangles_before = m.TriangleCount();
    if (m.indices.empty())
        return r;
    collapse_state s;
    s.full = &m;
    s.surface = &surface;
    s.bound = bound * (1 - 1e-6);
    s.bound2 = s.bound * s.bound;
    s.indices = m.indices;
    s.point_first.assign((size_t)m.TriangleCount() + 1, 0);
    s.fixed = FindFixedVertices(m, held);
    s.slot.assign((size_t)m.VertexCount(), UINT32_MAX);
    // A large mesh is cut into slabs across its longest axis, collapsed side by side, then cut
    // again halfway between the first cuts so that their seams collapse too. The slab count
    // follows the size alone, so the result does not depend on the thread count.
    const mesh_box box = MeasureBox(m);
    int axis = 0;
    for (int a = 1; a < 3; a++)
        if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis])
            axis = a;
    const long long nt = m.TriangleCount();
    const int slabs = (int)std::min<long long>(64, std::max<long long>(1, nt / 100000));
    // The first cuts at equal counts of centroids, found in 65536 bins along the axis.
    std::vector<double> cuts;
    if (slabs > 1) {
        const int bins = 1 << 16;
        const double lo = box.lo[axis], width = std::max(box.hi[axis] - lo, 1e-30);
        std::vector<long long> count(bins, 0);
        for (long long t = 0; t < nt; t++) {
            double c = 0;
            for (int k = 0; k < 3; k++)
                c += m.positions[3 * (size_t)m.indices[3 * t + k] + axis];
            count[(size_t)std::min<double>(bins - 1, std::max(0.0, std::floor((c / 3 - lo) / width * bins)))]++;
        }
        long long below = 0;
        for (int b = 0; b < bins && (int)cuts.size() < slabs - 1; b++) {
            below += count[b];
            if ((double)below >= (double)(cuts.size() + 1) * (double)nt / slabs)
                cuts.push_back(lo + (b + 1) * width / bins);
        }
    }
    CollapseInSlabs(s, CutAt(s, axis, cuts));
    if (!cuts.empty()) {
        std::vector<double> between;
        between.push_back((box.lo[axis] + cuts.front()) / 2);
        for (size_t k = 0; k + 1 < cuts.size(); k++)
            between.push_back((cuts[k] + cuts[k + 1]) / 2);
        between.push_back((cuts.back() + box.hi[axis]) / 2);
        CollapseInSlabs(s, CutAt(s, axis, between));
    }
    // The largest distance of a removed vertex from its triangle.
    double farthest2 = 0;
    for (size_t t = 0; t + 1 < s.point_first.size(); t++)
        for (uint32_t i = s.point_first[t]; i < s.point_first[t + 1]; i++)
            farthest2 = std::max(farthest2,
                                 DistanceSquared(VertexPoint(m, s.points[i]), VertexPoint(m, s.indices[3 * t]),
                                                 VertexPoint(m, s.indices[3 * t + 1]), VertexPoint(m, s.indices[3 * t + 2])));
    r.estimate = std::sqrt(farthest2);
    m.indices.swap(s.indices);
    r.triangles_after = m.TriangleCount();
    return r;
}

} // namespace

simplify_result SimplifyMesh(mesh &m, double target_error)
{
    simplify_result r;
    if (!m.indices.empty()) {
        const mesh full = m;
        r = CollapseWithin(m, target_error, {}, BucketSurface(full, 2 * target_error));
    }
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
    // Every removed vertex is within the bound by construction; a point of a reduced triangle
    // can still lie past it (across a fold the triangle spans), and the next attempt holds the
    // full mesh's triangles around it.
    r.target = bound;
    std::vector<char> held;
    const bucketed_surface full_surface = BucketSurface(full, reach);
    for (;;) {
        m = full;
        r.result = CollapseWithin(m, r.target, held, full_surface);
        r.attempts++;
        std::vector<float> ahead = m.TriangleCount() > 0 ? MeasureSampleDistances(m, full_surface) : std::vector<float>();
        std::vector<float> back;
        if (m.TriangleCount() > 0)
            back = MeasureDistances(full.positions.data(), full.VertexCount(), m, reach);
        else
            back.assign((size_t)full.VertexCount(), std::numeric_limits<float>::infinity());
        if (held.empty())
            held.assign((size_t)full.VertexCount(), 0);
        long long far = 0;
        for (size_t i = 0; i < ahead.size(); i++)
            if (!(ahead[i] <= bound)) {
                const uint32_t *c = &m.indices[3 * (i / 4)];
                held[c[0]] = held[c[1]] = held[c[2]] = 1, far++;
            }
        for (size_t v = 0; v < back.size(); v++)
            if (!(back[v] <= bound))
                held[v] = 1, far++;
        r.measured = SummariseDistances(ahead, bound);
        r.measured_back = SummariseDistances(back, bound);
        DropUnusedVertices(m);
        const mesh_measures after = MeasureMesh(m);
        r.whole = after.pieces == before.pieces && after.boundary_edges == before.boundary_edges &&
                  after.nonmanifold_edges <= before.nonmanifold_edges &&
                  CountNonmanifoldVertices(m) <= pinched_before;
        r.held = r.whole && Holds(r.measured) && Holds(r.measured_back);
        if ((r.whole && far == 0) || r.attempts >= attempts || full.indices.empty() || m.indices.empty())
            break;
    }
    if (!r.held && !full.indices.empty()) {
        // A mesh that is not whole, or strays past the bound, is not written as if it were.
        m = full;
        r.kept_full = true;
    }
    return r;
}
