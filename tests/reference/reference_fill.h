// The fills built the plain way, for the tests to hold the real fills to, and the checks that
// compare them with the arrays.
#pragma once

#include <vector>

#include "gtest/gtest.h"

// Vertices and normals as a fill leaves them, 3 floats a vertex each.
struct Mesh {
    std::vector<float> v, n;
    long long triangles = 0;  // of an isosurface
    long long vertices() const { return (long long)v.size() / 3; }
};

// What the fill of mode (MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE) gives for the grid and
// settings, built the plain way from the public pieces: points and boxes voxel by voxel in
// storage order for |value - isovalue| <= epsilon; the isosurface cell by cell with get_cell
// and generate_cell_triangles, x outermost and z innermost, each triangle with the face
// normal of its winding, or (0, 0, 0) unless the cross product's squared length is positive
// and finite. The arrays are not touched.
Mesh reference_fill(int mode);

// Appends the mesh to the arrays one AddVertexToArray at a time, so that a budget cuts it
// where it cuts the plain fill; returns the vertices offered.
long long append_to_arrays(const Mesh &m);

// A copy of the arrays; the storage is then overwritten with a byte pattern, so that a fill
// run next cannot pass by leaving these vertices in place.
Mesh copy_and_scribble_arrays();

// Compares the arrays with the mesh as bytes (so -0 differs from 0 and NaNs compare) and
// names the first vertex that differs: all of them, the count included, or with `count` the
// first `count` only.
testing::AssertionResult arrays_equal(const Mesh &m);
testing::AssertionResult arrays_equal(const Mesh &m, long long count);
