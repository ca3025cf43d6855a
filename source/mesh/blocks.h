// The mesh passes' unit of parallel work, their uninitialized scratch buffers, and vectors
// sized with their pages faulted in on the fill threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/parallel.h"
#include "base/system.h"
#include "mesh/mesh.h"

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

// The same for a mesh's array, whose new elements are zeroed on the fill threads as their
// pages are faulted in, and not again on this one (mesh_allocator).
template <class T>
void ResizeFaulted(mesh_array<T> &v, size_t n)
{
    static_assert(std::is_trivial<T>::value, "zeroed as bytes");
    if (n > v.capacity())
        v.reserve(n);
    if (n > v.size()) {
        char *from = (char *)(v.data() + v.size()), *to = (char *)(v.data() + n);
        const size_t chunk = (size_t)2 << 20;
        ParallelFor((long long)(((size_t)(to - from) + chunk - 1) / chunk), [&](long long c) {
            char *begin = from + (size_t)c * chunk;
            std::memset(begin, 0, (size_t)(std::min(to, begin + chunk) - begin));
        });
        mesh_allocator<T>::unzeroed = true;
        v.resize(n);
        mesh_allocator<T>::unzeroed = false;
    }
    v.resize(n);
}
