// The mesh passes' unit of parallel work, their uninitialized scratch buffers, and vectors
// sized with their pages faulted in on the fill threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/parallel.h"
#include "base/system.h"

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

// Resizes v to n elements (zero), its fresh pages faulted in on the fill threads first: one
// thread faulting in the 72 MB of a head's indices took longer than the whole walk that
// fills them. The pages are written before the elements exist, in storage v has reserved.
template <class T>
void ResizeFaulted(std::vector<T> &v, size_t n)
{
    if (n > v.capacity()) {
        v.reserve(n);
        char *from = (char *)(v.data() + v.size()), *to = (char *)(v.data() + n);
        const size_t chunk = (size_t)2 << 20;
        ParallelFor((long long)(((size_t)(to - from) + chunk - 1) / chunk), [&](long long c) {
            TouchPages(from + (size_t)c * chunk, std::min(to, from + (size_t)(c + 1) * chunk));
        });
    }
    v.resize(n);
}
