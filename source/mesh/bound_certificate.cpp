// The full surface's side of a simplification's bound, shown over whole triangles, and the
// removed vertices put back where it cannot be.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/mesh.h"
#include "mesh/point.h"

namespace {

const double infinity = std::numeric_limits<double>::infinity();

point Add(point a, point b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
point Scale(point a, double s) { return {a.x * s, a.y * s, a.z * s}; }
point Middle(point a, point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2}; }
double Length(point a) { return std::sqrt(Dot(a, a)); }

void SortUnique(std::vector<uint32_t> &v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The largest distance from a point of triangle a, b, c to its nearest corner: half the
// longest edge when no angle is acute past a right one, else the circumradius.
double FarthestFromCorners(point a, point b, point c)
{
    const double ab = Dot(Sub(b, a), Sub(b, a)), bc = Dot(Sub(c, b), Sub(c, b)), ca = Dot(Sub(a, c), Sub(a, c));
    const double longest = std::max({ab, bc, ca});
    if (2 * longest >= ab + bc + ca)  // the angle across the longest edge is at least a right one
        return std::sqrt(longest) / 2;
    const double twice_area = Length(Cross(Sub(b, a), Sub(c, a)));
    if (!(twice_area > 0))
        return infinity;
    return std::sqrt(ab * bc * ca) / (2 * twice_area);
}

// A reduced surface being repaired: its triangles, each one's removed vertices, each removed
// vertex's triangle and each kept vertex's triangles.
struct reduced_state {
    mesh_array<uint32_t> indices;
    std::vector<std::vector<uint32_t>> points;
    std::vector<uint32_t> home;                // by full vertex; none for a kept one
    std::vector<std::vector<uint32_t>> star;   // by full vertex
};

// The smallest, over the candidates, of the largest squared distance of a corner of f: f is
// within its square root of that candidate; past the bound, f split in four, `left` times
// more, each piece against the same candidates.
double CoverSquared(const mesh &full, const mesh_array<uint32_t> &reduced, const std::vector<uint32_t> &candidates,
                    const point f[3], double bound2, int left)
{
    double best = infinity;
    double nearest[3] = {infinity, infinity, infinity};  // each corner's nearest candidate, squared
    for (uint32_t t : candidates) {
        const uint32_t *c = &reduced[3 * (size_t)t];
        const point a = VertexPoint(full, c[0]), b = VertexPoint(full, c[1]), cc = VertexPoint(full, c[2]);
        double worst = 0;
        for (int k = 0; k < 3; k++) {
            const double d = DistanceSquared(f[k], a, b, cc);
            worst = std::max(worst, d), nearest[k] = std::min(nearest[k], d);
        }
        best = std::min(best, worst);
    }
    if (best <= bound2)
        return best;
    // Where the nearest triangle changes across the piece: every point of it is within
    // FarthestFromCorners of a corner, and the distance grows no faster than the way to it.
    const double spread = std::sqrt(std::max({nearest[0], nearest[1], nearest[2]})) + FarthestFromCorners(f[0], f[1], f[2]);
    if (spread * spread <= bound2 || left == 0)
        return std::min(best, spread * spread);
    const point m01 = Middle(f[0], f[1]), m12 = Middle(f[1], f[2]), m20 = Middle(f[2], f[0]);
    const point pieces[4][3] = {{f[0], m01, m20}, {m01, f[1], m12}, {m20, m12, f[2]}, {m01, m12, m20}};
    double worst = 0;
    for (const auto &piece : pieces) {
        worst = std::max(worst, CoverSquared(full, reduced, candidates, piece, bound2, left - 1));
        if (!(worst <= bound2))
            break;
    }
    return worst;
}

// The distance shown for full triangle t (CoverSquared against the reduced triangles its
// corners are points of or lie on), rounded up to a float; infinity past the bound.
template <class Home, class Star>
float ShowFullTriangle(const mesh &full, const mesh_array<uint32_t> &reduced, long long t, Home home, Star star,
                       double bound2, int depth, std::vector<uint32_t> &candidates)
{
    const uint32_t *c = &full.indices[3 * t];
    candidates.clear();
    for (int k = 0; k < 3; k++) {
        const uint32_t v = c[k], at = home(v);
        if (at != UINT32_MAX) {
            candidates.push_back(at);
        } else {
            const size_t before = candidates.size();
            star(v, candidates);
            if (candidates.size() == before)
                return std::numeric_limits<float>::infinity();  // neither kept nor held: nothing to show
        }
    }
    SortUnique(candidates);
    const point f[3] = {VertexPoint(full, c[0]), VertexPoint(full, c[1]), VertexPoint(full, c[2])};
    double d2 = CoverSquared(full, reduced, candidates, f, bound2, depth);
    if (!(d2 <= bound2)) {
        // The rare triangle no candidate covers: the reduced triangles around the candidates'
        // corners tried as well.
        const size_t n = candidates.size();
        for (size_t i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                star(reduced[3 * (size_t)candidates[i] + k], candidates);
        SortUnique(candidates);
        d2 = CoverSquared(full, reduced, candidates, f, bound2, depth);
    }
    if (!(d2 <= bound2))
        return std::numeric_limits<float>::infinity();
    // Rounded up, past the rounding of the distances in double: a float at least the
    // distance shown.
    // One that rounds past the bound is not shown within it.
    const double d = std::sqrt(d2) * (1 + 1e-12) + 1e-9 * std::sqrt(bound2);
    float shown = (float)d;
    if ((double)shown < d)
        shown = std::nextafter(shown, std::numeric_limits<float>::infinity());
    return (double)shown * (double)shown <= bound2 ? shown : std::numeric_limits<float>::infinity();
}

// The unit normal of a triangle, or none (all zero) for a degenerate one.
point UnitNormal(point a, point b, point c)
{
    const point n = Cross(Sub(b, a), Sub(c, a));
    const double l = Length(n);
    return l > 0 && std::isfinite(l) ? Scale(n, 1 / l) : point{0, 0, 0};
}

// Puts removed vertex v back into the reduced surface: its triangle split in three at it, or,
// where v lies beyond one of its edges, that edge and the triangle across it split at v.
// No new triangle may face against the one it replaces. The points of the changed triangles
// go to the nearest of the new ones; `changed` gets every vertex whose triangles changed.
bool PutBack(const mesh &full, const bucketed_surface &surface, double bound, reduced_state &r, uint32_t v,
             std::vector<uint32_t> &changed)
{
    const uint32_t t = r.home[v];
    uint32_t c[3] = {r.indices[3 * (size_t)t], r.indices[3 * (size_t)t + 1], r.indices[3 * (size_t)t + 2]};
    const point a = VertexPoint(full, c[0]), b = VertexPoint(full, c[1]), cc = VertexPoint(full, c[2]);
    const point n = Cross(Sub(b, a), Sub(cc, a));
    const double nn = Dot(n, n);
    if (!(nn > 0))
        return false;
    const point p = VertexPoint(full, v);
    // Barycentric coordinates of p's shadow on the triangle's plane.
    const double l[3] = {Dot(Cross(Sub(b, p), Sub(cc, p)), n) / nn, Dot(Cross(Sub(cc, p), Sub(a, p)), n) / nn,
                         Dot(Cross(Sub(a, p), Sub(b, p)), n) / nn};
    const int k = l[0] <= l[1] && l[0] <= l[2] ? 0 : l[1] <= l[2] ? 1 : 2;
    std::vector<std::array<uint32_t, 3>> made;
    std::vector<uint32_t> replaced = {t};
    std::vector<point> normals;
    auto faces_along = [&](const std::array<uint32_t, 3> &q, point along) {
        const point m = UnitNormal(VertexPoint(full, q[0]), VertexPoint(full, q[1]), VertexPoint(full, q[2]));
        return Dot(m, along) > 0.1;
    };
    const point unit = Scale(n, 1 / std::sqrt(nn));
    if (l[k] > 0.02) {
        made = {{c[0], c[1], v}, {c[1], c[2], v}, {c[2], c[0], v}};
        normals.assign(3, unit);
    } else {
        // The edge from u to w across from corner k, and the triangle running w to u.
        const uint32_t u = c[(k + 1) % 3], w = c[(k + 2) % 3], x = c[k];
        uint32_t across = UINT32_MAX, y = UINT32_MAX;
        int found = 0;
        for (uint32_t q : r.star[u]) {
            const uint32_t *e = &r.indices[3 * (size_t)q];
            for (int i = 0; i < 3; i++)
                if (e[i] == w && e[(i + 1) % 3] == u)
                    across = q, y = e[(i + 2) % 3], found++;
        }
        if (found != 1 || across == t)
            return false;
        const uint32_t *e = &r.indices[3 * (size_t)across];
        const point other = UnitNormal(VertexPoint(full, e[0]), VertexPoint(full, e[1]), VertexPoint(full, e[2]));
        made = {{u, v, x}, {v, w, x}, {w, v, y}, {v, u, y}};
        normals = {unit, unit, other, other};
        replaced.push_back(across);
    }
    for (size_t i = 0; i < made.size(); i++)
        if (!faces_along(made[i], normals[i]))
            return false;
    // As a collapse would: every point of the replaced triangles within the bound of a new one,
    // and each new triangle's centroid and edges' midpoints within it of the full surface.
    std::vector<uint32_t> moving, to;
    for (uint32_t q : replaced)
        for (uint32_t i : r.points[q])
            if (i != v) {
                const point at = VertexPoint(full, i);
                double best = infinity;
                uint32_t nearest = 0;
                for (size_t j = 0; j < made.size(); j++) {
                    const auto &e = made[j];
                    const double d = DistanceSquared(at, VertexPoint(full, e[0]), VertexPoint(full, e[1]), VertexPoint(full, e[2]));
                    if (d < best)
                        best = d, nearest = (uint32_t)j;
                }
                if (!(best <= bound * bound))
                    return false;
                moving.push_back(i), to.push_back(nearest);
            }
    for (const auto &e : made) {
        const point p0 = VertexPoint(full, e[0]), p1 = VertexPoint(full, e[1]), p2 = VertexPoint(full, e[2]);
        const point g = {(p0.x + p1.x + p2.x) / 3, (p0.y + p1.y + p2.y) / 3, (p0.z + p1.z + p2.z) / 3};
        for (const point &q : {g, Middle(p0, p1), Middle(p1, p2), Middle(p2, p0)})
            if (!IsNearSurface(surface, q, bound))
                return false;
    }
    // Apply: the first new triangles take the replaced ones' places.
    for (uint32_t q : replaced) {
        r.points[q].clear();
        for (int i = 0; i < 3; i++) {
            const uint32_t corner = r.indices[3 * (size_t)q + i];
            auto &st = r.star[corner];
            st.erase(std::find(st.begin(), st.end(), q));
            changed.push_back(corner);
        }
    }
    std::vector<uint32_t> places = replaced;
    while (places.size() < made.size()) {
        places.push_back((uint32_t)(r.indices.size() / 3));
        r.indices.insert(r.indices.end(), 3, 0);
        r.points.emplace_back();
    }
    for (size_t i = 0; i < made.size(); i++) {
        for (int j = 0; j < 3; j++) {
            r.indices[3 * (size_t)places[i] + j] = made[i][j];
            r.star[made[i][j]].push_back(places[i]);
        }
    }
    r.home[v] = UINT32_MAX;
    changed.push_back(v);
    for (size_t i = 0; i < moving.size(); i++) {
        r.points[places[to[i]]].push_back(moving[i]);
        r.home[moving[i]] = places[to[i]];
        changed.push_back(moving[i]);
    }
    return true;
}

} // namespace

full_side_bound BoundFullSide(const mesh &full, const vertex_triangles &around, const bucketed_surface &surface,
                              mesh_array<uint32_t> &reduced,
                              std::vector<uint32_t> &point_first, std::vector<uint32_t> &points, double bound,
                              int depth, int rounds)
{
    full_side_bound out;
    const long long nt = full.TriangleCount(), nv = full.VertexCount(), kept = (long long)reduced.size() / 3;
    std::vector<uint32_t> home((size_t)nv, UINT32_MAX);
    for (long long t = 0; t < kept; t++)
        for (uint32_t i = point_first[t]; i < point_first[t + 1]; i++)
            home[points[i]] = (uint32_t)t;
    vertex_triangles star;
    ListVertexTriangles(reduced.data(), (size_t)kept, (size_t)nv, star);
    const double bound2 = bound * bound;
    out.shown.resize((size_t)nt);
    ParallelFor(CountBlocks(nt), [&](long long b) {
        std::vector<uint32_t> candidates;
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
            out.shown[t] = ShowFullTriangle(
                full, reduced, t, [&](uint32_t v) { return home[v]; },
                [&](uint32_t v, std::vector<uint32_t> &to) {
                    to.insert(to.end(), &star.list[star.first[v]], &star.list[star.first[v + 1]]);
                },
                bound2, depth, candidates);
    });
    std::vector<uint32_t> failed;
    auto gather_failed = [&] {
        failed.clear();
        for (long long t = 0; t < nt; t++)
            if (std::isinf(out.shown[t]))
                failed.push_back((uint32_t)t);
    };
    gather_failed();
    if (rounds > 0 && !failed.empty()) {
        // The few triangles not shown: a removed vertex put back for each, one at a time in the
        // order of the triangles, and every full triangle near a change shown again.
        reduced_state r;
        r.indices.swap(reduced);
        r.home.swap(home);
        r.points.resize((size_t)kept);
        for (long long t = 0; t < kept; t++)
            r.points[t].assign(points.begin() + point_first[t], points.begin() + point_first[t + 1]);
        r.star.resize((size_t)nv);
        for (long long v = 0; v < nv; v++)
            r.star[v].assign(&star.list[star.first[v]], &star.list[star.first[v + 1]]);
        star = vertex_triangles();
        std::vector<uint32_t> changed, again, candidates;
        auto show = [&](uint32_t t, std::vector<uint32_t> &tried) {
            return ShowFullTriangle(
                full, r.indices, t, [&](uint32_t v) { return r.home[v]; },
                [&](uint32_t v, std::vector<uint32_t> &to) { to.insert(to.end(), r.star[v].begin(), r.star[v].end()); },
                bound2, depth, tried);
        };
        for (int round = 0; round < rounds && !failed.empty(); round++) {
            changed.clear();
            for (uint32_t t : failed) {
                // Its removed corner farthest from its reduced triangle, or should none go back,
                // the removed vertex nearest its centroid among the points of the reduced
                // triangles tried for it.
                const uint32_t *c = &full.indices[3 * (size_t)t];
                uint32_t order[3] = {c[0], c[1], c[2]};
                double far[3];
                for (int k = 0; k < 3; k++) {
                    const uint32_t at = r.home[order[k]];
                    const uint32_t *e = at != UINT32_MAX ? &r.indices[3 * (size_t)at] : nullptr;
                    far[k] = e ? DistanceSquared(VertexPoint(full, order[k]), VertexPoint(full, e[0]),
                                                 VertexPoint(full, e[1]), VertexPoint(full, e[2]))
                               : -1;
                }
                for (int i = 0; i < 3; i++)
                    for (int j = i + 1; j < 3; j++)
                        if (far[j] > far[i])
                            std::swap(far[i], far[j]), std::swap(order[i], order[j]);
                bool put = false;
                for (int k = 0; k < 3 && !put; k++)
                    put = r.home[order[k]] != UINT32_MAX && PutBack(full, surface, bound * (1 - 1e-6), r, order[k], changed);
                if (!put) {
                    show(t, candidates);  // its candidates
                    const point g = Scale(Add(Add(VertexPoint(full, c[0]), VertexPoint(full, c[1])), VertexPoint(full, c[2])),
                                          1 / 3.0);
                    uint32_t nearest = UINT32_MAX;
                    double best = infinity;
                    for (uint32_t q : candidates)
                        for (uint32_t i : r.points[q]) {
                            const point d = Sub(VertexPoint(full, i), g);
                            if (Dot(d, d) < best)
                                best = Dot(d, d), nearest = i;
                        }
                    put = nearest != UINT32_MAX && PutBack(full, surface, bound * (1 - 1e-6), r, nearest, changed);
                }
                out.inserted += put;
            }
            // Every full triangle at a vertex whose reduced triangles changed, and every one
            // tried, shown again on the round's last surface: a later put-back near a triangle
            // can undo what an earlier one showed of it.
            again.assign(failed.begin(), failed.end());
            SortUnique(changed);
            for (uint32_t v : changed)
                for (uint32_t i = around.first[v]; i < around.first[v + 1]; i++)
                    again.push_back(around.list[i]);
            SortUnique(again);
            ParallelFor(CountBlocks((long long)again.size()), [&](long long b) {
                std::vector<uint32_t> own;
                const long long n = (long long)again.size();
                for (long long i = b * mesh_block; i < std::min(n, (b + 1) * mesh_block); i++)
                    out.shown[again[i]] = show(again[i], own);
            });
            gather_failed();
            if (changed.empty())
                break;
        }
        reduced.swap(r.indices);
        point_first.assign(1, 0);
        points.clear();
        for (const auto &p : r.points) {
            points.insert(points.end(), p.begin(), p.end());
            point_first.push_back((uint32_t)points.size());
        }
    }
    out.unshown = (long long)failed.size();
    return out;
}
