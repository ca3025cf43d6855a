// Double-precision points for the mesh layer: its one difference, cross and dot product, rounded alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mesh/mesh.h"

struct point {
    double x, y, z;
};

inline point PointAt(const float p[3]) { return {p[0], p[1], p[2]}; }
inline point VertexPoint(const mesh &m, uint32_t v) { return PointAt(&m.positions[3 * (size_t)v]); }

inline point Sub(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline point Cross(point a, point b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Dot(point a, point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The squared distance from p to the nearest point of the triangle a, b, c: closest point by
// regions, after Ericson, Real-Time Collision Detection, 5.1.5. Inlined into the searches and
// the simplifier's collapses, which call it for every triangle they try.
__attribute__((always_inline)) inline double DistanceSquared(point p, point a, point b, point c)
{
    point ab = Sub(b, a), ac = Sub(c, a), ap = Sub(p, a);
    double d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    auto at = [&](double v, double w) {
        point q = {a.x + ab.x * v + ac.x * w, a.y + ab.y * v + ac.y * w, a.z + ab.z * v + ac.z * w};
        point d = Sub(p, q);
        return Dot(d, d);
    };
    if (d1 <= 0 && d2 <= 0)
        return at(0, 0);
    point bp = Sub(p, b);
    double d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return at(1, 0);
    double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return at(d1 / (d1 - d3), 0);
    point cp = Sub(p, c);
    double d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return at(0, 1);
    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return at(0, d2 / (d2 - d6));
    double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return at(1 - w, w);
    }
    double denom = va + vb + vc;
    if (!(denom > 0))  // a degenerate triangle: its corners are as close as any point of it
        return std::min({at(0, 0), at(1, 0), at(0, 1)});
    return at(vb / denom, vc / denom);
}

// Whether p is at most `distance` (not past the surface's reach) from the bucketed surface
// (distances.cpp).
struct bucketed_surface;
bool IsNearSurface(const bucketed_surface &surface, point p, double distance);
