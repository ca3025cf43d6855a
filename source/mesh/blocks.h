// The mesh passes' unit of parallel work, and their uninitialized scratch buffers.
#pragma once

#include <cstddef>
#include <memory>

// Triangles, corners or vertices a parallel step takes at a time. Every sum over triangles
// is taken in these fixed blocks and added up in block order, so the printed figures are the
// same for every thread count.
const long long mesh_block = 1 << 16;

inline long long CountBlocks(long long n) { return (n + mesh_block - 1) / mesh_block; }

// A buffer whose elements start uninitialized: the passes write every element before
// reading it, and zeroing hundreds of MB on one thread first would cost more than the pass.
template <class T>
struct scratch {
    std::unique_ptr<T[]> data;
    explicit scratch(size_t n = 0) : data(new T[n]) {}
    T &operator[](size_t i) { return data[i]; }
};
