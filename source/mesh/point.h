// Double-precision points for the mesh layer: its one difference, cross and dot product, rounded alike.
#pragma once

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

// The squared distance from p to the nearest point of the triangle a, b, c (distances.cpp).
double DistanceSquared(point p, point a, point b, point c);

// Whether p is at most `distance` (not past the surface's reach) from the bucketed surface
// (distances.cpp).
struct bucketed_surface;
bool IsNearSurface(const bucketed_surface &surface, point p, double distance);
