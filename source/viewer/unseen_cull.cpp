// The triangles of a frame that cannot change its picture: those that cover no pixel centre,
// and those behind the nearest surface at every centre they may cover, found on every core.
#include "viewer/unseen_cull.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <GL/gl.h>

#include "base/parallel.h"

namespace {

// GL computes a position in float: the product of its two matrices, each clip coordinate's
// dot product, the divide and the viewport's scale each round. 2^-20 of the terms' size is 16
// float steps, more than they lose together.
const double rounding_share = 1.0 / (1 << 20);
// The rasteriser snaps corners to 1/256 pixel before it tests a centre (rounded or cut, a
// step at most); half a step more for the window coordinates' own rounding, which the
// margins' other terms bound already.
const double snap_margin = 1.0 / 256 + 1.0 / 512;
// A fragment's depth is interpolated in float from the corners' plane, evaluated from the
// window's origin: 4 float steps of the largest of its terms (a depth is at most 1).
const double depth_rounding = 1.0 / (1 << 21);
// Centres within a box that are tested one by one against the edges; with more, the triangle
// is taken to cover one.
const int most_centres_tested = 4;
// Boxes of more centres than this are left out of the depth map and kept: a large triangle is
// rare in a dense surface, and testing each of its centres would cost more than drawing it.
const double most_centres_mapped = 1 << 16;

// A corner in window coordinates, with the margins that bound where GL puts it.
struct window_corner {
    double x, y, z;       // pixels, and the window depth
    double margin;        // pixels, along either axis
    double depth_margin;  // of its window depth
    bool safe;            // finite, in front of the eye and well between the near and far planes
};

void MultiplyColumnMajor(const double *a, const double *b, double *product)
{
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) {
            double sum = 0;
            for (int k = 0; k < 4; k++)
                sum += a[4 * k + row] * b[4 * col + k];
            product[4 * col + row] = sum;
        }
}

// How far GL's float rounding can move the clip coordinates of a run of vertices:
// rounding_share of the largest terms any of them has, bounded by their largest coordinates.
struct clip_rounding {
    double e[4];
};

clip_rounding RoundingOf(const window_transform &t, const float *v, long long vertices)
{
    float most[3] = {0, 0, 0};  // NaN passes by; its corner is never safe
    for (long long i = 0; i < vertices; i++)
        for (int a = 0; a < 3; a++)
            most[a] = std::max(most[a], std::fabs(v[3 * i + a]));
    clip_rounding r;
    for (int row = 0; row < 4; row++)
        r.e[row] = rounding_share * (t.bound[row] * most[0] + t.bound[4 + row] * most[1] + t.bound[8 + row] * most[2] +
                                     t.bound[12 + row]);
    return r;
}

window_corner ToWindow(const window_transform &t, const clip_rounding &r, const float *v)
{
    const double p[3] = {v[0], v[1], v[2]};
    double c[4];
    for (int row = 0; row < 4; row++)
        c[row] = t.clip[row] * p[0] + t.clip[4 + row] * p[1] + t.clip[8 + row] * p[2] + t.clip[12 + row];
    const double *e = r.e;
    window_corner w = {0, 0, 0, 0, 0, false};
    // Written so that NaN fails every test: such a corner is never safe. w's own rounding is
    // kept below 1/128 of it, so that 1 / (w - e) is at most (1 + 1/64) / w.
    if (!(e[3] < c[3] * (1.0 / 128)) || !(std::fabs(c[2]) + e[2] < (c[3] - e[3]) * (1 - rounding_share)))
        return w;
    const double half_w = 0.5 * t.viewport[2], half_h = 0.5 * t.viewport[3];
    const double half_depth = 0.5 * (t.depth_far - t.depth_near);
    const double to_ndc = 1 / c[3], to_margin = to_ndc * (1 + 1.0 / 64);
    const double nx = c[0] * to_ndc, ny = c[1] * to_ndc, nz = c[2] * to_ndc;
    w.x = t.viewport[0] + (nx + 1) * half_w;
    w.y = t.viewport[1] + (ny + 1) * half_h;
    w.z = t.depth_near + (nz + 1) * half_depth;
    const double ex = (e[0] + std::fabs(nx) * e[3]) * to_margin * half_w;
    const double ey = (e[1] + std::fabs(ny) * e[3]) * to_margin * half_h;
    w.margin = std::max(ex, ey) + rounding_share * std::max(std::fabs(w.x), std::fabs(w.y)) + snap_margin;
    w.depth_margin = (e[2] + std::fabs(nz) * e[3]) * to_margin * std::fabs(half_depth) + depth_rounding;
    w.safe = std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.z) && std::isfinite(w.margin);
    return w;
}

// Edge function of a -> b at point c: twice the signed area of (a, b, c), positive with c on
// the edge's left; and how far it can move while a and b each move by at most their margin
// along either axis. It is linear in each corner: moving a by u and b by v adds
// u x (b - c) + v x (c - a) + u x v.
struct edge_side {
    double value, bound;
};
edge_side EdgeSide(const window_corner &a, const window_corner &b, double cx, double cy)
{
    return {(b.x - a.x) * (cy - a.y) - (b.y - a.y) * (cx - a.x),
            a.margin * (std::fabs(b.x - cx) + std::fabs(b.y - cy)) +
                b.margin * (std::fabs(cx - a.x) + std::fabs(cy - a.y)) + 2 * a.margin * b.margin};
}

// A triangle in window coordinates and the pixels whose centres (i + 0.5, j + 0.5) lie in
// its corners' box, grown by their margins, within the viewport (none when i0 > i1 or j0 > j1).
struct window_triangle {
    window_corner k[3];
    bool safe;
    double i0, i1, j0, j1;
};

// The first pixel centre at or after x, and the last at or before it, as whole numbers
// clamped to [low, high]: no library call, and no integer overflow from a far corner.
double FirstCentreFrom(double x, double low, double high)
{
    const double held = std::min(std::max(x - 0.5, low - 1), high + 1);
    const double whole = (double)(long long)held;  // towards zero
    return whole < held ? whole + 1 : whole;
}

double LastCentreTo(double x, double low, double high)
{
    const double held = std::min(std::max(x - 0.5, low - 1), high + 1);
    const double whole = (double)(long long)held;
    return whole > held ? whole - 1 : whole;
}

window_triangle ToWindow(const window_transform &t, const clip_rounding &r, const float *a, const float *b,
                         const float *c)
{
    window_triangle w = {{ToWindow(t, r, a), ToWindow(t, r, b), ToWindow(t, r, c)}, false, 0, 0, 0, 0};
    w.safe = w.k[0].safe && w.k[1].safe && w.k[2].safe;
    if (!w.safe)
        return w;
    double x0 = w.k[0].x - w.k[0].margin, x1 = w.k[0].x + w.k[0].margin;
    double y0 = w.k[0].y - w.k[0].margin, y1 = w.k[0].y + w.k[0].margin;
    for (int i = 1; i < 3; i++) {
        x0 = std::min(x0, w.k[i].x - w.k[i].margin), x1 = std::max(x1, w.k[i].x + w.k[i].margin);
        y0 = std::min(y0, w.k[i].y - w.k[i].margin), y1 = std::max(y1, w.k[i].y + w.k[i].margin);
    }
    const double right = t.viewport[0] + t.viewport[2] - 1, top = t.viewport[1] + t.viewport[3] - 1;
    w.i0 = std::max(FirstCentreFrom(x0, t.viewport[0], right), t.viewport[0]);
    w.i1 = std::min(LastCentreTo(x1, t.viewport[0], right), right);
    w.j0 = std::max(FirstCentreFrom(y0, t.viewport[1], top), t.viewport[1]);
    w.j1 = std::min(LastCentreTo(y1, t.viewport[1], top), top);
    return w;
}

double CentresInBox(const window_triangle &w) { return (w.i1 - w.i0 + 1) * (w.j1 - w.j0 + 1); }

// A triangle's three edge functions (EdgeSide) over the centres of its box, each with one
// bound on how far it can move that holds at every one of them.
struct triangle_edges {
    double dx[3], dy[3], ax[3], ay[3], bound[3];
};

triangle_edges EdgesOverBox(const window_triangle &w)
{
    triangle_edges g;
    for (int e = 0; e < 3; e++) {
        const window_corner &a = w.k[e], &b = w.k[(e + 1) % 3];
        g.dx[e] = b.x - a.x, g.dy[e] = b.y - a.y, g.ax[e] = a.x, g.ay[e] = a.y;
        // EdgeSide's bound at the box's farthest centres from b and from a.
        const double from_b = std::max(std::fabs(w.i0 + 0.5 - b.x), std::fabs(w.i1 + 0.5 - b.x)) +
                              std::max(std::fabs(w.j0 + 0.5 - b.y), std::fabs(w.j1 + 0.5 - b.y));
        const double from_a = std::max(std::fabs(w.i0 + 0.5 - a.x), std::fabs(w.i1 + 0.5 - a.x)) +
                              std::max(std::fabs(w.j0 + 0.5 - a.y), std::fabs(w.j1 + 0.5 - a.y));
        g.bound[e] = a.margin * from_b + b.margin * from_a + 2 * a.margin * b.margin;
    }
    return g;
}

double EdgeAt(const triangle_edges &g, int e, double cx, double cy)
{
    return g.dx[e] * (cy - g.ay[e]) - g.dy[e] * (cx - g.ax[e]);
}

// True when the centre (cx, cy) lies safely outside the triangle on either winding: one edge
// has it safely on its right and one safely on its left, so that neither winding's inside
// (every edge's left, or every edge's right) can hold it.
bool CentreOutside(const triangle_edges &g, double cx, double cy)
{
    bool right = false, left = false;
    for (int e = 0; e < 3; e++) {
        const double value = EdgeAt(g, e, cx, cy);
        right = right || value + g.bound[e] < 0;
        left = left || value - g.bound[e] > 0;
    }
    return right && left;
}

// The centres of each row that lie safely inside a triangle of winding `side` (1: its
// corners counter-clockwise, -1 clockwise): on that side of every edge wherever within their
// margins the corners are, so that GL surely gives each a fragment. Along a row each edge's
// test, side * (dx (cy - ay) - dy (cx - ax)) > bound, bounds cx on one side by a line in cy:
// cx > from + per_row * cy, or cx < it.
struct inside_rows {
    double from[3], per_row[3], slack[3];
    int kind[3];  // 1: a lower bound, -1: an upper one, 0: the edge runs along the rows
};

inside_rows InsideRows(const triangle_edges &g, double side)
{
    inside_rows r;
    for (int e = 0; e < 3; e++) {
        const double slope = -side * g.dy[e];
        const double rest = g.bound[e] - side * (g.dy[e] * g.ax[e] - g.dx[e] * g.ay[e]);  // less side dx cy
        r.kind[e] = slope > 0 ? 1 : slope < 0 ? -1 : 0;
        r.from[e] = r.kind[e] ? rest / slope : 0;
        r.per_row[e] = r.kind[e] ? -side * g.dx[e] / slope : 0;
        // The line's own rounding, for a nearly level edge whose terms are large.
        r.slack[e] = 1e-9 * (1 + std::fabs(r.from[e]));
    }
    return r;
}

void CentresInsideRow(const inside_rows &r, const triangle_edges &g, double side, double cy, double i0, double i1,
                      int *first, int *last)
{
    double lo = -1e300, hi = 1e300;
    for (int e = 0; e < 3; e++) {
        const double at = r.from[e] + r.per_row[e] * cy;
        const double slack = r.slack[e] + 1e-9 * std::fabs(r.per_row[e] * cy);
        if (r.kind[e] > 0)
            lo = std::max(lo, at + slack);
        else if (r.kind[e] < 0)
            hi = std::min(hi, at - slack);
        else if (!(side * g.dx[e] * (cy - g.ay[e]) > g.bound[e]))  // the row on the edge's outer side
            lo = 1e300;
    }
    *first = (int)std::max(i0, FirstCentreFrom(lo, i0, i1));
    *last = (int)std::min(i1, LastCentreTo(hi, i0, i1));
}

bool CoversNoCentre(const window_triangle &w)
{
    if (!w.safe)
        return false;
    if (w.i0 > w.i1 || w.j0 > w.j1)
        return true;
    if (CentresInBox(w) > most_centres_tested)
        return false;
    const triangle_edges g = EdgesOverBox(w);
    for (double j = w.j0; j <= w.j1; j++)
        for (double i = w.i0; i <= w.i1; i++)
            if (!CentreOutside(g, i + 0.5, j + 0.5))
                return false;
    return true;
}

// Bounds on the depth of every fragment a triangle gives: its corners' depths, their margins,
// and the rounding of the plane GL interpolates them on, whose slopes a perturbed corner can
// steepen. Not usable for a triangle that may be clipped (a corner past the viewport's edge)
// or so thin that its slopes are not bounded.
struct depth_span {
    double nearest, farthest;
    double side;  // the winding, sure for a usable span: 1 counter-clockwise, -1 clockwise
    bool usable;
};

depth_span FragmentDepths(const window_transform &t, const window_triangle &w)
{
    depth_span d = {0, 0, 0, false};
    if (!w.safe)
        return d;
    const window_corner *k = w.k;
    double most_margin = 0, most_depth_margin = 0;
    for (int i = 0; i < 3; i++) {
        if (!(k[i].x >= t.viewport[0] && k[i].x <= t.viewport[0] + t.viewport[2] && k[i].y >= t.viewport[1] &&
              k[i].y <= t.viewport[1] + t.viewport[3]))
            return d;
        most_margin = std::max(most_margin, k[i].margin);
        most_depth_margin = std::max(most_depth_margin, k[i].depth_margin);
    }
    const edge_side area = EdgeSide(k[0], k[1], k[2].x, k[2].y);
    // c moves too: linear in it, and the products of its moves with the others'.
    const double area_bound = area.bound + k[2].margin * (std::fabs(k[1].x - k[0].x) + std::fabs(k[1].y - k[0].y)) +
                              2 * k[2].margin * (k[0].margin + k[1].margin);
    if (!(std::fabs(area.value) > 2 * area_bound))
        return d;
    const double dx1 = k[1].x - k[0].x, dy1 = k[1].y - k[0].y, dz1 = k[1].z - k[0].z;
    const double dx2 = k[2].x - k[0].x, dy2 = k[2].y - k[0].y, dz2 = k[2].z - k[0].z;
    const double rise_x = std::fabs(dz1 * dy2 - dz2 * dy1), rise_y = std::fabs(dz2 * dx1 - dz1 * dx2);
    const double moved = 2 * most_margin * (std::fabs(dz1) + std::fabs(dz2) + 4 * most_depth_margin) +
                         2 * most_depth_margin * (std::fabs(dx1) + std::fabs(dx2) + std::fabs(dy1) + std::fabs(dy2) +
                                                  8 * most_margin);
    const double slopes = (rise_x + rise_y + 2 * moved) / (std::fabs(area.value) - area_bound);
    const double reach = std::fabs(t.viewport[0]) + t.viewport[2] + std::fabs(t.viewport[1]) + t.viewport[3];
    // A centre the snapped corners cover may lie up to their margin outside the triangle,
    // where the plane goes on past the corners' depths.
    const double rounding = depth_rounding * (1 + slopes * reach) + slopes * most_margin + most_depth_margin;
    d.nearest = std::min(k[0].z, std::min(k[1].z, k[2].z)) - rounding;
    d.farthest = std::max(k[0].z, std::max(k[1].z, k[2].z)) + rounding;
    d.side = area.value > 0 ? 1 : -1;
    d.usable = std::isfinite(d.nearest) && std::isfinite(d.farthest);
    return d;
}

// The depth map: for each pixel of the viewport, a depth its final one is at most, as the
// float whose bits, the depths being at least 0, order as the depths do.
uint32_t DepthBits(double depth)
{
    float f = (float)std::max(0.0, depth);
    if (f < depth)
        f = std::nextafter(f, 2.0f);  // rounded up: the map bounds from above
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return bits;
}

double BitsDepth(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

void LowerDepth(uint32_t *cell, uint32_t bits)
{
    uint32_t old = __atomic_load_n(cell, __ATOMIC_RELAXED);
    while (bits < old && !__atomic_compare_exchange_n(cell, &old, bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

} // namespace

window_transform ReadWindowTransform()
{
    GLfloat modelview[16], projection[16], depth_range[2] = {0, 1}, cleared = 1;
    GLint viewport[4], depth_func = GL_LESS, depth_bits = 0;
    GLboolean depth_writes = GL_FALSE;
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetFloatv(GL_DEPTH_RANGE, depth_range);
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &cleared);
    glGetIntegerv(GL_DEPTH_FUNC, &depth_func);
    glGetIntegerv(GL_DEPTH_BITS, &depth_bits);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_writes);
    double m[16], p[16], abs_m[16], abs_p[16];
    for (int i = 0; i < 16; i++) {
        m[i] = modelview[i], p[i] = projection[i];
        abs_m[i] = std::fabs(m[i]), abs_p[i] = std::fabs(p[i]);
    }
    window_transform t;
    MultiplyColumnMajor(p, m, t.clip);
    MultiplyColumnMajor(abs_p, abs_m, t.bound);
    for (int i = 0; i < 4; i++)
        t.viewport[i] = viewport[i];
    t.depth_near = depth_range[0], t.depth_far = depth_range[1];
    t.depth_cleared = cleared;
    t.depth_bits = depth_bits;
    t.depth_hides = glIsEnabled(GL_DEPTH_TEST) && (depth_func == GL_LESS || depth_func == GL_LEQUAL) &&
                    depth_writes && !glIsEnabled(GL_CULL_FACE) && depth_bits > 0;
    return t;
}

bool TriangleMayCoverCentre(const window_transform &t, const float *a, const float *b, const float *c)
{
    const float corners[9] = {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
    return !CoversNoCentre(ToWindow(t, RoundingOf(t, corners, 3), a, b, c));
}

namespace {

// What the second pass needs of a triangle that covers a centre: the pixels of its box,
// from the viewport's corner, and a depth its fragments are all beyond (-1: none known).
struct depth_record {
    uint16_t i0, i1, j0, j1;
    float nearest;
};

// A float at most d.
float FloatBelow(double d)
{
    float f = (float)d;
    return f > d ? std::nextafter(f, -1.0f) : f;
}

} // namespace

kept_triangles FindTrianglesThatShow(const window_transform &t, const float *vertices, long long triangles)
{
    kept_triangles k;
    k.triangles = triangles;
    const long long blocks = (triangles + kept_block - 1) / kept_block;
    k.bits.assign((size_t)(triangles + 63) / 64, 0);
    k.before.assign(blocks, 0);
    // The depth map: each centre a triangle surely covers holds at most that triangle's
    // farthest fragment, and so does the pixel in the end.
    const bool hide = t.depth_hides && t.viewport[2] > 0 && t.viewport[3] > 0 && t.viewport[2] <= 65536 &&
                      t.viewport[3] <= 65536;
    const long long width = hide ? (long long)t.viewport[2] : 0, height = hide ? (long long)t.viewport[3] : 0;
    std::vector<uint32_t> map((size_t)(width * height), DepthBits(t.depth_cleared));
    std::unique_ptr<depth_record[]> records(hide ? new depth_record[triangles] : nullptr);
    auto cell = [&](long long i, long long j) { return &map[(size_t)(j * width + i)]; };
    std::vector<long long> candidates(blocks, 0), hidden(blocks, 0), centreless(blocks, 0);
    std::vector<clip_rounding> rounding(blocks);
    // First pass: the triangles with a centre in their box, their depths, and the map. Each
    // count is a block's own: neighbouring blocks' counts share cache lines.
    ParallelFor(blocks, [&](long long b) {
        const long long first = b * kept_block, end = std::min(triangles, first + kept_block);
        const clip_rounding r = rounding[b] = RoundingOf(t, vertices + 9 * (size_t)first, 3 * (end - first));
        long long count = 0;
        for (long long n = first; n < end; n++) {
            const float *v = vertices + 9 * (size_t)n;
            const window_triangle w = ToWindow(t, r, v, v + 3, v + 6);
            if (w.safe && (w.i0 > w.i1 || w.j0 > w.j1))
                continue;
            k.bits[n / 64] |= (uint64_t)1 << (n % 64);
            count++;
            if (!hide)
                continue;
            depth_record &d = records[n];
            d.nearest = -1;
            if (!w.safe || CentresInBox(w) > most_centres_mapped)
                continue;
            const depth_span span = FragmentDepths(t, w);
            if (!span.usable)
                continue;
            d.i0 = (uint16_t)(w.i0 - t.viewport[0]), d.i1 = (uint16_t)(w.i1 - t.viewport[0]);
            d.j0 = (uint16_t)(w.j0 - t.viewport[1]), d.j1 = (uint16_t)(w.j1 - t.viewport[1]);
            d.nearest = FloatBelow(span.nearest);
            // Behind the map already at every centre of its box, it lowers none of them.
            const uint32_t nearest_bits = DepthBits(d.nearest);
            bool lowers = false;
            for (int j = d.j0; j <= d.j1 && !lowers; j++)
                for (int i = d.i0; i <= d.i1 && !lowers; i++)
                    lowers = __atomic_load_n(cell(i, j), __ATOMIC_RELAXED) >= nearest_bits;
            if (!lowers)
                continue;
            const uint32_t farthest = DepthBits(span.farthest);
            const triangle_edges g = EdgesOverBox(w);
            const inside_rows rows = InsideRows(g, span.side);
            for (int j = d.j0; j <= d.j1; j++) {
                int from, to;
                CentresInsideRow(rows, g, span.side, t.viewport[1] + j + 0.5, w.i0, w.i1, &from, &to);
                for (int i = from; i <= to; i++)
                    LowerDepth(cell(i - (long long)t.viewport[0], j), farthest);
            }
        }
        candidates[b] = count;
    });
    // Apart by more than two steps of the depth buffer, two depths stay apart once rounded to it.
    const double apart = hide ? 4.0 / std::ldexp(1.0, std::min(t.depth_bits, 32)) : 0;
    // Second pass, the map complete: the triangles behind it at every centre of their boxes
    // go, and of the rest, those whose few centres each lie past an edge.
    ParallelFor(blocks, [&](long long b) {
        const long long first = b * kept_block, end = std::min(triangles, first + kept_block);
        long long behind = 0, missed = 0;
        for (long long word = first / 64; word * 64 < end; word++)
            for (uint64_t bits = k.bits[word]; bits; bits &= bits - 1) {
                const long long n = word * 64 + __builtin_ctzll(bits);
                if (hide && records[n].nearest >= 0) {
                    const depth_record &d = records[n];
                    double deepest_final = 0;
                    for (int j = d.j0; j <= d.j1; j++)
                        for (int i = d.i0; i <= d.i1; i++)
                            deepest_final = std::max(deepest_final, BitsDepth(*cell(i, j)));
                    if (d.nearest > deepest_final + apart) {
                        k.bits[word] &= ~((uint64_t)1 << (n % 64));
                        behind++;
                        continue;
                    }
                }
                const float *v = vertices + 9 * (size_t)n;
                if (CoversNoCentre(ToWindow(t, rounding[b], v, v + 3, v + 6))) {
                    k.bits[word] &= ~((uint64_t)1 << (n % 64));
                    missed++;
                }
            }
        hidden[b] = behind, centreless[b] = missed;
    });
    for (long long b = 0; b < blocks; b++) {
        k.before[b] = candidates[b] - hidden[b] - centreless[b];
        k.hidden += hidden[b];
    }
    k.kept = PrefixSums(k.before);
    return k;
}

long long KeptTrianglesBefore(const kept_triangles &k, long long i)
{
    if (i >= k.triangles)
        return k.kept;
    long long n = k.before[i / kept_block];
    for (long long w = i / kept_block * kept_block / 64; w < i / 64; w++)
        n += __builtin_popcountll(k.bits[w]);
    if (i % 64)
        n += __builtin_popcountll(k.bits[i / 64] & (((uint64_t)1 << (i % 64)) - 1));
    return n;
}

void CopyKeptTriangles(const kept_triangles &k, const float *vertices, const float *normals, float *to_vertices,
                       float *to_normals)
{
    ParallelFor((long long)k.before.size(), [&](long long b) {
        size_t to = 9 * (size_t)k.before[b];
        const long long first = b * kept_block, end = std::min(k.triangles, first + kept_block);
        for (long long w = first / 64; w * 64 < end; w++)
            for (uint64_t bits = k.bits[w]; bits; bits &= bits - 1) {
                const size_t from = 9 * (size_t)(w * 64 + __builtin_ctzll(bits));
                memcpy(to_vertices + to, vertices + from, 9 * sizeof(float));
                if (normals)
                    memcpy(to_normals + to, normals + from, 9 * sizeof(float));
                to += 9;
            }
    });
}
