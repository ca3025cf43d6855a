// Three-component float vectors: a plain record and its inline value operations.
#pragma once

#include <cmath>

struct vec3 {
    float x, y, z;
};

inline vec3 v3_create(float x, float y, float z) { return vec3{x, y, z}; }

inline vec3 v3_add(vec3 a, vec3 b) { return vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }

inline vec3 v3_subtract(vec3 a, vec3 b) { return vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }

inline vec3 v3_multiply(vec3 a, float s) { return vec3{a.x * s, a.y * s, a.z * s}; }

// The operand order decides the sign of every triangle normal.
inline vec3 v3_crossprod(vec3 a, vec3 b)
{
    return vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Plain formula: the zero vector divides by zero. Callers that can meet one guard it.
inline vec3 v3_normalize(vec3 a)
{
    double l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);  // float sum, double root
    return vec3{(float)(a.x / l), (float)(a.y / l), (float)(a.z / l)};
}
