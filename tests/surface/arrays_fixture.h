// The fixture and checks that the fill tests of the arrays and of the isosurface share.
#pragma once

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "surface/arrays.h"
#include "test_support.h"
#include "volume/volume.h"

inline vec3 vertex_at(int v) { return v3_create(vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]); }
inline vec3 normal_at(int v) { return v3_create(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]); }

inline std::string show(vec3 v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

inline bool same(vec3 a, vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The budget the machine gives when the environment does not set one.
inline void use_default_budget()
{
    unsetenv("ISOVIEW_VERTEX_BUDGET");
    SetVertexBudget();
}

// The number N of the fill's "generated N triangles", or -1.
inline long long generated_triangles(const std::string &out)
{
    size_t at = out.find("generated ");
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + 10);
}

class Arrays : public testing::Test {
protected:
    void SetUp() override
    {
        isovalue = 128;
        epsilon = 0;
        fill_threads = 0;
        use_default_budget();
        ClearArrays();
        set_grid(0, 0, 0, {});
    }
    void TearDown() override
    {
        fill_threads = 0;
        use_default_budget();
        ClearArrays();
    }
};
