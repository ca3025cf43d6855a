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

// The smallest float at least x: a distance kept as a float and added to again stays an
// upper bound.
float FloatAbove(double x)
{
    const float f = (float)x;
    return (double)f >= x ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// 4 sqrt(3) area / (sum of squared edges): 1 for an equilateral triangle, 0 for a flat one.
double Compactness(point a, point b, point c)
{
    const point n = Cross(Sub(b, a), Sub(c, a));
    const point ab = Sub(b, a), bc = Sub(c, b), ca = Sub(a, c);
    const double edges = Dot(ab, ab) + Dot(bc, bc) + Dot(ca, ca);
    return edges > 0 ? 2 * std::sqrt(3.0) * std::sqrt(Dot(n, n)) / edges : 0;
}

// What every block reads: the whole simplification's state between rounds.
struct collapse_state {
    const mesh *full;                  // positions and normals, by the full mesh's vertex
    const bucketed_surface *surface;   // full, for the reduced triangles' points
    const vertex_triangles *around;    // full's triangles around each of its vertices
    double bound, bound2;              // the bound and its square, a little inside so that the
                                       // measured distance, rounded, is within it too
    mesh_array<uint32_t> indices;      // the triangles now
    std::vector<uint32_t> point_first; // triangle t's removed vertices are points[point_first[t] ..
    std::vector<uint32_t> points;      //   point_first[t + 1] - 1], each within the bound of it
    std::vector<char> fixed;           // by vertex: never removed (open edges, a surface broken there, held)
    std::vector<char> seams;           // empty, or by vertex: near the seams of the round before;
                                       // the others were settled in it and stay
    std::vector<uint32_t> slot;        // by vertex: its quadric's place in quadrics once it has one
    std::vector<quadric> quadrics;
};

// One block's result: its triangles with their points, and its vertices' quadrics.
struct block_result {
    std::vector<uint32_t> indices, point_first{0}, points;
    std::vector<std::pair<uint32_t, quadric>> quadrics;
};

// Collapses the triangles `part` of the state, a block, as far as the bound allows. Vertices
// `shared` (used by other blocks too) and fixed ones stay; no collapse adds an edge between two
// shared vertices, which another block could add as well, so the blocks' results join into a
// manifold surface without seeing each other. Every collapse keeps the surface manifold (the
// link condition: u and v share no neighbour but the two across their edge), never turns a
// triangle over or makes it much thinner than it was, and keeps every removed vertex within
// the bound of a triangle near it.
class block_collapse {
public:
    block_collapse(const collapse_state &s, const std::vector<uint32_t> &part, const std::vector<char> &shared)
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
            if (!full_.normals.empty())
                normal_.push_back(PointAt(&full_.normals[3 * (size_t)g]));
            locked_[v] = s.fixed[g] || shared[g] || (!s.seams.empty() && !s.seams[g]);
            shared_[v] = shared[g];
            if (s.slot[g] != UINT32_MAX)
                quadric_[v] = s.quadrics[s.slot[g]];
        }
        triangles_.resize(nt), points_.resize(nt), alive_.assign(nt, 1);
        for (auto &star : star_)
            star.reserve(8);
        const bool fresh = s.quadrics.empty();
        for (size_t t = 0; t < nt; t++) {
            const size_t g = part[t];
            for (int k = 0; k < 3; k++) {
                triangles_[t][k] = Local(s.indices[3 * g + k]);
                star_[triangles_[t][k]].push_back((uint32_t)t);
            }
            for (uint32_t i = s.point_first[g]; i < s.point_first[g + 1]; i++)
                points_[t].push_back(AddPoint(VertexPoint(full_, s.points[i]), s.points[i]));
            if (fresh) {  // the first round: each vertex's quadric from the triangles around it
                const auto &c = triangles_[t];
                const quadric q = TriangleQuadric(position_[c[0]], position_[c[1]], position_[c[2]]);
                for (int k = 0; k < 3; k++)
                    AddQuadric(quadric_[c[k]], q);
            }
        }
    }

    // Collapses in passes: each pass orders the vertices by their cheapest collapse and makes
    // them in that order, none next to one already made in the pass (its cost has changed),
    // until a pass finds few left. Cheaper than a queue kept in order after every collapse. A
    // vertex none of whose collapses passed is settled until a collapse near it changes what
    // they would do. A vertex is ordered by its cheapest collapse when it was last looked at:
    // working them all out again after every pass took a third of the time.
    void Run()
    {
        const size_t nv = global_.size();
        std::vector<uint32_t> touched(nv, 0);  // the pass that last changed a vertex's neighbourhood
        std::vector<char> settled(nv, 0);
        std::vector<double> cheapest(nv, 0);
        for (uint32_t pass = 1;; pass++) {
            order_.clear();
            size_t live = 0;
            for (uint32_t u = 0; u < nv; u++) {
                if (star_[u].empty())
                    continue;
                live++;
                if (locked_[u] || settled[u])
                    continue;
                if (pass == 1) {
                    Neighbours(u, around_);
                    double best = std::numeric_limits<double>::infinity();
                    for (uint32_t w : around_)
                        best = std::min(best, Cost(u, w));
                    cheapest[u] = best;
                }
                order_.push_back({cheapest[u], u});
            }
            std::sort(order_.begin(), order_.end());
            size_t collapsed = 0;
            for (const auto &o : order_) {
                const uint32_t u = o.second;
                if (touched[u] == pass)
                    continue;
                Neighbours(u, near_u_);
                choices_.clear();
                bool skipped = false;
                for (uint32_t w : near_u_)
                    if (touched[w] != pass)
                        choices_.push_back({Cost(u, w), w});
                    else
                        skipped = true;
                // The three cheapest: past them, a collapse rarely passes where they did not.
                std::sort(choices_.begin(), choices_.end());
                choices_.resize(std::min<size_t>(choices_.size(), 3));
                if (!choices_.empty())
                    cheapest[u] = choices_[0].first;
                bool done = false;
                for (const auto &c : choices_)
                    if (Collapse(u, c.second)) {
                        collapsed++, done = true;
                        for (const std::vector<uint32_t> *near : {&near_u_, &near_v_})
                            for (uint32_t w : *near)
                                touched[w] = pass, settled[w] = 0;
                        touched[c.second] = pass, settled[c.second] = 0;
                        break;
                    }
                settled[u] = !done && !skipped;
            }
            if (collapsed * 1000 <= live)
                break;
        }
    }

    // Appends the block's triangles and points to out, and its vertices' quadrics when
    // another round needs them.
    void Take(block_result &out, bool quadrics)
    {
        for (size_t t = 0; t < triangles_.size(); t++) {
            if (!alive_[t])
                continue;
            for (int k = 0; k < 3; k++)
                out.indices.push_back(global_[triangles_[t][k]]);
            for (uint32_t p : points_[t])
                out.points.push_back(point_global_[p]);
            out.point_first.push_back((uint32_t)out.points.size());
        }
        for (size_t v = 0; v < global_.size() && quadrics; v++)
            if (!star_[v].empty())
                out.quadrics.push_back({global_[v], quadric_[v]});
    }

private:
    uint32_t AddPoint(const point &p, uint32_t g)
    {
        point_at_.push_back(p);
        point_global_.push_back(g);
        point_far_.push_back(std::numeric_limits<float>::infinity());  // not known yet
        return (uint32_t)point_at_.size() - 1;
    }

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
        // Every neighbour is the corner after v in one triangle, or before it at an open edge;
        // a handful, sorted by insertion.
        const std::vector<uint32_t> &star = star_[v];
        out.resize(2 * star.size());
        uint32_t *o = out.data();
        size_t n = 0;
        for (uint32_t t : star)
            for (uint32_t w : triangles_[t]) {
                if (w == v)
                    continue;
                size_t i = n;
                while (i > 0 && o[i - 1] > w)
                    i--;
                if (i > 0 && o[i - 1] == w)
                    continue;
                for (size_t j = n; j > i; j--)
                    o[j] = o[j - 1];
                o[i] = w, n++;
            }
        out.resize(n);
    }

    // near_u_ holds u's neighbours.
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
            const point a0 = position_[c[0]], b0 = position_[c[1]], d0 = position_[c[2]];
            const point o = Cross(Sub(b0, a0), Sub(d0, a0));
            for (int k = 0; k < 3; k++)
                if (c[k] == u)
                    c[k] = v;
            const point a = position_[c[0]], b = position_[c[1]], d = position_[c[2]];
            const point nn = Cross(Sub(b, a), Sub(d, a));
            const double len = std::sqrt(Dot(nn, nn));
            if (!(len > 0) || Dot(nn, o) <= 0)
                return false;
            const double after = Compactness(a, b, d);
            if (after < 0.05 && after < Compactness(a0, b0, d0))
                return false;
            if (!normal_.empty()) {
                // The surface's own normals at the corners: a triangle that faces far from them
                // would shade wrong and may fold over its neighbours.
                point sum = {0, 0, 0};
                for (int k = 0; k < 3; k++) {
                    const point &f = normal_[c[k]];
                    sum = {sum.x + f.x, sum.y + f.y, sum.z + f.z};
                }
                const double s = std::sqrt(Dot(sum, sum));
                if (s > 0 && Dot(nn, sum) < 0.3 * len * s)
                    return false;
            }
            // Three vertices in two triangles: the link condition lets that through only where
            // the triangle's other corners are the two across the edge (a tetrahedron).
            const bool across_both = (c[0] == opposite[0] || c[1] == opposite[0] || c[2] == opposite[0]) &&
                                     (c[0] == opposite[1] || c[1] == opposite[1] || c[2] == opposite[1]);
            if (across_both)
                for (uint32_t other : star_[v]) {
                    const auto &e = triangles_[other];
                    int same = 0;
                    for (int i = 0; i < 3; i++)
                        same += e[i] == c[0] || e[i] == c[1] || e[i] == c[2];
                    if (same == 3 && other != across[0] && other != across[1])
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
        // Points by their local number; u, not one yet, as none. A point's own triangle, where it
        // moves with u, goes first: it is near the point more often than not.
        const point step_vector = Sub(position_[u], position_[v]);
        const double step = std::sqrt(Dot(step_vector, step_vector));
        auto place = [&](const point &p, uint32_t i, size_t first) {
            // Every point of a triangle that moves with u moves at most as far as u: a point
            // within the bound of its own triangle before by more than that stays within it.
            if (first < homes_.size() && i != UINT32_MAX && point_far_[i] + step <= s_.bound) {
                placed_.push_back({i, home_triangle_[first], FloatAbove(point_far_[i] + step)});
                return true;
            }
            double best = std::numeric_limits<double>::infinity();
            size_t at = 0;
            if (first < homes_.size()) {
                const auto &c = homes_[first];
                best = DistanceSquared(p, position_[c[0]], position_[c[1]], position_[c[2]]), at = first;
            }
            // The first within the bound: a point held by a triangle a little farther than the
            // nearest costs nothing until that triangle changes, and then the others are tried.
            for (size_t h = 0; h < homes_.size() && !(best <= s_.bound2); h++) {
                const auto &c = homes_[h];
                const double d = DistanceSquared(p, position_[c[0]], position_[c[1]], position_[c[2]]);
                if (d < best)
                    best = d, at = h;
            }
            if (!(best <= s_.bound2))
                return false;
            placed_.push_back({i, home_triangle_[at], FloatAbove(std::sqrt(best))});
            return true;
        };
        if (!place(position_[u], UINT32_MAX, SIZE_MAX))
            return false;
        for (uint32_t t : su) {
            size_t own = 0;
            while (own < moved_.size() && moved_[own].t != t)
                own++;
            for (uint32_t i : points_[t])
                if (!place(point_at_[i], i, own < moved_.size() ? own : SIZE_MAX))
                    return false;
        }
        // The points the reduced surface is measured by, on the triangles that change: their
        // centroids and their new edges' midpoints, computed as the measure computes them; and
        // on a triangle with an edge past twice the length that needs no search, the points
        // halfway from its centroid to its corners, where a large triangle bowed away from a
        // bumpy surface between the others (with them, at 0.25 voxel widths on the MRI head,
        // points sampled anywhere strayed past the bound 0.02 % of the time, not 0.04 %, and
        // 0.35 voxel widths at the most, not 0.46; on every changed triangle, no better). A full vertex near the point settles it
        // at once, or one of the full triangles around the nearest of them; the surface's
        // triangles bucketed otherwise.
        auto near = [&](point p) {
            double nearest = std::numeric_limits<double>::infinity();
            uint32_t g = UINT32_MAX;
            for (const auto &h : placed_) {
                const point d = Sub(p, h.point == UINT32_MAX ? position_[u] : point_at_[h.point]);
                const double d2 = Dot(d, d);
                if (d2 <= s_.bound2)
                    return true;
                if (d2 < nearest)
                    nearest = d2, g = h.point == UINT32_MAX ? global_[u] : point_global_[h.point];
            }
            if (g != UINT32_MAX) {
                const vertex_triangles &vt = *s_.around;
                for (uint32_t i = vt.first[g]; i < vt.first[g + 1]; i++) {
                    const uint32_t *c = &full_.indices[3 * (size_t)vt.list[i]];
                    if (DistanceSquared(p, VertexPoint(full_, c[0]), VertexPoint(full_, c[1]), VertexPoint(full_, c[2])) <=
                        s_.bound2)
                        return true;
                }
            }
            return IsNearSurface(*s_.surface, p, s_.bound);
        };
        for (const auto &m : moved_) {
            const point a = position_[m.corners[0]], b = position_[m.corners[1]], c = position_[m.corners[2]];
            // Every point of a triangle is within its longest edge / sqrt(3) of a corner, and
            // the corners are the full surface's own: a small triangle needs no search.
            const point ab = Sub(b, a), bc = Sub(c, b), ca = Sub(a, c);
            const double longest = std::max({Dot(ab, ab), Dot(bc, bc), Dot(ca, ca)});
            if (longest <= 3 * s_.bound2)
                continue;
            const point g = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
            if (!near(g))
                return false;
            if (longest > 12 * s_.bound2)  // twice the length that needs no search at all
                for (const point *k : {&a, &b, &c})
                    if (!near({(g.x + k->x) / 2, (g.y + k->y) / 2, (g.z + k->z) / 2}))
                        return false;
            for (uint32_t w : m.corners)
                if (w != v && !std::binary_search(near_v_.begin(), near_v_.end(), w)) {
                    const point p = position_[v], q = position_[w];
                    if (!near({(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}))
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
        for (const auto &p : placed_) {
            const uint32_t i = p.point == UINT32_MAX ? AddPoint(position_[u], global_[u]) : p.point;
            point_far_[i] = p.far;
            points_[p.triangle].push_back(i);
        }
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
    std::vector<point> normal_;                  // the full mesh's normals, when it has them
    std::vector<std::vector<uint32_t>> points_;  // a triangle's removed vertices, by local point
    std::vector<point> point_at_;                // a local point's position ...
    std::vector<uint32_t> point_global_;         // ... its vertex in the full mesh ...
    std::vector<float> point_far_;               // ... and how far at most from its triangle
    std::vector<char> alive_;
    std::vector<std::pair<double, uint32_t>> order_, choices_;
    // Scratch of one collapse.
    std::vector<uint32_t> around_, near_u_, near_v_, home_triangle_;
    std::vector<moved_triangle> moved_;
    std::vector<std::array<uint32_t, 3>> homes_;
    struct placed_point {
        uint32_t point, triangle;  // a local point (none for u) and its new triangle
        float far;                 // at most this far from it
    };
    std::vector<placed_point> placed_;
};

// The centroid of the state's triangle t on axis a, times 3.
double CentroidSum(const collapse_state &s, size_t t, int a)
{
    const float *p = s.full->positions.data();
    const uint32_t *c = &s.indices[3 * t];
    return (double)p[3 * (size_t)c[0] + a] + p[3 * (size_t)c[1] + a] + p[3 * (size_t)c[2] + a];
}

// The triangles of the state in blocks by centroid, cut on each axis at `cuts[axis]`
// (increasing); empty blocks left out. With seams, a triangle none of whose corners is near
// them goes to `rest` instead: nothing about it can change.
std::vector<std::vector<uint32_t>> CutAt(const collapse_state &s, const std::vector<double> cuts[3],
                                         std::vector<uint32_t> &rest)
{
    const size_t n[3] = {cuts[0].size() + 1, cuts[1].size() + 1, cuts[2].size() + 1};
    const long long nt = (long long)s.indices.size() / 3;
    std::vector<uint32_t> block(nt);
    ParallelFor(CountBlocks(nt), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++) {
            size_t at = 0;
            for (int a = 2; a >= 0; a--)
                at = at * n[a] + (size_t)(std::upper_bound(cuts[a].begin(), cuts[a].end(), CentroidSum(s, t, a) / 3) -
                                          cuts[a].begin());
            block[t] = (uint32_t)at;
        }
    });
    std::vector<std::vector<uint32_t>> parts(n[0] * n[1] * n[2]);
    rest.clear();
    for (long long t = 0; t < nt; t++) {
        const uint32_t *c = &s.indices[3 * t];
        if (s.seams.empty() || s.seams[c[0]] || s.seams[c[1]] || s.seams[c[2]])
            parts[block[t]].push_back((uint32_t)t);
        else
            rest.push_back((uint32_t)t);
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const std::vector<uint32_t> &p) { return p.empty(); }),
                parts.end());
    return parts;
}

// One round: every block collapsed side by side, then joined into the state, with the
// vertices' quadrics unless it is the last. The triangles `rest`, untouched, join after the
// blocks' (without their vertices' quadrics: only a last round leaves any). Returns the
// vertices the blocks shared.
std::vector<char> CollapseInBlocks(collapse_state &s, const std::vector<std::vector<uint32_t>> &parts,
                                   const std::vector<uint32_t> &rest, bool last)
{
    const long long nv = (long long)s.full->positions.size() / 3;
    // Shared: used by triangles of two blocks, or of a block and the rest (a block cannot see
    // the rest's edges either). The first block to reach a vertex claims it.
    scratch<uint32_t> first_part((size_t)nv);
    std::vector<char> shared(nv, 0);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            first_part[v] = UINT32_MAX;
    });
    ParallelFor((long long)parts.size() + 1, [&](long long p) {
        for (uint32_t t : p < (long long)parts.size() ? parts[p] : rest)
            for (int k = 0; k < 3; k++) {
                const uint32_t v = s.indices[3 * (size_t)t + k];
                uint32_t claimed = UINT32_MAX;
                if (!__atomic_compare_exchange_n(&first_part[v], &claimed, (uint32_t)p, false, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED) &&
                    claimed != (uint32_t)p)
                    __atomic_store_n(&shared[v], (char)1, __ATOMIC_RELAXED);
            }
    });
    std::vector<block_result> results(parts.size());
    // The largest blocks first, so that no thread is left with one when the others are done.
    std::vector<uint32_t> order(parts.size());
    for (size_t p = 0; p < parts.size(); p++)
        order[p] = (uint32_t)p;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return parts[a].size() > parts[b].size(); });
    ParallelFor((long long)parts.size(), [&](long long i) {
        const uint32_t p = order[i];
        block_collapse c(s, parts[p], shared);
        c.Run();
        c.Take(results[p], !last);
    });
    results.emplace_back();
    for (uint32_t t : rest) {
        block_result &r = results.back();
        r.indices.insert(r.indices.end(), &s.indices[3 * (size_t)t], &s.indices[3 * (size_t)t] + 3);
        r.points.insert(r.points.end(), s.points.begin() + s.point_first[t], s.points.begin() + s.point_first[t + 1]);
        r.point_first.push_back((uint32_t)r.points.size());
    }
    // Joined in block order, each block's triangles and points copied at their offsets.
    std::vector<size_t> triangle_at(results.size() + 1, 0), point_at(results.size() + 1, 0);
    for (size_t p = 0; p < results.size(); p++) {
        triangle_at[p + 1] = triangle_at[p] + results[p].indices.size() / 3;
        point_at[p + 1] = point_at[p] + results[p].points.size();
    }
    s.indices.resize(3 * triangle_at.back()), s.points.resize(point_at.back());
    s.point_first.resize(triangle_at.back() + 1);
    s.point_first[0] = 0;
    ParallelFor((long long)results.size(), [&](long long p) {
        const block_result &r = results[p];
        std::copy(r.indices.begin(), r.indices.end(), s.indices.begin() + 3 * (long)triangle_at[p]);
        std::copy(r.points.begin(), r.points.end(), s.points.begin() + (long)point_at[p]);
        for (size_t i = 1; i < r.point_first.size(); i++)
            s.point_first[triangle_at[p] + i] = (uint32_t)point_at[p] + r.point_first[i];
    });
    if (last) {
        s.quadrics.clear();
        return shared;
    }
    // A shared vertex's quadric is the sum of its blocks' parts.
    std::vector<quadric> quadrics;
    std::fill(s.slot.begin(), s.slot.end(), UINT32_MAX);
    for (block_result &r : results) {
        for (const auto &q : r.quadrics) {
            uint32_t &at = s.slot[q.first];
            if (at == UINT32_MAX) {
                at = (uint32_t)quadrics.size();
                quadrics.push_back(q.second);
            } else {
                AddQuadric(quadrics[at], q.second);
            }
        }
        r = block_result();
    }
    s.quadrics.swap(quadrics);
    return shared;
}

// What the collapses read of the full mesh, found once for every attempt.
struct full_surface {
    const mesh *full = nullptr;
    bucketed_surface surface;  // its triangles bucketed, with a reach of at least the bound
    vertex_triangles around;   // its triangles around each vertex
    std::vector<char> fixed;   // by vertex: on an open edge (which stays where it is), or where
                               // the surface is broken already
    long long pinched = 0;     // vertices whose triangles form more than one fan
};

full_surface ReadFullSurface(const mesh &m, double reach)
{
    full_surface f;
    f.full = &m;
    f.surface = BucketSurface(m, reach);
    const long long nv = m.VertexCount();
    ListVertexTriangles(m.indices.data(), (size_t)m.TriangleCount(), (size_t)nv, f.around);
    f.fixed.assign(nv, 0);
    std::vector<long long> pinched(CountBlocks(nv), 0);
    ParallelFor(CountBlocks(nv), [&](long long b) {
        vertex_star s;
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            f.fixed[v] = ReadStar(m.indices.data(), f.around, (uint32_t)v, s) || !s.boundary.empty();
            pinched[b] += s.fans > 1;
        }
    });
    for (long long n : pinched)
        f.pinched += n;
    return f;
}

// The largest distance of a removed vertex from its triangle: triangle t of `indices` (over
// m's vertices) holds points[point_first[t] .. point_first[t + 1] - 1].
double FarthestRemoved(const mesh &m, const mesh_array<uint32_t> &indices, const std::vector<uint32_t> &point_first,
                       const std::vector<uint32_t> &points)
{
    const long long kept = (long long)indices.size() / 3;
    std::vector<double> farthest(CountBlocks(kept), 0.0);
    ParallelFor(CountBlocks(kept), [&](long long b) {
        for (long long t = b * mesh_block; t < std::min(kept, (b + 1) * mesh_block); t++)
            for (uint32_t i = point_first[t]; i < point_first[t + 1]; i++)
                farthest[b] = std::max(farthest[b], DistanceSquared(VertexPoint(m, points[i]), VertexPoint(m, indices[3 * t]),
                                                                    VertexPoint(m, indices[3 * t + 1]),
                                                                    VertexPoint(m, indices[3 * t + 2])));
    });
    return farthest.empty() ? 0 : std::sqrt(*std::max_element(farthest.begin(), farthest.end()));
}

// SimplifyMesh of f's mesh into `indices` (over its vertices, as they are numbered), with the
// full mesh's triangles held as they are around vertices `held` (empty for none).
simplify_result CollapseWithin(const full_surface &f, double bound, const std::vector<char> &held,
                               mesh_array<uint32_t> &indices, std::vector<uint32_t> *point_first = nullptr,
                               std::vector<uint32_t> *points = nullptr)
{
    const mesh &m = *f.full;
    simplify_result r;
    r.triangles_before = m.TriangleCount();
    indices.clear();
    if (m.indices.empty())
        return r;
    collapse_state s;
    s.full = &m;
    s.surface = &f.surface;
    s.around = &f.around;
    s.bound = bound * (1 - 1e-6);
    s.bound2 = s.bound * s.bound;
    s.indices = m.indices;
    s.point_first.assign((size_t)m.TriangleCount() + 1, 0);
    s.fixed = f.fixed;
    for (size_t v = 0; v < held.size(); v++)
        if (held[v])
            for (uint32_t i = f.around.first[v]; i < f.around.first[v + 1]; i++)
                for (int k = 0; k < 3; k++)
                    s.fixed[m.indices[3 * (size_t)f.around.list[i] + k]] = 1;
    s.slot.assign((size_t)m.VertexCount(), UINT32_MAX);
    // A large mesh is cut into blocks, k on each axis, collapsed side by side, then cut again
    // halfway between the first cuts so that their seams collapse too. Blocks keep fewer of
    // their vertices on a cut than slabs of the same size would, and blocks of about 12,000
    // triangles keep a collapse's working set in a core's own cache: four times the size took
    // twice the time on the MRI head. k follows the size alone, so the result does not depend
    // on the thread count.
    const long long nt = m.TriangleCount();
    const int k = (int)std::min(16.0, std::max(1.0, std::round(std::cbrt((double)nt / 12000))));
    std::vector<double> cuts[3], between[3];
    if (k > 1) {
        // On each axis, cuts at equal counts of centroids, found in 4096 bins.
        const mesh_box box = MeasureBox(m);
        const int bins = 1 << 12;
        std::vector<std::vector<long long>> counts(CountBlocks(nt));
        for (int a = 0; a < 3; a++) {
            const double lo = box.lo[a], width = std::max(box.hi[a] - lo, 1e-30);
            ParallelFor(CountBlocks(nt), [&](long long b) {
                counts[b].assign(bins, 0);
                for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
                    counts[b][(size_t)std::min<double>(
                        bins - 1, std::max(0.0, std::floor((CentroidSum(s, t, a) / 3 - lo) / width * bins)))]++;
            });
            long long below = 0;
            for (int b = 0; b < bins && (int)cuts[a].size() < k - 1; b++) {
                for (const auto &c : counts)
                    below += c[b];
                if ((double)below >= (double)(cuts[a].size() + 1) * (double)nt / k)
                    cuts[a].push_back(lo + (b + 1) * width / bins);
            }
            if (cuts[a].empty())
                continue;
            between[a].push_back((lo + cuts[a].front()) / 2);
            for (size_t j = 0; j + 1 < cuts[a].size(); j++)
                between[a].push_back((cuts[a][j] + cuts[a][j + 1]) / 2);
            between[a].push_back((cuts[a].back() + box.hi[a]) / 2);
        }
    }
    std::vector<uint32_t> rest;
    const std::vector<char> shared = CollapseInBlocks(s, CutAt(s, cuts, rest), rest, k == 1);
    if (k > 1) {
        // The second round looks only within two rings of the first round's seams: away from
        // them, every vertex was settled, and collapses near the seams change little past a
        // ring (three rings gave 0.07 % fewer triangles on the MRI head, one 1 % more).
        s.seams = shared;
        for (int ring = 0; ring < 2; ring++) {
            std::vector<char> grown = s.seams;
            for (size_t c = 0; c < s.indices.size(); c += 3)
                if (s.seams[s.indices[c]] || s.seams[s.indices[c + 1]] || s.seams[s.indices[c + 2]])
                    grown[s.indices[c]] = grown[s.indices[c + 1]] = grown[s.indices[c + 2]] = 1;
            s.seams.swap(grown);
        }
        const std::vector<std::vector<uint32_t>> parts = CutAt(s, between, rest);
        CollapseInBlocks(s, parts, rest, true);
    }
    r.farthest = FarthestRemoved(m, s.indices, s.point_first, s.points);
    indices.swap(s.indices);
    if (point_first)
        point_first->swap(s.point_first), points->swap(s.points);
    r.triangles_after = (long long)indices.size() / 3;
    return r;
}

// The cosine of the largest angle between a kept vertex's normal and the mean normal of its
// reduced triangles: within it the full surface's gradient is kept as it is. At 0.5, 1.96 % of
// the MRI head's triangles at a bound of 1 had all three normals against the face; at 0.8,
// 0.81 % (0.95 % unsimplified).
const double normal_agreement = 0.8;

// Each vertex's normal turned toward the area-weighted mean normal of its triangles where the
// gradient of the full surface points more than about 37 degrees (acos 0.8) from it: a reduced triangle can
// span several of the full surface's folds, and a normal left facing against its triangles
// shades them dark. Turned in their common plane, no farther than that angle from the mean.
void BlendNormals(mesh &m)
{
    if (m.normals.empty())
        return;
    const long long nv = m.VertexCount(), nt = m.TriangleCount();
    std::vector<point> mean((size_t)nv, point{0, 0, 0});
    for (long long t = 0; t < nt; t++) {  // in triangle order, so the sums are the same on any thread count
        const uint32_t *c = &m.indices[3 * t];
        const point a = VertexPoint(m, c[0]);
        const point n = Cross(Sub(VertexPoint(m, c[1]), a), Sub(VertexPoint(m, c[2]), a));
        for (int k = 0; k < 3; k++) {
            point &s = mean[c[k]];
            s = {s.x + n.x, s.y + n.y, s.z + n.z};
        }
    }
    ParallelFor(CountBlocks(nv), [&](long long b) {
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++) {
            const double length = std::sqrt(Dot(mean[v], mean[v]));
            if (!(length > 0))
                continue;
            const point a = {mean[v].x / length, mean[v].y / length, mean[v].z / length};
            float *f = &m.normals[3 * v];
            const point g = PointAt(f);
            const double along = Dot(g, a);
            if (along >= normal_agreement * std::sqrt(Dot(g, g)))
                continue;
            const point across = {g.x - along * a.x, g.y - along * a.y, g.z - along * a.z};
            const double across_length = std::sqrt(Dot(across, across));
            const double side = across_length > 1e-12 ? std::sqrt(1 - normal_agreement * normal_agreement) / across_length : 0;
            const double up = across_length > 1e-12 ? normal_agreement : 1;
            f[0] = (float)(a.x * up + across.x * side), f[1] = (float)(a.y * up + across.y * side);
            f[2] = (float)(a.z * up + across.z * side);
        }
    });
}

} // namespace

simplify_result SimplifyMesh(mesh &m, double target_error)
{
    mesh_array<uint32_t> indices;
    const simplify_result r = CollapseWithin(ReadFullSurface(m, 2 * target_error), target_error, {}, indices);
    m.indices.swap(indices);
    DropUnusedVertices(m);
    BlendNormals(m);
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
    // m keeps full's vertices while the attempts are measured, and takes each attempt's
    // triangles.
    const mesh full = std::move(m);
    m.positions = full.positions, m.normals = full.normals;
    const mesh_measures before = MeasureMesh(full);
    const full_surface f = ReadFullSurface(full, reach);
    std::vector<uint32_t> point_first, points;
    // The collapses keep the points they check within their target, and the surface between
    // those points strays a little farther: aimed at 85 % of the bound, 99.96 % of points
    // sampled anywhere on either surface of the MRI head lay within the bound at 0.25 (before
    // the halfway points), against 99.82 % aimed at the bound itself, for 16 % more triangles. Should a checked point stray
    // all the same (a fault, or a rounding the collapses did not foresee), the next attempt
    // holds the full mesh's triangles around it.
    r.target = 0.85 * bound;
    std::vector<char> held;
    for (;;) {
        if (m.VertexCount() != full.VertexCount())  // an attempt before dropped the unused ones
            m.positions = full.positions, m.normals = full.normals;
        r.result = CollapseWithin(f, r.target, held, m.indices, &point_first, &points);
        r.attempts++;
        if (m.indices == full.indices) {
            // Nothing removed: the full surface itself, 0 from itself both ways, whatever a
            // measure of it would round to.
            r.measured.points = r.measured.within = 4 * full.TriangleCount();
            r.measured_back.points = r.measured_back.within = full.TriangleCount();
            r.whole = r.held = !full.indices.empty();
            break;
        }
        // The full surface's side shown over its whole triangles, vertices put back where it
        // cannot be; the reduced surface's measured at the points the collapses check.
        const full_side_bound shown = BoundFullSide(full, f.around, f.surface, m.indices, point_first, points, bound, 3, 2);
        r.inserted = shown.inserted;
        r.unshown = shown.unshown;
        r.result.triangles_after = m.TriangleCount();
        std::vector<float> ahead = MeasureSampleDistances(m, f.surface);
        std::vector<float> back = shown.shown;
        if (held.empty())
            held.assign((size_t)full.VertexCount(), 0);
        long long far = 0;
        for (size_t i = 0; i < ahead.size(); i++)
            if (!(ahead[i] <= bound)) {
                const uint32_t *c = &m.indices[3 * (i / 4)];
                held[c[0]] = held[c[1]] = held[c[2]] = 1, far++;
            }
        r.measured = SummariseDistances(ahead, bound);
        r.measured_back = SummariseDistances(back, bound);
        // The full triangles not shown are told, not held: another attempt would cost as much
        // as the first. Their corners, the full surface's vertices, are all within the bound
        // (kept, or within it of their triangle, as below).
        // Again, the vertices put back having moved some.
        r.result.farthest = FarthestRemoved(m, m.indices, point_first, points);
        DropUnusedVertices(m);
        const mesh_measures after = MeasureMesh(m);
        r.whole = after.pieces == before.pieces && after.boundary_edges == before.boundary_edges &&
                  after.nonmanifold_edges <= before.nonmanifold_edges && CountNonmanifoldVertices(m) <= f.pinched;
        r.held = r.whole && Holds(r.measured) && r.result.farthest <= bound;
        if (far == 0 || r.attempts >= attempts || full.indices.empty() || m.indices.empty())
            break;
    }
    if (!r.held && !full.indices.empty()) {
        // A mesh that is not whole, or strays past the bound, is not written as if it were.
        m = full;
        r.kept_full = true;
    } else if (r.result.triangles_after < r.result.triangles_before) {
        BlendNormals(m);
    }
    return r;
}
